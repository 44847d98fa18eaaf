#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pkg/protocol/json_surrogates.h"

namespace protocol {
namespace {

// The filtered text fed whole and fed one byte at a time: both must be the same.
std::string filtered(std::string_view text, std::size_t piece) {
  LoneSurrogateFilter filter;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) filter.feed(text.substr(at, piece), out);
  filter.finish(out);
  return out;
}

TEST(LoneSurrogateFilter, RewritesOnlyLoneHalvesAndKeepsTheLength) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},  // a pair stays as it is
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {R"("\ud800\ud800")", R"("\ufffd\ufffd")"},
      {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ud800\u0041\ud800\n\ud800\\\ud800\"")", R"("\ufffd\u0041\ufffd\n\ufffd\\\ufffd\"")"},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then plain text
      {R"({"\ud800":"\udfff"} \ud800)", R"({"\ufffd":"\ufffd"} \ud800)"},  // outside strings nothing changes
      {R"("\u00e9\u12g")", R"("\u00e9\u12g")"},  // malformed: left for the parser to refuse
      {R"("\ud800)", R"("\ud800)"},              // cut short: held bytes come out unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filtered(c.in, c.in.size()), c.out) << c.in;
    EXPECT_EQ(filtered(c.in, 1), c.out) << c.in << " (byte by byte)";
    EXPECT_EQ(c.in.size(), c.out.size());
  }
  EXPECT_EQ(boost::json::parse(replaceLoneSurrogates(R"(["a\ud800b"])")).as_array()[0].as_string(), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace protocol
