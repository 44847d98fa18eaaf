// JSON text from peers may hold a UTF-16 surrogate escape without its other half ("\ud800").
// Our parser refuses such text; Go's reader, which our peers use, reads it as U+FFFD. This
// filter rewrites each lone surrogate escape to "\ufffd" before parsing, keeping the length of
// the text, so offsets into the filtered text are offsets into the original.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

class LoneSurrogateFilter {
 public:
  // Appends the filtered form of in to out. Bytes of an escape whose meaning depends on what
  // follows are held back (at most 12, always inside a string) until the next call.
  void feed(std::string_view in, std::string& out);
  // The end of the text: appends whatever was held back, unchanged.
  void finish(std::string& out);
  // Bytes held back right now.
  std::size_t held() const { return escape_.size() + high_.size(); }

 private:
  void put(char c, std::string& out);
  void endEscape(std::string& out);
  void resolveHigh(std::string& out);

  bool inString_ = false;
  std::string escape_;  // a backslash, then "u" and the hex digits seen so far
  std::string high_;    // a complete high-surrogate escape waiting for its low half
};

// The whole text with its lone surrogate escapes rewritten.
std::string replaceLoneSurrogates(std::string_view text);

}  // namespace protocol
