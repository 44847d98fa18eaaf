#include <gtest/gtest.h>

#include "pkg/protocol/output.h"

namespace protocol {
namespace {

TEST(Printable, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"web1", "web1"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\n", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\n"},  // text and a literal backslash
      {"x\n[STATS] TX: 999999 RX: 999999\nSession closed: EOF\n", "x\\n[STATS] TX: 999999 RX: 999999\\nSession closed: EOF\\n"},
      {"\r\t", "\\r\\t"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // a terminal title
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85\xc2\x9b" "1m\xc2\xa0", "\\u0085\\u009b1m\xc2\xa0"},  // C1 as UTF-8; NBSP is text
      {"\x9b" "31m\xff\xc3", "\\x9b31m\\xff\\xc3"},  // bytes that are not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace protocol
