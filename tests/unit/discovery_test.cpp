// Decoding the director's answer: only its first JSON value, read piece by piece and capped.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/cli/discovery.h"

namespace cli {
namespace {

constexpr const char* kInvalid = "invalid response from discovery service";

// Control addresses of the decoded list, or the error text.
std::string decode(const std::string& body, std::size_t piece = 0) {
  ShardListReader reader;
  if (piece == 0) piece = body.size() ? body.size() : 1;
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (!reader.feed(std::string_view(body).substr(at, piece))) break;
  auto list = reader.finish();
  if (!list) return "error: " + list.error().text();
  std::string out;
  for (const auto& shard : list->candidates) out += "[" + shard.ControlAddr + "]";
  if (std::size_t unusable = list->entries - list->candidates.size()) out += std::to_string(unusable) + " unusable";
  return out;
}

// NO_PROXY's hosts reach libcurl as they are, with the loopback names and ranges after them.
TEST(NoProxyHosts, ListedHostsThenLoopback) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", "localhost,127.0.0.0/8,::1"},
      {"example.com", "example.com,localhost,127.0.0.0/8,::1"},
      {".corp.example,10.0.0.0/8", ".corp.example,10.0.0.0/8,localhost,127.0.0.0/8,::1"},
      {"*", std::nullopt},
  };
  for (const auto& [listed, expected] : cases) EXPECT_EQ(noProxyHosts(listed), expected) << listed;
}

TEST(ShardList, Decoding) {
  struct Case {
    std::string body, expected;
  } cases[] = {
      {"null", ""},
      {" \n null garbage", ""},
      {"[]", ""},
      {"[] [1]", ""},
      {"[null]", "1 unusable"},
      {R"([{},{"control_addr":""},{"control_addr":"a:1"},{"region":"x"}])", "[a:1]3 unusable"},
      {R"([{"region":"eu","control_addr":"a:1","http_addr":"h"},{"control_addr":"b:2"}])", "[a:1][b:2]"},
      {R"([{"Control_Addr":"a:1"}])", "[a:1]"},
      {R"([{"control_addr":"a:1","CONTROL_ADDR":"b:2"}])", "[b:2]"},  // both name the field: the last one counts
      {R"([{"Control_Addr":"a:1","control_addr":null}])", "[a:1]"},     // null leaves the field as it is
      {R"([{"weight":[1,{"x":true}],"control_addr":"a:1"}])", "[a:1]"},
      {R"([{"control_addr":"a:1"}]<html>)", "[a:1]"},
      {R"([{"control_addr":"a\ud800:1"}])", "[a\xef\xbf\xbd:1]"},  // a lone surrogate half reads as U+FFFD
      {"[{\"x\":" + std::string(9998, '[') + std::string(9998, ']') + ",\"control_addr\":\"a:1\"}]", "[a:1]"},
      {R"({"control_addr":"a:1"})", std::string("error: ") + kInvalid},
      {"<!doctype html>", std::string("error: ") + kInvalid},
      {"", std::string("error: ") + kInvalid},
      {"  ", std::string("error: ") + kInvalid},
      {"[1]", std::string("error: ") + kInvalid},
      {"[[]]", std::string("error: ") + kInvalid},
      {"42", std::string("error: ") + kInvalid},
      {R"("a:1")", std::string("error: ") + kInvalid},
      {R"([{"region":5,"control_addr":"a:1"}])", std::string("error: ") + kInvalid},
      {R"([{"http_addr":{}}])", std::string("error: ") + kInvalid},
      {R"([{"control_addr":"a:1"})", std::string("error: ") + kInvalid},
      {R"([{"control_addr":"a:1"},])", std::string("error: ") + kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.body), c.expected) << c.body;
    EXPECT_EQ(decode(c.body, 1), c.expected) << c.body << " (byte by byte)";
  }
}

TEST(ShardList, ReaderStopsAtTheEndOfTheFirstValue) {
  ShardListReader reader;
  EXPECT_TRUE(reader.feed("[{\"control_addr\":"));
  EXPECT_FALSE(reader.feed("\"a:1\"}] and whatever follows"));
  EXPECT_FALSE(reader.feed("more"));
  auto list = reader.finish();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->candidates.size(), 1u);
  EXPECT_EQ(list->candidates[0].ControlAddr, "a:1");
}

TEST(ShardList, ReaderGivesUpPastTheCap) {
  ShardListReader reader;
  const std::string spaces(64 * 1024, ' ');
  EXPECT_TRUE(reader.feed("["));
  std::size_t fed = 1;
  while (reader.feed(spaces)) {
    fed += spaces.size();
    ASSERT_LE(fed, kMaxShardListBytes + spaces.size());
  }
  EXPECT_GT(fed + spaces.size(), kMaxShardListBytes);
  auto list = reader.finish();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), kInvalid);
}

TEST(ShardList, ProbeFailsWithoutUsableAddress) {
  auto tls = makeClientTlsContext();
  for (std::string address : {"", "localhost", "[::1", "127.0.0.1:99999"}) EXPECT_FALSE(probeShard(tls, address)) << address;
}

}  // namespace
}  // namespace cli
