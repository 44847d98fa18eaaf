#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/cli/stats.h"
#include "cmd/cli/tunnel.h"
#include "pkg/protocol/udp_frame.h"

namespace cli {
namespace {

TEST(RandomSubdomain, EightCharactersFromTheAlphabetAndNotRepeated) {
  std::set<std::string> seen;
  std::array<int, 36> counts{};
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 2000; ++i) {
    std::string name = generateRandomSubdomain();
    ASSERT_EQ(name.size(), 8u);
    for (char c : name) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << name;
      ++counts[alphabet.find(c)];
    }
    seen.insert(name);
  }
  // With 36 to the power of 8 possible names, a repeat among 2000 has a chance of less than one in
  // a million.
  EXPECT_EQ(seen.size(), 2000u);
  // 16000 draws: every character appears, none wildly more than its share of about 444.
  for (int count : counts) {
    // The standard deviation of a count is about 21, so both bounds lie some seven deviations from
    // the mean and chance alone will hardly reach them.
    EXPECT_GT(count, 300);
    EXPECT_LT(count, 600);
  }
}

TEST(PublicHost, SplitOrWhole) {
  // An address that splits into host and port loses the port and any brackets. One that does not
  // comes back unchanged, so [::1] keeps its brackets and the bare IPv6 address stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example.com:7000", "relay.example.com"},
      {"[2001:db8::1]:7000", "2001:db8::1"},
      {"127.0.0.1:1", "127.0.0.1"},
      {":7000", ""},
      {"relay.example.com", "relay.example.com"},
      {"2001:db8::1", "2001:db8::1"},
      {"[::1]", "[::1]"},
      {"a]:1", "a]:1"},
  };
  for (auto [address, host] : cases) EXPECT_EQ(publicHostOf(address), host) << address;
}

TEST(EffectiveMode, HttpBecomesTcpOnlyWithAPortAndNoDomain) {
  protocol::AuthResponsePayload portOnly{true, "", 30001, ""};
  protocol::AuthResponsePayload domain{true, "", 30001, "web1"};
  protocol::AuthResponsePayload nothing{true, "", 0, ""};
  EXPECT_EQ(effectiveMode("http", portOnly), "tcp");
  EXPECT_EQ(effectiveMode("http", domain), "http");
  EXPECT_EQ(effectiveMode("http", nothing), "http");
  EXPECT_EQ(effectiveMode("udp", portOnly), "udp");
  EXPECT_EQ(effectiveMode("tcp", domain), "tcp");
}

// A reader that hands out bytes in the chunks given, then reports the end of the stream.
struct ChunkReader {
  std::deque<std::string> chunks = {};
  asio::awaitable<protocol::Result<std::size_t>> read(asio::mutable_buffer buffer) {
    if (chunks.empty()) co_return protocol::Error("EOF", asio::error::eof);
    std::string& front = chunks.front();
    std::size_t n = asio::buffer_copy(buffer, asio::buffer(front));
    // Bytes that did not fit the buffer stay at the front for the next read.
    front.erase(0, n);
    if (front.empty()) chunks.pop_front();
    co_return n;
  }
  std::string written = {};
  asio::awaitable<protocol::Result<std::size_t>> write(asio::const_buffer data) {
    written.append(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
};

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // The optional spares T a default constructor. The task must be able to finish without outside
  // events, because the result is taken without a check.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(UDPFrame, ReadsFramesSplitAnywhere) {
  // A frame is an address length byte, the address, a two-byte payload length with the high byte
  // first, and the payload. The first chunk ends between the two length bytes, and the last byte
  // of the second chunk already starts the next frame. The literal is split after \x03 because the
  // a would otherwise be read as a hex digit.
  ChunkReader reader{{std::string("\x03" "a:1" "\x00", 5), std::string("\x02hi\x00", 4), std::string("\x00\x00", 2)}};
  auto first = run(protocol::ReadUDPFrame(reader));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->address, "a:1");
  EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), "hi");
  auto empty = run(protocol::ReadUDPFrame(reader));  // address length 0, payload length 0
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->address, "");
  EXPECT_TRUE(empty->payload.empty());
  auto end = run(protocol::ReadUDPFrame(reader));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "EOF");
}

TEST(UDPFrame, StreamEndingInsideAFrameIsAnError) {
  ChunkReader reader{{std::string("\x03" "a:", 3)}};
  EXPECT_FALSE(run(protocol::ReadUDPFrame(reader)).ok());
}

TEST(UDPFrame, WriteLimitsAndLayout) {
  ChunkReader writer;
  // One byte more than a two-byte length can express. The first call breaks both limits and shows
  // that the address is checked first.
  std::vector<char> big(65536);
  auto tooLongBoth = run(protocol::WriteUDPFrame(writer, std::string(256, 'a'), asio::buffer(big)));
  EXPECT_EQ(tooLongBoth.error().text(), "address too long");
  auto payloadTooLong = run(protocol::WriteUDPFrame(writer, std::string(255, 'a'), asio::buffer(big)));
  EXPECT_EQ(payloadTooLong.error().text(), "payload too long");
  // Both refusals come before any output, so a rejected frame leaves no partial bytes in the
  // stream.
  EXPECT_EQ(writer.written, "");
  ASSERT_TRUE(run(protocol::WriteUDPFrame(writer, "p", asio::buffer(big.data(), 65535))).ok());
  EXPECT_EQ(writer.written.size(), 1u + 1 + 2 + 65535);
  EXPECT_EQ(writer.written.substr(0, 4), std::string("\x01p\xff\xff", 4));
}

// The buffered reader hands out the frames ReadUDPFrame would, whatever pieces the stream comes
// in: frames split across reads, several frames in one read, and frames of the largest size
// arriving when the buffer is already far along (so what is held has to move to the front).
TEST(UDPFrameReader, HandsOutEveryFrameWhateverPiecesTheStreamComesIn) {
  std::string stream;
  std::vector<std::pair<std::string, std::string>> sent;
  auto add = [&](std::string address, std::string payload) {
    stream += static_cast<char>(address.size());
    stream += address;
    stream += static_cast<char>(payload.size() >> 8);
    stream += static_cast<char>(payload.size() & 0xFF);
    stream += payload;
    sent.emplace_back(std::move(address), std::move(payload));
  };
  add("", "");
  add("127.0.0.1:5353", "hi");
  for (int i = 0; i < 5; ++i) add(std::string(255, static_cast<char>('a' + i)), std::string(65535, static_cast<char>(i)));
  for (int i = 0; i < 300; ++i) add("peer" + std::to_string(i % 7), std::string(i * 13 % 1500, static_cast<char>(i)));
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}, stream.size()}) {
    ChunkReader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.chunks.push_back(stream.substr(at, piece));
    protocol::UDPFrameReader frames;
    std::size_t i = 0;
    run([&]() -> asio::awaitable<int> {
      for (;; ++i) {
        auto frame = co_await frames.next(reader);
        if (!frame) {
          EXPECT_EQ(frame.error().text(), "EOF");
          co_return 0;
        }
        const auto* payload = static_cast<const char*>(frame->payload.data());
        EXPECT_EQ(frame->address, sent.at(i).first) << "frame " << i << ", pieces of " << piece;
        EXPECT_EQ(std::string(payload, frame->payload.size()), sent.at(i).second) << "frame " << i;
      }
    }());
    EXPECT_EQ(i, sent.size()) << "pieces of " << piece;
  }
}

TEST(UDPFrameReader, StreamEndingInsideAFrameIsAnError) {
  ChunkReader reader{{std::string("\x01p\x00\x02h", 5)}};
  protocol::UDPFrameReader frames;
  auto frame = run(frames.next(reader));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().text(), "EOF");
}

TEST(Stats, LineFormat) { EXPECT_EQ(statsLine(250, 100), "[STATS] TX: 250 RX: 100\n"); }

}  // namespace
}  // namespace cli
