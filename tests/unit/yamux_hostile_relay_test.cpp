// What a hostile relay can make the client hold in memory: ping floods while it does not read,
// and data for streams nobody reads any more. Figures are exact where the code allows.
#include <malloc.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <regex>

#include <boost/asio/ip/udp.hpp>

#include "cmd/cli/forward.h"
#include "cmd/cli/udp_relay.h"
#include "pkg/protocol/udp_frame.h"
#include "pkg/protocol/yamux/session.h"
#include "pkg/protocol/yamux/stream.h"
#include "tests/unit/scripted_relay_fixture.h"
#include "tests/unit/yamux_test_util.h"

using namespace yamux_test;
using protocol::yamux::DiagnosticLimit;
using protocol::yamux::SessionImpl;
using protocol::yamux::StreamImpl;
using namespace std::chrono_literals;

namespace {

// Runs longer than the raw-peer tests: the floods are large.
class HostileRelay : public ScriptedRelayTest {
 protected:
  void start(std::size_t capacity = 0) { ScriptedRelayTest::start(rawConfig(), capacity); }
  void run(std::function<asio::awaitable<void>()> body) { ScriptedRelayTest::run(std::move(body), 60s); }
};

// 100 000 pings while the relay reads nothing: the answers waiting stay a handful, and once the
// relay reads again the latest ping is answered.
TEST_F(HostileRelay, PingFloodWhileNotReadingHoldsFewAnswers) {
  start(4096);
  run([&]() -> asio::awaitable<void> {
    constexpr std::uint32_t kPings = 100000;
    std::size_t before = mallinfo2().uordblks;
    std::string flood;
    for (std::uint32_t id = 0; id < kPings; ++id) {
      std::string bytes(kHeaderSize, '\0');
      encodeHeader(hdr(kTypePing, kFlagSYN, 0, id), reinterpret_cast<std::uint8_t*>(bytes.data()));
      flood += bytes;
    }
    co_await relay().sendRaw(std::move(flood));
    co_await sleepFor(50ms);
    std::size_t grown = mallinfo2().uordblks - std::min(before, mallinfo2().uordblks);
    EXPECT_LE(impl->pendingPingAnswers(), SessionImpl::kMaxPendingPingAnswers);
    EXPECT_LE(impl->queuedFrames(), SessionImpl::kSendQueueLimit);
    EXPECT_LT(grown, 256u * 1024) << "bytes held after the flood";
    std::uint32_t last = 0;
    for (;;) {
      auto answer = co_await relay().read();
      if (!answer) break;
      EXPECT_EQ(answer->header.type, kTypePing);
      last = answer->header.length;
      if (last == kPings - 1) break;
    }
    EXPECT_EQ(last, kPings - 1);
  });
}

// A stream no one reads any more drops what arrives, frees its buffer, counts the bytes and
// still returns the window, so the relay can go on sending.
TEST_F(HostileRelay, UnreadStreamDropsDataAndReturnsWindow) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    auto* raw = static_cast<StreamImpl*>(stream.get());
    co_await relay().send(hdr(kTypeData, 0, 2, 1000), std::string(1000, 'a'));
    co_await sleepFor(10ms);
    EXPECT_EQ(raw->bufferedBytes(), 1000u);
    stream->discardIncoming();
    EXPECT_EQ(raw->bufferCapacity(), 0u);
    // Four windows' worth, sent as the window allows.
    std::uint64_t window = kInitialStreamWindow - 1000, sent = 0;
    const std::string piece(64 * 1024, 'b');
    while (sent < 4 * kInitialStreamWindow) {
      while (window < piece.size()) {
        auto update = co_await relay().read();
        if (!update) co_return;
        EXPECT_TRUE(update->header.type == kTypeWindowUpdate && update->header.streamId == 2u);
        window += update->header.length;
      }
      co_await relay().send(hdr(kTypeData, 0, 2, piece.size()), piece);
      window -= piece.size();
      sent += piece.size();
    }
    co_await sleepFor(10ms);
    EXPECT_EQ(raw->bufferCapacity(), 0u);
    EXPECT_EQ(impl->discardedBytes(), 1000u + sent);
    std::array<char, 8> small{};
    auto read = co_await stream->read(asio::buffer(small));
    EXPECT_FALSE(read.ok());
  });
}

// The forwarder gives up the stream when its local connection fails: what the relay sends
// afterwards is not kept for the 300 s close timer.
TEST_F(HostileRelay, StreamWhoseLocalConnectionFailedKeepsNothing) {
  start();
  run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    std::int64_t port = closed.local_endpoint().port();
    closed.close();  // nothing listens there now
    auto stream = co_await openAndAccept(2);
    auto* raw = static_cast<StreamImpl*>(stream.get());
    co_await cli::handleStream(stream, port);
    co_await relay().read();  // the FIN
    co_await relay().send(hdr(kTypeData, 0, 2, 200000), std::string(200000, 'c'));
    co_await sleepFor(10ms);
    EXPECT_EQ(raw->bufferCapacity(), 0u);
    EXPECT_EQ(impl->discardedBytes(), 200000u);
  });
}

// Once our FIN has gone, nothing more is sent for a stream no one reads: the FIN carries all the
// window the relay may still use, so no update or reset of ours can cross the relay's own close
// (and reach a stream it has forgotten) while it goes on sending.
TEST_F(HostileRelay, UnreadStreamSendsNothingAfterItsFin) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    stream->discardIncoming();
    co_await stream->close();
    auto fin = co_await relay().read();
    if (!fin) co_return;
    EXPECT_TRUE(fin->header.type == kTypeWindowUpdate && (fin->header.flags & kFlagFIN) && fin->header.streamId == 2u);
    EXPECT_GE(fin->header.length, 1u << 30);
    const std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 64; ++i) co_await relay().send(hdr(kTypeData, 0, 2, piece.size()), piece);  // 16 windows
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 7));
    auto next = co_await relay().read();
    EXPECT_TRUE(next && next->header.type == kTypePing && next->header.length == 7u)
        << "nothing for the stream before the ping's answer";
    EXPECT_EQ(impl->discardedBytes(), 64u * piece.size());
  });
}

// A relay that returns no window (its public clients read nothing): each stream sends the
// window it has and then waits without holding a copy buffer, so stalled streams cost a few KiB
// each, not a buffer of the local service's data.
TEST_F(HostileRelay, StreamsWithoutWindowHoldNoCopyBuffer) {
  start();
  // The local service answers every connection with an endless stream.
  asio::ip::tcp::acceptor service(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> served;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const std::vector<char> chunk(64 * 1024, 'e');
    for (;;) {
      auto conn = std::make_shared<asio::ip::tcp::socket>(co_await service.async_accept(asio::use_awaitable));
      served.push_back(conn);
      asio::co_spawn(io, [conn, &chunk]() -> asio::awaitable<void> {
        protocol::ErrorCode ec;
        while (!ec) co_await asio::async_write(*conn, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      }, asio::detached);
    }
  }, asio::detached);
  const std::int64_t port = service.local_endpoint().port();
  run([&]() -> asio::awaitable<void> {
    // Opens count streams and forwards them; returns once each has sent its whole window.
    auto stall = [&](std::uint32_t firstId, int count) -> asio::awaitable<void> {
      std::map<std::uint32_t, std::uint64_t> sent;
      for (int i = 0; i < count; ++i) {
        std::uint32_t id = firstId + 2 * i;
        co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, id, 0));
        auto accepted = co_await session->accept();
        if (!accepted.ok()) co_return;
        asio::co_spawn(io, cli::handleStream(*accepted, port), asio::detached);
        sent[id] = 0;
      }
      for (std::size_t stalled = 0; stalled < sent.size();) {
        auto frame = co_await relay().read();
        if (!frame) co_return;
        if (frame->header.type != kTypeData) continue;
        sent[frame->header.streamId] += frame->payload.size();
        if (sent[frame->header.streamId] == kInitialStreamWindow) ++stalled;
      }
    };
    co_await stall(2, 4);  // first-use allocations out of the way
    std::size_t before = mallinfo2().uordblks;
    constexpr int kStreams = 64;
    co_await stall(100, kStreams);
    co_await sleepFor(50ms);
    EXPECT_EQ(clientEnd->unreadByPeer(), 0u) << "nothing beyond the window";
    std::size_t after = mallinfo2().uordblks;
    double perStream = static_cast<double>(after - std::min(before, after)) / kStreams;
    RecordProperty("bytes_per_stalled_stream", std::to_string(perStream));
    EXPECT_LT(perStream, 16.0 * 1024);
    service.close();
    for (auto& conn : served) conn->close();
  });
}

// Each peer address costs a socket: the table forgets peers idle too long, and past its cap
// the one idle the longest. A forgotten peer that comes back gets a new socket (source port).
TEST_F(HostileRelay, UdpPeerTableExpiresAndIsCapped) {
  start();
  asio::ip::udp::socket service(io, {asio::ip::address_v4::loopback(), 0});
  std::map<std::string, std::uint16_t> lastPort;
  cli::UdpPeerLimits limits{std::chrono::seconds(1), 3};
  run([&]() -> asio::awaitable<void> {
    std::optional<protocol::Result<void>> ended;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ended = co_await cli::runUdpRelay(*session, service.local_endpoint().port(), limits);
    }, asio::detached);
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 1, 0));
    co_await relay().read();  // the ACK
    // Sends a datagram from peer; returns the source port the local service saw it from.
    auto from = [&](std::string peer) -> asio::awaitable<std::uint16_t> {
      auto frame = protocol::EncodeUDPFrame(peer, asio::buffer(peer));
      co_await relay().send(hdr(kTypeData, 0, 1, frame->size()), std::string(frame->begin(), frame->end()));
      std::array<char, 64> buf;
      asio::ip::udp::endpoint sender;
      std::size_t n = co_await service.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
      EXPECT_EQ(std::string(buf.data(), n), peer);
      co_return sender.port();
    };
    std::uint16_t a = co_await from("a:1"), b = co_await from("b:1"), c = co_await from("c:1");
    EXPECT_TRUE(a != b && b != c && a != c);
    co_await from("d:1");                  // the table is full: "a", idle the longest, goes
    EXPECT_EQ(co_await from("b:1"), b);    // still known
    EXPECT_NE(co_await from("a:1"), a);    // back with a new socket; "c" goes now
    EXPECT_NE(co_await from("c:1"), c);
    co_await sleepFor(1600ms);             // every peer idle past the limit
    EXPECT_NE(co_await from("b:1"), b);
    relay().end().shutdownWrite();
    co_await sleepFor(50ms);
    EXPECT_TRUE(ended && ended->ok());
  });
}

// Every peer address the relay names gets a socket and a reply pump; while the pump waits, it
// holds no receive buffer, so an idle peer costs a few KiB, not a datagram's worth.
TEST_F(HostileRelay, IdleUdpPeersAreSmall) {
  start();
  asio::ip::udp::socket service(io, {asio::ip::address_v4::loopback(), 0});
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await cli::runUdpRelay(*session, service.local_endpoint().port());
    }, asio::detached);
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 1, 0));
    co_await relay().read();  // the ACK
    // Datagrams from the peers, each with its own address; returns once the service has them all.
    auto peers = [&](int first, int count) -> asio::awaitable<void> {
      for (int i = first; i < first + count; ++i) {
        std::string address = "198.51.100.1:" + std::to_string(i);
        auto frame = protocol::EncodeUDPFrame(address, asio::buffer(address));
        co_await relay().send(hdr(kTypeData, 0, 1, frame->size()), std::string(frame->begin(), frame->end()));
      }
      std::array<char, 64> buf;
      for (int i = 0; i < count; ++i) co_await service.async_receive(asio::buffer(buf), asio::use_awaitable);
    };
    co_await peers(0, 8);  // first-use allocations out of the way
    std::size_t before = mallinfo2().uordblks;
    constexpr int kPeers = 200;
    co_await peers(8, kPeers);
    std::size_t after = mallinfo2().uordblks;
    double perPeer = static_cast<double>(after - std::min(before, after)) / kPeers;
    RecordProperty("bytes_per_idle_udp_peer", std::to_string(perPeer));
    EXPECT_LT(perPeer, 8192.0);
    relay().end().shutdownWrite();
  });
}

// A relay that sends frames for streams that do not exist, over and over, gets a hundred lines
// of each kind a second; one line then says how many were left out: when the second is over,
// or when the session ends.
TEST_F(HostileRelay, RepeatedDiagnosticsAreBounded) {
  start();
  const std::string missing = "[WARN] yamux: frame for missing stream: ";
  const std::string discarding = "[WARN] yamux: Discarding data for stream: ";
  // Lines written and lines left out, by the start of the diagnostic.
  auto tally = [&](const std::vector<std::string>& lines) {
    std::map<std::string, std::uint64_t> written, leftOut;
    const std::regex summary(R"re(\[WARN\] yamux: left out (\d+) more "(.*)" diagnostics in one second)re");
    for (const auto& line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, summary))
        leftOut[m[2] == "frame for missing stream" ? missing : discarding] += std::stoull(m[1]);
      else if (line.rfind(missing, 0) == 0)
        ++written[missing];
      else if (line.rfind(discarding, 0) == 0)
        ++written[discarding];
      else
        ADD_FAILURE() << "unexpected line: " << line;
    }
    return std::pair(written, leftOut);
  };
  auto flood = [&](int updates, int payloads) {
    std::string bytes;
    for (int i = 0; i < updates + payloads; ++i) {
      std::string frame(kHeaderSize, '\0');
      bool data = i >= updates;
      encodeHeader(hdr(data ? kTypeData : kTypeWindowUpdate, 0, 99, 1), reinterpret_cast<std::uint8_t*>(frame.data()));
      bytes += frame + (data ? "x" : "");
    }
    return bytes;
  };
  run([&]() -> asio::awaitable<void> {
    co_await relay().sendRaw(flood(1000, 1000));
    auto deadline = Clock::now() + 10s;
    while (tally(capture.lines()).second.size() < 2 && Clock::now() < deadline) co_await sleepFor(20ms);
    co_await relay().sendRaw(flood(300, 0));
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 1));
    co_await relay().read();  // every frame before the ping has been handled
    relay().end().shutdownWrite();
    EXPECT_FALSE((co_await session->accept()).ok());
  });
  auto [written, leftOut] = tally(capture.lines());
  EXPECT_EQ(written[missing] + leftOut[missing], 1300u);
  EXPECT_EQ(written[discarding] + leftOut[discarding], 1000u);
  // A hundred a second; a slow machine may spread the flood over a second or two more.
  EXPECT_LE(written[missing], 4 * DiagnosticLimit::kLinesPerSecond);
  EXPECT_LE(written[discarding], 3 * DiagnosticLimit::kLinesPerSecond);
}

}  // namespace
