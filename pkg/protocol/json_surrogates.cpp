/*
 * Filters JSON text one byte at a time and keeps its state in members, so an escape split between
 * two chunks is handled like a whole one. put() gathers an escape in escape_, endEscape() judges
 * it at six characters, and a high half then waits in high_ until the next character or escape
 * shows whether it is alone. finish() comes last, and one filter serves one text.
 */
#include "pkg/protocol/json_surrogates.h"

namespace protocol {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a complete "\uXXXX" escape.
unsigned codeUnit(std::string_view escape) {
  unsigned value = 0;
  // put() has checked each digit, so hexValue() cannot return -1 here.
  for (char c : escape.substr(2)) value = value * 16 + static_cast<unsigned>(hexValue(c));
  return value;
}

bool isHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void LoneSurrogateFilter::feed(std::string_view in, std::string& out) {
  for (char c : in) put(c, out);
}

void LoneSurrogateFilter::finish(std::string& out) {
  out += high_;
  out += escape_;
  high_.clear();
  escape_.clear();
}

void LoneSurrogateFilter::put(char c, std::string& out) {
  if (!escape_.empty()) {
    if (escape_.size() == 1) {  // right after a backslash
      if (c == 'u') {
        escape_.push_back(c);
        return;
      }
      resolveHigh(out);  // a two-character escape such as \n: a held high half is alone
      out += escape_;
      out.push_back(c);
      escape_.clear();
      return;
    }
    if (hexValue(c) < 0) {
      // A malformed escape: passed on for the parser to refuse.
      resolveHigh(out);
      out += escape_;
      escape_.clear();
      // With escape_ empty, c is read afresh: a quote still ends the string, a backslash opens a
      // new escape.
      put(c, out);
      return;
    }
    escape_.push_back(c);
    if (escape_.size() == 6) endEscape(out);
    return;
  }
  if (!inString_) {
    inString_ = c == '"';
    out.push_back(c);
    return;
  }
  if (c == '\\') {
    // high_ stays held, as this escape may be its low half.
    escape_ = "\\";
    return;
  }
  resolveHigh(out);
  if (c == '"') inString_ = false;
  out.push_back(c);
}

void LoneSurrogateFilter::endEscape(std::string& out) {
  unsigned unit = codeUnit(escape_);
  if (!high_.empty()) {
    if (isLow(unit)) {
      out += high_;
      out += escape_;
      high_.clear();
      escape_.clear();
      return;
    }
    resolveHigh(out);
  }
  if (isHigh(unit)) high_ = std::move(escape_);
  else out += isLow(unit) ? kReplacement : std::string_view(escape_);
  // A moved-from string has an unspecified value, so it is cleared here.
  escape_.clear();
}

void LoneSurrogateFilter::resolveHigh(std::string& out) {
  if (high_.empty()) return;
  out += kReplacement;
  high_.clear();
}

std::string replaceLoneSurrogates(std::string_view text) {
  LoneSurrogateFilter filter;
  std::string out;
  out.reserve(text.size());
  filter.feed(text, out);
  filter.finish(out);
  return out;
}

}  // namespace protocol
