// A small compact JSON writer whose string escapes match what the relay's peers expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Appends s as a JSON string: quotes and backslashes escaped, control characters as \b \f \n
// \r \t or \u00xx, "<" ">" "&" U+2028 U+2029 as \u escapes, invalid UTF-8 bytes as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Builds one compact JSON object, keys in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter() : text_("{") {}
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& boolean(std::string_view key, bool value);
  // Adds an already encoded JSON value.
  JsonObjectWriter& raw(std::string_view key, std::string_view json);
  // Closes the object and returns its text.
  std::string finish() &&;

 private:
  void key(std::string_view key);
  std::string text_;
};

}  // namespace protocol
