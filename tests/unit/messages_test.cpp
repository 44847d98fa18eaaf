#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "pkg/protocol/json_writer.h"
#include "pkg/protocol/messages.h"
#include "pkg/protocol/yamux/memory_stream.h"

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
  // A zero port and an empty domain are left out of the payload, while an empty api_key is still
  // written. Only zero counts as no port: -3 goes out as it is.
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
  // A message without a payload has no payload member at all, rather than a null one.
  EXPECT_EQ(encodeMessage(Message{"X", std::nullopt}), "{\"type\":\"X\"}\n");
  EXPECT_EQ(encodePayload(AuthResponsePayload{}), "{\"success\":false}");
}

TEST(DecodeMessage, EnvelopeRules) {
  auto decode = [](const char* text) { return decodeMessage(boost::json::parse(text)); };
  EXPECT_EQ(decode("{\"Type\":\"AuthResponse\"}")->Type, "AuthResponse");
  // Here "b" is both the later member and the exact spelling, so this line does not pin down which
  // of the two decides.
  EXPECT_EQ(decode("{\"TYPE\":\"a\",\"type\":\"b\"}")->Type, "b");
  // A null envelope or a null type decodes to an empty Type without an error; a type of another
  // kind, or an envelope that is an array or a string, fails.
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
  // A member of the wrong type keeps its default and does not make the decoding fail, so the
  // caller sees success as false and the port as 0.
  auto mistyped = decode("{\"success\":\"yes\",\"allocated_port\":1.5,\"allocated_domain\":7,\"error_message\":null}");
  EXPECT_FALSE(mistyped.Success);
  EXPECT_EQ(mistyped.AllocatedPort, 0);
  EXPECT_EQ(mistyped.AllocatedDomain, "");
  // Boost.JSON parses 1e3 as a double, so it is not taken as a port although its value is whole.
  // The next number is the largest unsigned 64-bit value and does not fit a signed integer.
  EXPECT_EQ(decode("{\"allocated_port\":1e3}").AllocatedPort, 0);
  EXPECT_EQ(decode("{\"allocated_port\":18446744073709551615}").AllocatedPort, 0);
  EXPECT_FALSE(decode("[true]").Success);
  EXPECT_FALSE(decode("null").Success);
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// A connection that delivers the given chunks, one per read, then the end of the stream.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(asio::any_io_executor executor, std::vector<std::string> chunks)
      : executor_(std::move(executor)), chunks_(std::move(chunks)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, ErrorCode& ec) override {
    if (next_ == chunks_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::string& chunk = chunks_[next_];
    // Copies no more than the buffer holds and keeps the remainder for the next read. With a
    // 64-byte buffer a 70-byte chunk comes out as 64 and then 6 bytes, and only then does next_
    // move on.
    std::size_t n = asio::buffer_copy(buffer, asio::buffer(chunk));
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    co_return n;
  }
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer>, ErrorCode&) override { co_return; }
  void close() override {}
  asio::any_io_executor executor() override { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(ReadJsonValue, BytesAfterTheLineFeedBelongToTheSession) {
  // The length is given because the frame starts with a zero byte; built from the bare literal,
  // the string would be empty.
  const std::string frame("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  struct Case {
    std::vector<std::string> chunks;
    std::string rest;
    bool lineFeedPending;
  };
  const Case cases[] = {
      {{"{\"type\":\"AuthResponse\"}\n" + frame}, frame, false},
      {{"{\"type\":\"AuthResponse\"}", "\n" + frame}, "", true},  // the late line feed is the session's to skip
      {{"  {\"type\":", "\"AuthResponse\"} \r", "\n", frame}, "", true},
      {{"{\"type\":\"AuthResponse\"} \r\n" + frame}, frame, false},
      {{"{\"type\":\"AuthResponse\"}" + frame}, frame, false},  // no line feed: nothing is dropped
      {{"{\"type\":\"AuthResponse\"}\n"}, "", false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ChunkedStream stream(io.get_executor(), c.chunks);
    // Both outputs start with values the case does not expect, so the checks below fail if
    // readJsonValue leaves either of them unset.
    std::string rest = "stale";
    bool pending = !c.lineFeedPending;
    std::optional<Result<boost::json::value>> got;
    // The coroutine works on the locals of this iteration by reference, so io.run() has to finish
    // it before they go out of scope.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await readJsonValue(stream, rest, &pending)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(got && got->ok()) << c.chunks[0];
    EXPECT_EQ((*got)->at("type").as_string(), "AuthResponse");
    EXPECT_EQ(rest, c.rest) << c.chunks[0];
    EXPECT_EQ(pending, c.lineFeedPending) << c.chunks[0];
  }
}

TEST(ReadJsonValue, LoneSurrogateReadsAsReplacementCharacter) {
  const std::string frame("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  // The second split cuts the escape itself in two, and the third comes right after it. At that
  // point the reader cannot yet tell whether the other half of a pair follows, so it has to carry
  // this over to the next chunk.
  const std::vector<std::vector<std::string>> splits = {
      {"{\"type\":\"AuthResponse\",\"payload\":{\"error_message\":\"a\\ud800\"}}\n" + frame},
      {"{\"type\":\"AuthResponse\",\"payload\":{\"error_message\":\"a\\ud8", "00\"}}", "\n" + frame},
      {"{\"type\":\"AuthResponse\",\"payload\":{\"error_message\":\"a\\ud800", "\"}}\n" + frame},
  };
  for (const auto& chunks : splits) {
    asio::io_context io;
    ChunkedStream stream(io.get_executor(), chunks);
    std::string rest;
    std::optional<Result<boost::json::value>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await readJsonValue(stream, rest)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(got && got->ok()) << chunks[0];
    EXPECT_EQ(decodeAuthResponse((*got)->at("payload")).ErrorMessage, "a\xef\xbf\xbd");
    // Only the second split has three chunks. Its value is complete at the end of chunk two, so
    // the line feed and the frame in chunk three are never read and rest stays empty. In the
    // others the frame arrives together with the closing brace.
    EXPECT_EQ(rest, chunks.size() == 3 ? "" : frame) << chunks[0];
  }
}

TEST(ReadJsonValue, ReturnsWithoutWaitingForTheLineFeed) {
  // The relay sends the response without its line feed and then nothing: the reader must not
  // wait for another byte.
  asio::io_context io;
  auto [client, relay] = yamux::makeMemoryStreamPair(io.get_executor());
  std::string response = "{\"type\":\"AuthResponse\",\"payload\":{\"success\":true,\"allocated_port\":30001}}";
  std::optional<Result<boost::json::value>> got;
  std::string rest;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ErrorCode ec;
    std::array<asio::const_buffer, 1> out{asio::buffer(response)};
    co_await relay->writeAll(out, ec);
    got.emplace(co_await readJsonValue(*client, rest));
  }, asio::detached);
  // The relay end stays open, so a reader that wanted one more byte would never get an end of
  // stream. The time limit turns that hang into a failure: got would still be empty at the
  // assertion below.
  io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(rest, "");
}

TEST(SkipLateLineFeed, DropsOneLineFeedBeforeTheFirstFrame) {
  const std::string frame("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  struct Case {
    std::vector<std::string> chunks;
    std::string seen;
  };
  const Case cases[] = {
      {{"\n", frame}, frame},
      {{"\r", "\n" + frame}, frame},
      {{"\r\n" + frame}, frame},
      {{frame}, frame},
      {{"\n\n" + frame}, "\n" + frame},       // only one line feed is the response's
      {{"\n", frame + "\n"}, frame + "\n"},   // later line feeds are session bytes
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto stream = skipLateLineFeed(std::make_unique<ChunkedStream>(io.get_executor(), c.chunks));
    std::string seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::array<char, 64> buf;
      for (;;) {
        ErrorCode ec;
        std::size_t n = co_await stream->readSome(asio::buffer(buf), ec);
        // Appending before the error check keeps bytes that arrive together with an error; at the
        // plain end of the stream n is 0.
        seen.append(buf.data(), n);
        if (ec) co_return;
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ReadJsonValue, EndOfStreamAndOversizedResponses) {
  struct Case {
    std::vector<std::string> chunks;
    std::string error;
  };
  // White space alone counts as no response and gives the plain EOF, while a value that has begun
  // gives the unexpected one. The 70000-character string is never closed, so its error text shows
  // that the size limit stopped the reader before the stream ran out.
  const Case cases[] = {
      {{}, "EOF"},
      {{"  \n"}, "EOF"},
      {{"{\"type\":"}, "unexpected EOF"},
      {{"{\"x\":\"" + std::string(70000, 'a')}, "response too large"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ChunkedStream stream(io.get_executor(), c.chunks);
    std::string rest;
    std::optional<Result<boost::json::value>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await readJsonValue(stream, rest)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error().text(), c.error);
  }
}

TEST(ReadJsonValue, UnknownKeysMayNestTenThousandLevels) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The envelope is one level, so its "extra" member may open 9999 more.
  const std::pair<std::string, bool> cases[] = {
      {"{\"type\":\"AuthResponse\",\"extra\":" + nested(9999) + ",\"payload\":{\"success\":true}}", true},
      {"{\"type\":\"AuthResponse\",\"payload\":{\"success\":true,\"x\":" + nested(9998) + "}}", true},
      {"{\"type\":\"AuthResponse\",\"extra\":" + nested(10000) + "}", false},
  };
  for (const auto& [text, ok] : cases) {
    asio::io_context io;
    ChunkedStream stream(io.get_executor(), {text + "\n"});
    std::string rest;
    std::optional<Result<boost::json::value>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await readJsonValue(stream, rest)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok(), ok) << text.size();
    if (ok) {
      EXPECT_TRUE(decodeAuthResponse((*got)->at("payload")).Success);
    }
  }
}

}  // namespace
}  // namespace protocol
