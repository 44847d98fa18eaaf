// The client against a scripted relay on an in-memory connection, for what a correct relay
// never sends (bad versions and types, window overruns, odd flags, a full backlog) and for the
// exact frames the client sends. Diagnostics are read back from standard error.
#include <map>
#include <malloc.h>

#include <random>

#include "cmd/cli/stats.h"
#include "pkg/protocol/yamux/session.h"
#include "pkg/protocol/yamux/stream.h"
#include "tests/unit/scripted_relay_fixture.h"
#include "tests/unit/yamux_test_util.h"

using namespace yamux_test;
using protocol::yamux::StreamImpl;
using protocol::yamux::SessionImpl;
using namespace std::chrono_literals;

namespace {

// The client against a scripted relay that sends what a correct relay never does.
class YamuxRawPeer : public ScriptedRelayTest {};

std::string frameBytes(const Header& h, std::string payload = {}) {
  std::string bytes(kHeaderSize, '\0');
  encodeHeader(h, reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes + payload;
}

struct FatalCase {
  const char* name;
  std::string wire;                    // what the relay sends, after which it stops writing
  std::vector<std::string> diagnostics;
  std::string error;                   // what accept returns
};

std::vector<FatalCase> fatalCases() {
  std::string syn = frameBytes(hdr(kTypeWindowUpdate, kFlagSYN, 1, 0));
  std::string fin = frameBytes(hdr(kTypeWindowUpdate, kFlagFIN, 1, 0));
  std::string fullWindow = frameBytes(hdr(kTypeData, 0, 1, 262144), std::string(262144, 'x'));
  std::string version1 = frameBytes(hdr(kTypePing, kFlagSYN, 0, 1));
  version1[0] = 1;
  return {
      {"version1", version1, {"[ERR] yamux: Invalid protocol version: 1"}, "invalid protocol version"},
      {"type4", frameBytes(hdr(4, 0, 0, 0)), {}, "invalid msg type"},
      {"duplicateSyn", syn + syn, {"[ERR] yamux: duplicate stream declared"}, "duplicate stream initiated"},
      {"finInState5", syn + fin + fin, {"[ERR] yamux: unexpected FIN flag in state 5"}, "unexpected flag"},
      {"windowExceeded", syn + fullWindow + frameBytes(hdr(kTypeData, 0, 1, 1), "y"),
       {"[ERR] yamux: receive window exceeded (stream: 1, remain: 0, recv: 1)"}, "recv window exceeded"},
      {"synDataOverWindow", frameBytes(hdr(kTypeData, kFlagSYN, 3, 262145)),
       {"[ERR] yamux: receive window exceeded (stream: 3, remain: 262144, recv: 262145)"}, "recv window exceeded"},
      {"goAway1", frameBytes(hdr(kTypeGoAway, 0, 0, 1)), {"[ERR] yamux: received protocol error go away"},
       "yamux protocol error"},
      {"goAway2", frameBytes(hdr(kTypeGoAway, 0, 0, 2)), {"[ERR] yamux: received internal error go away"},
       "remote yamux internal error"},
      {"goAway3", frameBytes(hdr(kTypeGoAway, 0, 0, 3)), {"[ERR] yamux: received unexpected go away"},
       "unexpected go away received"},
      {"goAway77", frameBytes(hdr(kTypeGoAway, 0, 0, 77)), {"[ERR] yamux: received unexpected go away"},
       "unexpected go away received"},
      {"relayHangsUp", "", {}, "EOF"},
      {"truncatedHeader", syn.substr(0, 5), {"[ERR] yamux: Failed to read header: unexpected EOF"}, "unexpected EOF"},
      // The connection ends inside a payload: through the read buffer, and reading straight
      // into the stream's chunks.
      {"truncatedPayload", syn + frameBytes(hdr(kTypeData, 0, 1, 10), "abc"),
       {"[ERR] yamux: Failed to read stream data: unexpected EOF"}, "unexpected EOF"},
      {"truncatedLargePayload", syn + frameBytes(hdr(kTypeData, 0, 1, 100000), std::string(5000, 'p')),
       {"[ERR] yamux: Failed to read stream data: unexpected EOF"}, "unexpected EOF"},
  };
}

TEST_F(YamuxRawPeer, FatalInputEndsSessionWithDiagnosticAndError) {
  for (const FatalCase& c : fatalCases()) {
    SCOPED_TRACE(c.name);
    StderrCapture local;
    asio::io_context caseIo;
    auto [client, relayEnd] = makeMemoryStreamPair(caseIo.get_executor());
    ScriptedRelay peer(std::move(relayEnd));
    auto started = NewYamuxClient(std::move(client), rawConfig());
    ASSERT_TRUE(started.ok());
    auto s = *started;
    std::string acceptError;
    runTest(caseIo, [&]() -> asio::awaitable<void> {
      co_await peer.sendRaw(c.wire);
      peer.end().shutdownWrite();
      auto accepted = co_await s->accept();
      EXPECT_FALSE(accepted.ok());
      if (!accepted.ok()) acceptError = accepted.error().text();
      // Later accepts keep returning the same reason.
      auto again = co_await s->accept();
      EXPECT_TRUE(!again.ok() && again.error().text() == acceptError);
      peer.end().close();
    });
    EXPECT_EQ(acceptError, c.error);
    EXPECT_EQ(local.lines(), c.diagnostics);
  }
}

TEST_F(YamuxRawPeer, GoAwayNormalChangesNothing) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await relay().send(hdr(kTypeGoAway, 0, 0, 0));
    auto stream = co_await openAndAccept(5);
    EXPECT_TRUE(stream && stream->id() == 5);
  });
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(YamuxRawPeer, PingFromRelayIsAnsweredWithSameId) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 7));
    auto answer = co_await relay().read();
    EXPECT_TRUE(answer && sameHeader(answer->header, hdr(kTypePing, kFlagACK, 0, 7)));
  });
}

// 256 streams wait in the backlog; the 257th SYN is refused with RST and the session goes on.
class YamuxBacklog : public YamuxRawPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(YamuxBacklog, SynBeyondBacklogIsReset) {
  bool asData = GetParam();
  start();
  run([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 256; ++i) co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 2 + 2 * i, 0));
    const std::uint32_t extra = 2 + 2 * 256;
    if (asData)
      co_await relay().send(hdr(kTypeData, kFlagSYN, extra, 5), "hello");
    else
      co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, extra, 0));
    // A ping after it shows the receiver kept its place in the byte stream.
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 9));
    auto rst = co_await relay().read();
    EXPECT_TRUE(rst && sameHeader(rst->header, hdr(kTypeWindowUpdate, kFlagRST, extra, 0)));
    auto pong = co_await relay().read();
    EXPECT_TRUE(pong && sameHeader(pong->header, hdr(kTypePing, kFlagACK, 0, 9)));
    EXPECT_EQ(impl->backlogSize(), 256u);
    auto first = co_await session->accept();
    EXPECT_TRUE(first.ok() && (*first)->id() == 2);
  });
  std::vector<std::string> expected = {"[WARN] yamux: backlog exceeded, forcing connection reset"};
  expected.push_back(asData ? "[WARN] yamux: Discarding data for stream: 514"
                            : "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:514 Length:0");
  EXPECT_EQ(capture.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(AsWindowUpdateAndAsData, YamuxBacklog, ::testing::Bool());

TEST_F(YamuxRawPeer, AckOnRelayOpenedStreamOnlyLogs) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagACK, 2, 0));
    std::string out = "still open";
    auto written = co_await stream->write(asio::buffer(out));
    EXPECT_TRUE(written.ok());
    auto data = co_await relay().read();
    EXPECT_TRUE(data && data->payload == out && data->header.flags == 0);
  });
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[ERR] yamux: established stream without inflight SYN (no tracking entry)",
                                 "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)"}));
}

TEST_F(YamuxRawPeer, KeepaliveCountsPingsAndFailsWithoutAnswer) {
  Config config = rawConfig();
  config.enableKeepAlive = true;
  config.keepAliveInterval = 50ms;
  config.connectionWriteTimeout = 200ms;
  start(config);
  std::string reason;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await relay().read();
    EXPECT_TRUE(first && sameHeader(first->header, hdr(kTypePing, kFlagSYN, 0, 0)));
    co_await relay().send(hdr(kTypePing, 0, 0, 0));
    auto answeredAt = Clock::now();
    auto second = co_await relay().read();
    EXPECT_TRUE(second && sameHeader(second->header, hdr(kTypePing, kFlagSYN, 0, 1)));
    EXPECT_GE(Clock::now() - answeredAt, 40ms);
    // An answer with an unknown ID is ignored; ping 1 stays unanswered.
    co_await relay().send(hdr(kTypePing, 0, 0, 12345));
    auto accepted = co_await session->accept();
    if (!accepted.ok()) reason = accepted.error().text();
  });
  EXPECT_EQ(reason, "keepalive timeout");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[ERR] yamux: keepalive failed: i/o deadline reached"});
}

TEST_F(YamuxRawPeer, CloseTimerResetsStreamTheRelayNeverCloses) {
  Config config = rawConfig();
  config.streamCloseTimeout = 100ms;
  start(config);
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    auto closedAt = Clock::now();
    co_await stream->close();
    co_await stream->close();  // a second close sends nothing
    auto fin = co_await relay().read();
    EXPECT_TRUE(fin && sameHeader(fin->header, hdr(kTypeWindowUpdate, kFlagFIN, 2, 0)));
    auto rst = co_await relay().read();
    EXPECT_TRUE(rst && sameHeader(rst->header, hdr(kTypeWindowUpdate, kFlagRST, 2, 0)));
    EXPECT_GE(Clock::now() - closedAt, 90ms);
    EXPECT_EQ(impl->streamCount(), 0u);
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagFIN, 2, 0));
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 1));
    co_await relay().read();
  });
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:2 Length:0"});
}

TEST_F(YamuxRawPeer, CloseTimerStopsWhenRelayAnswersFin) {
  Config config = rawConfig();
  config.streamCloseTimeout = 100ms;
  start(config);
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    co_await stream->close();
    co_await relay().read();  // FIN
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagFIN, 2, 0));
    co_await sleepFor(200ms);
    EXPECT_EQ(clientEnd->unreadByPeer(), 0u) << "no RST after the relay's FIN";
    EXPECT_EQ(impl->streamCount(), 0u);
  });
  EXPECT_TRUE(capture.lines().empty());
}

// Credit goes back only for consumed data, and only in steps of at least half the window.
TEST_F(YamuxRawPeer, WindowUpdateAfterHalfWindowConsumed) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 2, 0));
    co_await relay().send(hdr(kTypeData, 0, 2, 131072), std::string(131072, 'a'));
    auto accepted = co_await session->accept();
    if (!accepted.ok()) co_return;
    auto stream = *accepted;
    co_await relay().read();  // ACK
    auto* impl = static_cast<StreamImpl*>(stream.get());
    EXPECT_EQ(impl->bufferedBytes(), 131072u);
    std::string buf(131071, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await stream->read(asio::buffer(buf.data() + got, buf.size() - got));
      if (!n.ok()) co_return;
      got += *n;
    }
    EXPECT_EQ(clientEnd->unreadByPeer(), 0u) << "no window update before half the window is consumed";
    char last;
    auto n = co_await stream->read(asio::buffer(&last, 1));
    EXPECT_TRUE(n.ok() && *n == 1);
    auto update = co_await relay().read();
    EXPECT_TRUE(update && sameHeader(update->header, hdr(kTypeWindowUpdate, 0, 2, 131072)));
    EXPECT_EQ(impl->bufferCapacity(), 0u) << "a drained buffer holds no memory";
  });
}

// A write larger than the send window sends what fits, waits for credit, then sends the rest.
TEST_F(YamuxRawPeer, WriteStopsAtSendWindow) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto written = co_await stream->write(asio::buffer(data));
      EXPECT_TRUE(written.ok() && *written == data.size());
      done = true;
    }, asio::detached);
    auto first = co_await relay().read();
    EXPECT_TRUE(first && sameHeader(first->header, hdr(kTypeData, 0, 2, 262144)));
    co_await sleepFor(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(clientEnd->unreadByPeer(), 0u) << "nothing beyond the window";
    co_await relay().send(hdr(kTypeWindowUpdate, 0, 2, 40000));
    auto second = co_await relay().read();
    EXPECT_TRUE(second && sameHeader(second->header, hdr(kTypeData, 0, 2, 300000 - 262144)));
    EXPECT_TRUE(first && second && first->payload + second->payload == data);
    co_await sleepFor(10ms);
    EXPECT_TRUE(done);
  });
}

TEST_F(YamuxRawPeer, StreamEndings) {
  start();
  run([&]() -> asio::awaitable<void> {
    char buf[16];
    // Relay FIN: buffered data first, then EOF; the client may still write.
    auto a = co_await openAndAccept(2);
    co_await relay().send(hdr(kTypeData, kFlagFIN, 2, 3), "abc");
    auto n = co_await a->read(asio::buffer(buf));
    EXPECT_TRUE(n.ok() && *n == 3);
    auto eof = co_await a->read(asio::buffer(buf));
    EXPECT_TRUE(!eof.ok() && eof.error().text() == "EOF" && eof.error().code() == asio::error::eof);
    EXPECT_TRUE((co_await a->write(asio::buffer("x", 1))).ok());
    co_await relay().read();
    co_await a->close();
    auto fin = co_await relay().read();
    EXPECT_TRUE(fin && sameHeader(fin->header, hdr(kTypeWindowUpdate, kFlagFIN, 2, 0)));
    auto afterClose = co_await a->write(asio::buffer("x", 1));
    EXPECT_TRUE(!afterClose.ok() && afterClose.error().text() == "stream closed");

    // RST: reads fail even with data buffered, writes fail too.
    auto b = co_await openAndAccept(4);
    co_await relay().send(hdr(kTypeData, 0, 4, 3), "abc");
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagRST, 4, 0));
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 1));
    co_await relay().read();
    auto reset = co_await b->read(asio::buffer(buf));
    EXPECT_TRUE(!reset.ok() && reset.error().text() == "connection reset");
    auto resetWrite = co_await b->write(asio::buffer("x", 1));
    EXPECT_TRUE(!resetWrite.ok() && resetWrite.error().text() == "connection reset");
    co_await b->close();  // nothing is sent for a reset stream

    // Session end: buffered data, then EOF; writes fail with "stream closed".
    auto c = co_await openAndAccept(6);
    co_await relay().send(hdr(kTypeData, 0, 6, 2), "hi");
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 2));
    co_await relay().read();
    relay().end().shutdownWrite();
    auto reason = co_await session->accept();
    EXPECT_TRUE(!reason.ok() && reason.error().text() == "EOF");
    auto rest = co_await c->read(asio::buffer(buf));
    EXPECT_TRUE(rest.ok() && *rest == 2);
    auto ended = co_await c->read(asio::buffer(buf));
    EXPECT_TRUE(!ended.ok() && ended.error().text() == "EOF");
    auto lateWrite = co_await c->write(asio::buffer("x", 1));
    EXPECT_TRUE(!lateWrite.ok() && lateWrite.error().text() == "stream closed");
    EXPECT_EQ(clientEnd->unreadByPeer(), 0u);
  });
  EXPECT_TRUE(capture.lines().empty());
}

// A relay that stops reading: the write times out, but the frame stays queued and arrives whole.
TEST_F(YamuxRawPeer, WriteTimeoutKeepsFrameQueued) {
  Config config = rawConfig();
  config.connectionWriteTimeout = 100ms;
  start(config, 4096);
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    std::string data(100000, 'z');
    auto written = co_await stream->write(asio::buffer(data));
    EXPECT_TRUE(!written.ok() && written.error().text() == "connection write timeout");
    data.assign(data.size(), '!');  // the caller may reuse its buffer at once
    auto frame = co_await relay().read();
    EXPECT_TRUE(frame && frame->header.length == 100000 && frame->payload == std::string(100000, 'z'));
  });
}

// Each write's timeout runs from the start of that write: a write that began while an earlier
// one was waiting is not cut short when the earlier deadline passes, and a write that starts
// after every other has ended still times out.
TEST_F(YamuxRawPeer, WriteTimeoutRunsFromEachWrite) {
  Config config = rawConfig();
  config.connectionWriteTimeout = 200ms;
  start(config, 4096);
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    std::string small(100, 'a');
    EXPECT_TRUE((co_await stream->write(asio::buffer(small))).ok());  // the connection has room for it
    co_await sleepFor(100ms);
    std::vector<std::string> big = {std::string(100000, 'b'), std::string(100000, 'c')};
    for (const auto& data : big) {
      auto startedAt = Clock::now();
      auto written = co_await stream->write(asio::buffer(data));
      EXPECT_TRUE(!written.ok() && written.error().text() == "connection write timeout");
      EXPECT_GE(Clock::now() - startedAt, 190ms);
    }
    auto first = co_await relay().read();
    EXPECT_TRUE(first && first->payload == small);
    for (const auto& data : big) {
      auto frame = co_await relay().read();
      EXPECT_TRUE(frame && frame->payload == data);
    }
  });
}

// Several streams write at once, small and large buffers in a random order, through a connection
// that takes little at a time and a relay that reads at its own pace: large frames go straight to
// the connection when nothing waits ahead of them, the rest queue. Every frame arrives whole and
// in order within its stream, and a caller may reuse its buffer as soon as its write returns.
TEST_F(YamuxRawPeer, MixedWritesFromSeveralStreamsArriveWhole) {
  start(rawConfig(), 4096);
  run([&]() -> asio::awaitable<void> {
    constexpr int kStreams = 4;
    constexpr int kWrites = 60;
    // Each stream's writes, drawn up front: mostly a record or more, some small ones that wait
    // for company.
    std::mt19937 random(17);
    std::vector<std::vector<std::string>> writes(kStreams);
    std::size_t total = 0;
    for (auto& plan : writes) {
      for (int w = 0; w < kWrites; ++w) {
        std::string data(random() % 4 == 0 ? 1 + random() % 2000 : 16384 + random() % 40000, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        total += data.size();
        plan.push_back(std::move(data));
      }
    }
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await openAndAccept(2 + 2 * i));
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        std::mt19937 yields(i);
        std::string buffer;
        for (const auto& data : writes[i]) {
          buffer = data;
          auto written = co_await streams[i]->write(asio::buffer(buffer));
          EXPECT_TRUE(written.ok() && *written == data.size());
          buffer.assign(buffer.size(), '!');  // reused at once
          for (int n = yields() % 3; n > 0; --n) co_await asio::post(io, asio::use_awaitable);
        }
        ++finished;
      }, asio::detached);
    }
    std::mt19937 pace(5);
    std::map<std::uint32_t, std::string> received;
    for (std::size_t got = 0; got < total;) {
      auto frame = co_await relay().read();
      if (!frame) break;
      EXPECT_EQ(frame->header.type, kTypeData);
      std::uint32_t id = frame->header.streamId;
      received[id] += frame->payload;
      got += frame->payload.size();
      // Window back for what arrived, so no writer stalls on credit.
      co_await relay().send(hdr(kTypeWindowUpdate, 0, id, static_cast<std::uint32_t>(frame->payload.size())));
      if (pace() % 8 == 0) co_await sleepFor(1ms);
    }
    co_await sleepFor(10ms);
    EXPECT_EQ(finished, kStreams);
    for (int i = 0; i < kStreams; ++i) {
      std::string sent;
      for (const auto& data : writes[i]) sent += data;
      EXPECT_TRUE(received[2 + 2 * i] == sent) << "stream " << 2 + 2 * i;
    }
  });
  EXPECT_TRUE(capture.lines().empty());
}

// A write that fails part-way reports what it sent, and the TX counter keeps those bytes.
TEST_F(YamuxRawPeer, WriteResetPartWayReportsWhatWasSent) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    cli::statTrackingConn counted(stream);
    std::uint64_t txBefore = cli::txBytes.load();
    std::optional<protocol::Result<std::size_t>> written;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string big(300000, 'w');  // more than the window: the rest waits for credit
      written = co_await counted.write(asio::buffer(big));
    }, asio::detached);
    std::size_t received = 0;
    while (received < kInitialStreamWindow) {
      auto frame = co_await relay().read();
      if (!frame) break;
      received += frame->payload.size();
    }
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagRST, 2, 0));
    co_await sleepFor(20ms);
    EXPECT_TRUE(written && !written->ok() && written->error().text() == "connection reset");
    EXPECT_EQ(received, kInitialStreamWindow);
    EXPECT_EQ(cli::txBytes.load() - txBefore, kInitialStreamWindow);
  });
}

// Streams blocked in read, write and accept all wake up when the connection ends.
TEST_F(YamuxRawPeer, SessionEndWakesWaiters) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    int woken = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      char b[4];
      auto r = co_await stream->read(asio::buffer(b));
      EXPECT_TRUE(!r.ok() && r.error().text() == "EOF");
      ++woken;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string big(300000, 'w');  // more than the window: waits for credit
      auto w = co_await stream->write(asio::buffer(big));
      EXPECT_TRUE(!w.ok() && w.error().text() == "stream closed");
      ++woken;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto a = co_await session->accept();
      EXPECT_TRUE(!a.ok() && a.error().text() == "EOF");
      ++woken;
    }, asio::detached);
    co_await relay().read();  // the first 262144 bytes
    co_await sleepFor(20ms);
    relay().end().shutdownWrite();
    co_await sleepFor(50ms);
    EXPECT_EQ(woken, 3);
  });
}

// An accepted idle stream costs well under 1 KiB (stream object, table entry, handle). Averaged
// over enough streams that one-off allocations (a cached coroutine frame, the table growing) do
// not count as per-stream cost.
TEST_F(YamuxRawPeer, IdleStreamsAreSmall) {
  start();
  run([&]() -> asio::awaitable<void> {
    constexpr int kStreams = 40;
    std::vector<std::shared_ptr<Stream>> streams;
    streams.reserve(kStreams);
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 1, 0));
    streams.push_back(*(co_await session->accept()));  // first-use allocations out of the way
    co_await relay().read();
    std::size_t before = mallinfo2().uordblks;
    for (int i = 1; i < kStreams; ++i) {
      co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 1 + 2 * i, 0));
      auto accepted = co_await session->accept();
      if (!accepted.ok()) co_return;
      streams.push_back(*accepted);
      co_await relay().read();
    }
    std::size_t after = mallinfo2().uordblks;
    double perStream = static_cast<double>(after - before) / (kStreams - 1);
    RecordProperty("bytes_per_idle_stream", std::to_string(perStream));
    EXPECT_LT(perStream, 512.0);
  });
}

// Whatever bytes arrive, the session ends cleanly with an error and nothing hangs.
TEST_F(YamuxRawPeer, RandomBytesEndSessionCleanly) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    StderrCapture quiet;
    asio::io_context caseIo;
    auto [client, relayEnd] = makeMemoryStreamPair(caseIo.get_executor());
    ScriptedRelay peer(std::move(relayEnd));
    auto s = *NewYamuxClient(std::move(client), rawConfig());
    std::mt19937 rng(seed);
    // Valid-looking headers with random fields now and then, so frames get past the version check.
    std::string wire;
    while (wire.size() < 4096) {
      if (rng() % 2) {
        Header h{0, static_cast<std::uint8_t>(rng() % 5), static_cast<std::uint16_t>(rng() % 16),
                 static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % 300)};
        wire += frameBytes(h);
      } else {
        wire.push_back(static_cast<char>(rng()));
      }
    }
    bool ended = runTest(caseIo, [&]() -> asio::awaitable<void> {
      co_await peer.sendRaw(wire);
      peer.end().shutdownWrite();
      for (;;) {
        auto a = co_await s->accept();
        if (!a.ok()) break;
      }
      peer.end().close();
    }, 5s);
    ASSERT_TRUE(ended) << "seed " << seed;
  }
}

}  // namespace

namespace {

// Once the session has ended and the caller lets go, nothing keeps it or its streams alive:
// not the backlog, not a running close timer, not the session's own tasks.
TEST_F(YamuxRawPeer, EndedSessionIsReleased) {
  start();
  std::weak_ptr<Stream> closing;
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await openAndAccept(2);
    co_await stream->close();  // starts the 300 s close timer
    co_await relay().read();
    closing = stream;
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, 4, 0));
    co_await relay().send(hdr(kTypeData, kFlagSYN, 6, 3), "abc");
    co_await relay().send(hdr(kTypePing, kFlagSYN, 0, 1));
    co_await relay().read();
    EXPECT_EQ(impl->backlogSize(), 2u);
  });
  std::weak_ptr<Session> weak = session;
  session.reset();
  impl = nullptr;
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(closing.expired());
}

}  // namespace
