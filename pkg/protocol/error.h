// Errors as values: a text, an optional cause, and the system error code it came from.
#pragma once

#include <memory>
#include <string>
#include <boost/system/error_code.hpp>
#include <type_traits>
#include <utility>
#include <variant>

namespace protocol {

using ErrorCode = boost::system::error_code;

// An error value. Its text is "context: cause" when it wraps a cause, as errors are passed up.
class Error {
 public:
  explicit Error(std::string message, ErrorCode code = {}) : message_(std::move(message)), code_(code) {}

  // Wraps a cause under a short lower-case context: text() is "context: <cause text>".
  static Error wrap(std::string context, Error cause) {
    Error e(std::move(context));
    e.code_ = cause.code();
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The full text, with every wrapped cause.
  std::string text() const { return cause_ ? message_ + ": " + cause_->text() : message_; }
  const Error* cause() const { return cause_.get(); }
  // The system error code at the root of the chain, if any.
  ErrorCode code() const { return code_; }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

// The text Go-style peers and users know for an I/O failure: "EOF" for the end of a stream.
std::string ioErrorText(const ErrorCode& ec);
// An Error made from a system or I/O error code.
inline Error ioError(const ErrorCode& ec) { return Error(ioErrorText(ec), ec); }
// True when the code means the peer ended the stream (plain or TLS end of file).
bool isEndOfStream(const ErrorCode& ec);

// A value or an error. Result<void> carries only the error, if any.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

}  // namespace protocol
