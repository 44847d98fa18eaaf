#include "pkg/protocol/json_writer.h"

namespace protocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  // For 0x2028 the shifts 12, 8, 4, 0 pick the digits 2, 0, 2, 8.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

}  // namespace

std::size_t validSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return len;
}

char32_t decodeSequence(std::string_view s, std::size_t len) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (len == 1) return byte(0);
  char32_t code = byte(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return code;
}

void appendJsonString(std::string& out, std::string_view s, bool escapeAllControls) {
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      std::size_t len = validSequenceLength(s);
      char32_t code = len ? decodeSequence(s, len) : 0;
      if (len == 0) {
        out += "\\ufffd";
        len = 1;
      } else if (code == 0x2028 || code == 0x2029 || (escapeAllControls && code <= 0x9F)) {
        appendUnicodeEscape(out, code);
      } else {
        out.append(s.substr(0, len));
      }
      s.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
      default:
        if (c < 0x20 || (escapeAllControls && c == 0x7F)) appendUnicodeEscape(out, c);
        else out.push_back(static_cast<char>(c));
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

void JsonObjectWriter::key(std::string_view k) {
  if (text_.size() > 1) text_.push_back(',');
  appendJsonString(text_, k, escapeAllControls_);
  text_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendJsonString(text_, value, escapeAllControls_);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  // Goes in unescaped and unchecked, so json must be one complete JSON value.
  text_ += json;
  return *this;
}

std::string JsonObjectWriter::finish() && {
  text_.push_back('}');
  // Moves the text out, so the writer is not to be used again.
  return std::move(text_);
}

}  // namespace protocol
