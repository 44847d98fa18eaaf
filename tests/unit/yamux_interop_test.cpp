// The client against the reference server: the Go test relay (Debian's yamux in the server role)
// over TLS on loopback, after the auth exchange. Each test runs one relay scenario and compares
// what the relay printed with what the client saw.
#include <openssl/evp.h>

#include <iomanip>
#include <sstream>

#include "pkg/protocol/yamux/session.h"
#include "pkg/protocol/yamux/stream.h"
#include "tests/unit/yamux_relay_harness.h"
#include "tests/unit/yamux_test_util.h"

using namespace yamux_test;
using yamux_harness::RelayConnection;
using yamux_harness::RelayProcess;
using namespace std::chrono_literals;

namespace {

// A running SHA-256 with its hex digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::ostringstream out;
    for (unsigned i = 0; i < size; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int{digest[i]};
    return out.str();
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Every diagnostic: with a correct relay there are none, not even for the window it returns
// for what it reads after both sides have closed a stream (that crosses the end quietly).
std::vector<std::string> unexpectedDiagnostics(const StderrCapture& capture) { return capture.lines(); }

class YamuxInterop : public ::testing::Test {
 protected:
  // Starts the relay with the scenario and connects a client session to it.
  void connect(const std::string& scenario, std::vector<std::string> env = {}, Config config = {}) {
    relay = RelayProcess::start(scenario, std::move(env));
    ASSERT_TRUE(relay) << "the test relay did not start (build the test_peers target)";
    conn.emplace(io);
    bool opened = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await conn->open(relay->port(), config);
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
      if (s.ok()) session = *s;
      opened = true;
    }, asio::detached);
    while (!opened && io.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(session);
  }
  // Runs the client side until the relay ends the session; returns the relay's findings.
  std::vector<std::string> run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = 60s) {
    runTest(io, [&]() -> asio::awaitable<void> {
      co_await body();
      auto end = co_await session->accept();  // returns once the relay hangs up
      EXPECT_FALSE(end.ok());
    }, limit);
    return relay->readAll(5s);
  }

  StderrCapture capture;
  asio::io_context io;
  std::unique_ptr<RelayProcess> relay;
  std::optional<RelayConnection> conn;
  std::shared_ptr<Session> session;
};

// Reads the stream to its end, echoing every byte back; returns the digest of what came.
asio::awaitable<std::string> echoToEnd(std::shared_ptr<Stream> stream, std::size_t* total = nullptr) {
  Sha256 sha;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = co_await stream->read(asio::buffer(buf));
    if (!n.ok()) {
      EXPECT_EQ(n.error().text(), "EOF");
      break;
    }
    sha.add(buf.data(), *n);
    if (total) *total += *n;
    auto w = co_await stream->write(asio::buffer(buf.data(), *n));
    EXPECT_TRUE(w.ok());
  }
  co_await stream->close();
  co_return sha.hex();
}

TEST_F(YamuxInterop, EchoWithFinEachWay) {
  connect("interop-echo", {"INTEROP_BYTES=3000000"});
  std::string received;
  std::size_t total = 0;
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    received = co_await echoToEnd(*stream, &total);
  });
  EXPECT_EQ(total, 3000000u);
  std::string sent = RelayProcess::field(lines, "SENT");
  EXPECT_EQ(received, sent);
  EXPECT_EQ(RelayProcess::field(lines, "RECV"), sent + " 3000000");
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

TEST_F(YamuxInterop, ResetFromRelay) {
  connect("interop-reset");
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    std::string buf(1000, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await (*stream)->read(asio::buffer(buf.data() + got, buf.size() - got));
      if (!n.ok()) co_return;
      got += *n;
    }
    EXPECT_TRUE((co_await (*stream)->write(asio::buffer("R", 1))).ok());
    auto r = co_await (*stream)->read(asio::buffer(buf));
    EXPECT_TRUE(!r.ok() && r.error().text() == "connection reset");
    auto w = co_await (*stream)->write(asio::buffer("x", 1));
    EXPECT_TRUE(!w.ok() && w.error().text() == "connection reset");
    co_await (*stream)->close();
  });
  EXPECT_EQ(RelayProcess::field(lines, "RESET"), "<nil>");
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

// Many streams echo at once: 1000 small ones, and a few large ones whose frames (written straight
// from the caller's buffer when nothing is queued, queued otherwise) must never interleave.
struct ManyStreamsCase {
  int streams;
  std::size_t bytes;
};

void PrintTo(const ManyStreamsCase& c, std::ostream* os) { *os << c.streams << " streams of " << c.bytes << " bytes"; }

class YamuxInteropMany : public YamuxInterop, public ::testing::WithParamInterface<ManyStreamsCase> {};

TEST_P(YamuxInteropMany, ConcurrentStreamsEchoEveryByte) {
  const int count = GetParam().streams;
  connect("interop-many", {"INTEROP_STREAMS=" + std::to_string(count), "INTEROP_BYTES=" + std::to_string(GetParam().bytes)});
  int handled = 0;
  auto lines = run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto stream = co_await session->accept();
      if (!stream.ok()) break;
      asio::co_spawn(io, [&handled, s = *stream]() -> asio::awaitable<void> {
        co_await echoToEnd(s);
        ++handled;
      }, asio::detached);
    }
  });
  EXPECT_EQ(handled, count);
  EXPECT_EQ(RelayProcess::field(lines, "MANY"), std::to_string(count) + " 0");
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, YamuxInteropMany,
                         ::testing::Values(ManyStreamsCase{1000, 4096}, ManyStreamsCase{16, 2 << 20}),
                         [](const auto& info) {
                           return std::to_string(info.param.streams) + "x" + std::to_string(info.param.bytes);
                         });

// 64 MiB to a client that reads slowly: the relay waits on the window, the client's buffer
// never holds more than one window.
TEST_F(YamuxInterop, SlowClientReaderBoundsMemory) {
  connect("interop-slow-reader", {"INTEROP_BYTES=67108864"});
  std::string received;
  std::size_t total = 0, maxBuffered = 0, maxCapacity = 0;
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    auto* impl = static_cast<StreamImpl*>(stream->get());
    Sha256 sha;
    std::vector<char> buf(16 * 1024);
    for (int round = 0;; ++round) {
      maxBuffered = std::max(maxBuffered, impl->bufferedBytes());
      maxCapacity = std::max(maxCapacity, impl->bufferCapacity());
      auto n = co_await (*stream)->read(asio::buffer(buf));
      if (!n.ok()) break;
      sha.add(buf.data(), *n);
      total += *n;
      if (round % 4 == 0) co_await sleepFor(1ms);
    }
    received = sha.hex();
    co_await (*stream)->close();
  }, 120s);
  EXPECT_EQ(total, 64u << 20);
  EXPECT_EQ(received, RelayProcess::field(lines, "SENT"));
  EXPECT_LE(maxBuffered, 262144u);
  EXPECT_LE(maxCapacity, 262144u + 16384u);
  // The relay's writes had to wait for the reader.
  EXPECT_GE(std::stod(RelayProcess::field(lines, "WRITE_SECONDS")), 0.5);
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

// 64 MiB from the client to a relay that reads slowly: the client's writes wait on the window
// and the writer queue stays bounded; the relay gets every byte (it would fail on an overrun).
TEST_F(YamuxInterop, SlowRelayReaderStallsSender) {
  connect("interop-slow-writer", {"INTEROP_DELAY_US=100"});
  auto* impl = static_cast<SessionImpl*>(session.get());
  std::string sent;
  std::size_t maxQueued = 0;
  std::uint32_t maxWindow = 0;
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    auto* s = static_cast<StreamImpl*>(stream->get());
    Sha256 sha;
    std::vector<char> chunk(256 * 1024);
    for (std::size_t i = 0; i < (64u << 20) / chunk.size(); ++i) {
      for (std::size_t j = 0; j < chunk.size(); j += 64) chunk[j] = static_cast<char>(i + j);
      sha.add(chunk.data(), chunk.size());
      auto w = co_await (*stream)->write(asio::buffer(chunk));
      if (!w.ok()) break;
      maxQueued = std::max(maxQueued, impl->queuedFrames());
      maxWindow = std::max(maxWindow, s->sendWindow());
    }
    sent = sha.hex();
    co_await (*stream)->close();
    char b;
    (void)co_await (*stream)->read(asio::buffer(&b, 1));
  }, 120s);
  EXPECT_EQ(RelayProcess::field(lines, "RECV"), sent + " " + std::to_string(64u << 20));
  EXPECT_LE(maxQueued, 64u);
  EXPECT_LE(maxWindow, 262144u);
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

TEST_F(YamuxInterop, PingsBothWays) {
  Config config;
  config.keepAliveInterval = 100ms;
  connect("interop-ping", {"INTEROP_PINGS=3", "INTEROP_HOLD_MS=700"}, config);
  auto lines = run([&]() -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(RelayProcess::field(lines, "PINGS"), "ok");
  EXPECT_GE(static_cast<SessionImpl*>(session.get())->pingsAnswered(), 3u);
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

// Echo through lent bytes: every chunk the stream lends is written back as it is, and released
// only afterwards; the relay gets back exactly what it sent, in order. One LentBytes serves
// every batch, as in the forwarder. Small pieces land in the pooled small chunks, which go back
// to the pool and are filled again while the echo runs.
struct LentEchoCase {
  const char* bytes;
  const char* piece;  // largest write of the relay; "0" for one write of everything
};

void PrintTo(const LentEchoCase& c, std::ostream* os) { *os << c.bytes << " bytes in writes of up to " << c.piece; }

class YamuxLentEcho : public YamuxInterop, public ::testing::WithParamInterface<LentEchoCase> {};

TEST_P(YamuxLentEcho, LentChunksEchoEveryByte) {
  const LentEchoCase& c = GetParam();
  connect("interop-echo", {std::string("INTEROP_BYTES=") + c.bytes, std::string("INTEROP_PIECE=") + c.piece});
  const std::size_t expected = std::stoul(c.bytes);
  Sha256 sha;
  std::size_t total = 0;
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    LentBytes lent;
    for (;;) {
      auto n = co_await (*stream)->lend(lent, 40 * 1024);
      if (!n.ok()) {
        EXPECT_EQ(n.error().text(), "EOF");
        break;
      }
      EXPECT_EQ(*n, lent.size());
      EXPECT_LE(lent.size(), std::size_t{40 * 1024});  // whole chunks within the limit
      total += *n;
      for (const auto& b : lent.buffers()) {
        sha.add(b.data(), b.size());
        EXPECT_TRUE((co_await (*stream)->write(b)).ok());
      }
      lent.release();
    }
    co_await (*stream)->close();
  });
  EXPECT_EQ(total, expected);
  std::string sent = RelayProcess::field(lines, "SENT");
  EXPECT_EQ(sha.hex(), sent);
  EXPECT_EQ(RelayProcess::field(lines, "RECV"), sent + " " + c.bytes);
  EXPECT_EQ(unexpectedDiagnostics(capture), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Writes, YamuxLentEcho,
                         ::testing::Values(LentEchoCase{"3000000", "0"}, LentEchoCase{"300000", "300"}),
                         [](const auto& info) { return std::string(info.param.piece) == "0" ? "OneWrite" : "SmallPieces"; });

// Bytes lent out stay the reader's: the relay resets the stream and hangs up, stream and
// session are destroyed, and the lent bytes are still whole (ASan reports any access to freed
// memory, including the chunks going back to the pool of a session that is gone).
TEST_F(YamuxInterop, LentBytesOutliveStreamAndSession) {
  connect("interop-reset");
  std::vector<std::unique_ptr<LentBytes>> held;
  std::size_t total = 0;
  std::weak_ptr<Stream> weakStream;
  std::weak_ptr<Session> weakSession = session;
  auto lines = run([&]() -> asio::awaitable<void> {
    auto stream = co_await session->accept();
    if (!stream.ok()) co_return;
    weakStream = *stream;
    while (total < 1000) {
      held.push_back(std::make_unique<LentBytes>());
      auto n = co_await (*stream)->lend(*held.back(), 64 * 1024);
      if (!n.ok()) co_return;
      total += *n;
    }
    EXPECT_TRUE((co_await (*stream)->write(asio::buffer("R", 1))).ok());
    LentBytes after;
    auto r = co_await (*stream)->lend(after, 64 * 1024);
    EXPECT_TRUE(!r.ok() && r.error().text() == "connection reset");
    EXPECT_TRUE(after.empty());
  });
  session.reset();
  conn.reset();
  EXPECT_TRUE(weakStream.expired());
  EXPECT_TRUE(weakSession.expired());
  ASSERT_EQ(total, 1000u);
  Sha256 sha;
  for (const auto& lent : held)
    for (const auto& b : lent->buffers()) sha.add(b.data(), b.size());
  EXPECT_EQ(sha.hex(), RelayProcess::field(lines, "SENT"));
  held.clear();
}

}  // namespace
