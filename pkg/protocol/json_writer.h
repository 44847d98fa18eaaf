// A small compact JSON writer whose string escapes match what the relay's peers expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Length of the valid UTF-8 sequence at the start of s (no overlong forms, surrogates or code
// points above U+10FFFF), or 0 when s is empty or its first byte starts none.
std::size_t validSequenceLength(std::string_view s);

// The code point of the valid sequence of len bytes at the start of s.
char32_t decodeSequence(std::string_view s, std::size_t len);

// Appends s as a JSON string: quotes and backslashes escaped, control characters as \b \f \n
// \r \t or \u00xx, "<" ">" "&" U+2028 U+2029 as \u escapes, invalid UTF-8 bytes as \ufffd.
// With escapeAllControls, DEL and the C1 controls (U+007F-U+009F) become \u00xx as well, so
// that a line shown on a terminal cannot carry its control sequences.
void appendJsonString(std::string& out, std::string_view s, bool escapeAllControls = false);

// Builds one compact JSON object, keys in the order they are added.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(bool escapeAllControls = false)
      : text_("{"), escapeAllControls_(escapeAllControls) {}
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
  bool escapeAllControls_;
};

}  // namespace protocol
