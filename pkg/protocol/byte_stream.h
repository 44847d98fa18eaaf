// The byte stream a session runs over: the relay's TLS connection in the program, a plain
// socket or an in-memory feed in tests and fuzz targets.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <boost/system/error_code.hpp>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pkg/protocol/error.h"

namespace protocol {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buffer; on failure sets ec (end of stream is asio::error::eof).
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, ErrorCode& ec) = 0;
  // Writes every byte of the buffers, in order; sets ec on failure.
  virtual asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) = 0;
  // Takes every byte of the buffers at once, if this stream can hold them itself, and sends what
  // the transport accepts without waiting; the caller's buffers are free again on return. False:
  // nothing was taken (write with writeAll instead). True: taken, with pending set while some of
  // the bytes still wait to be sent (the next writeAll, even with no buffers, sends them before
  // its own); ec set when the stream failed.
  virtual bool writeNow(std::span<const asio::const_buffer> /*buffers*/, bool& /*pending*/, ErrorCode& /*ec*/) {
    return false;
  }
  // Closes the transport at once (no TLS closure alert); pending operations fail.
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

// Bytes already read past the end of the control exchange, served before the transport is read
// again so that nothing the peer sent is lost.
class PendingBytes {
 public:
  explicit PendingBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  // Copies what is left into buffer and returns how much; 0 once everything has been served.
  std::size_t take(asio::mutable_buffer buffer) {
    if (offset_ == bytes_.size()) return 0;
    std::size_t n = asio::buffer_copy(buffer, asio::buffer(bytes_) + offset_);
    offset_ += n;
    if (offset_ == bytes_.size()) std::string().swap(bytes_), offset_ = 0;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// Adapts an Asio stream (a socket or an ssl::stream) to ByteStream. Bytes already read past the
// end of the control exchange are served first, so nothing the peer sent is lost.
template <class AsyncStream, class Closer>
class AsioByteStream final : public ByteStream {
 public:
  AsioByteStream(AsyncStream& stream, std::string pending, Closer closer)
      : stream_(stream), pending_(std::move(pending)), closer_(std::move(closer)) {}

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, ErrorCode& ec) override {
    ec.clear();
    if (std::size_t n = pending_.take(buffer)) co_return n;
    co_return co_await stream_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) override {
    ec.clear();
    co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  }

  void close() override { closer_(); }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  AsyncStream& stream_;
  PendingBytes pending_;
  Closer closer_;
};

template <class AsyncStream, class Closer>
AsioByteStream(AsyncStream&, std::string, Closer) -> AsioByteStream<AsyncStream, Closer>;

}  // namespace protocol
