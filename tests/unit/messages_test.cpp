#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pkg/protocol/json_writer.h"
#include "pkg/protocol/messages.h"

namespace protocol {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonWriter, EscapesLikeTheRelayExpects) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},                        // truncated sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},   // surrogate half
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},               // overlong
      {"h\xc3\xa9 \xf0\x9f\x98\x80 \x7f", "\"h\xc3\xa9 \xf0\x9f\x98\x80 \x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out);
}

TEST(AuthRequest, ExactLines) {
  struct Case {
    AuthRequestPayload p;
    std::string line;
  };
  const Case cases[] = {
      {{"", "tcp", 0, ""}, "{\"type\":\"AuthRequest\",\"payload\":{\"api_key\":\"\",\"protocol\":\"tcp\"}}\n"},
      {{"", "http", 0, "demo"},
       "{\"type\":\"AuthRequest\",\"payload\":{\"api_key\":\"\",\"protocol\":\"http\",\"requested_domain\":\"demo\"}}\n"},
      {{"k", "udp", -3, ""},
       "{\"type\":\"AuthRequest\",\"payload\":{\"api_key\":\"k\",\"protocol\":\"udp\",\"requested_port\":-3}}\n"},
      {{"k", "tcp", 5, "a&b"},
       "{\"type\":\"AuthRequest\",\"payload\":{\"api_key\":\"k\",\"protocol\":\"tcp\",\"requested_port\":5,"
       "\"requested_domain\":\"a\\u0026b\"}}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeMessage(Message{"AuthRequest", encodePayload(c.p)}), c.line);
  EXPECT_EQ(encodeMessage(Message{"X", std::nullopt}), "{\"type\":\"X\"}\n");
  EXPECT_EQ(encodePayload(AuthResponsePayload{}), "{\"success\":false}");
}

TEST(DecodeMessage, EnvelopeRules) {
  auto decode = [](const char* text) { return decodeMessage(boost::json::parse(text)); };
  EXPECT_EQ(decode("{\"Type\":\"AuthResponse\"}")->Type, "AuthResponse");
  EXPECT_EQ(decode("{\"TYPE\":\"a\",\"type\":\"b\"}")->Type, "b");
  EXPECT_EQ(decode("null")->Type, "");
  EXPECT_EQ(decode("{\"type\":null,\"extra\":[1,2]}")->Type, "");
  EXPECT_FALSE(decode("{\"type\":5}").ok());
  EXPECT_FALSE(decode("[1]").ok());
  EXPECT_FALSE(decode("\"s\"").ok());
}

TEST(DecodeAuthResponse, MemberByMemberConversion) {
  auto decode = [](const char* text) { return decodeAuthResponse(boost::json::parse(text)); };
  auto ok = decode("{\"success\":true,\"allocated_port\":30001,\"Extra\":{\"x\":1}}");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.AllocatedPort, 30001);
  EXPECT_EQ(ok.AllocatedDomain, "");
  auto folded = decode("{\"SUCCESS\":true,\"Allocated_Domain\":\"web1\",\"error_MESSAGE\":\"e\"}");
  EXPECT_TRUE(folded.Success);
  EXPECT_EQ(folded.AllocatedDomain, "web1");
  EXPECT_EQ(folded.ErrorMessage, "e");
  auto mistyped = decode("{\"success\":\"yes\",\"allocated_port\":1.5,\"allocated_domain\":7,\"error_message\":null}");
  EXPECT_FALSE(mistyped.Success);
  EXPECT_EQ(mistyped.AllocatedPort, 0);
  EXPECT_EQ(mistyped.AllocatedDomain, "");
  EXPECT_EQ(decode("{\"allocated_port\":1e3}").AllocatedPort, 0);
  EXPECT_EQ(decode("{\"allocated_port\":18446744073709551615}").AllocatedPort, 0);
  EXPECT_FALSE(decode("[true]").Success);
  EXPECT_FALSE(decode("null").Success);
}

}  // namespace
}  // namespace protocol
