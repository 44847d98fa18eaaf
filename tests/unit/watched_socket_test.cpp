#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/cli/platform.h"
#include "tests/unit/event_loop_test_util.h"

namespace cli {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::WatchedSocket;
using protocol::ErrorCode;
using loop_test::pause;
using loop_test::runToEnd;
using namespace std::chrono_literals;

// A connected loopback pair: `peer` is a plain blocking socket, `watched` the socket under test.
struct Pair {
  asio::io_context io;
  tcp::socket peer{io};
  std::unique_ptr<WatchedSocket> watched;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    client.non_blocking(true);
    watched = std::make_unique<WatchedSocket>(std::move(client));
  }

  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
};

// Waits and reads until the socket gives something other than would_block.
asio::awaitable<std::string> readNext(WatchedSocket& socket, ErrorCode& ec) {
  char buffer[4096];
  for (;;) {
    co_await socket.waitReadable(ec);
    if (ec) co_return std::string();
    std::size_t n = socket.readAvailable(asio::buffer(buffer), ec);
    if (ec != asio::error::would_block) co_return std::string(buffer, n);
  }
}

// Bytes that come after a short read, while the loop is busy elsewhere and nobody waits, still
// end the next wait: the event loop handles their arrival before the wait starts.
TEST(WatchedSocket, BytesThatArriveWhileNobodyWaitsEndTheNextWait) {
  Pair pair;
  std::string first, second;
  ErrorCode ec;
  bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
    pair.send("first");
    first = co_await readNext(*pair.watched, ec);
    pair.send("second");
    co_await pause(100ms);  // the loop sees the new bytes now, with no wait pending
    second = co_await readNext(*pair.watched, ec);
  });
  ASSERT_TRUE(ended) << "the wait after the busy spell never ended";
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
}

// Whatever ends a pending wait reaches the waiter, also when the last bytes and the end of the
// stream or a reset come together: the read that takes the bytes leaves the end unreported.
TEST(WatchedSocket, WaitEndsForBytesEndOfStreamResetAndClose) {
  auto reset = [](Pair& p) {
    p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();
  };
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;  // done while the reader waits on a drained socket
    std::string bytes;               // what the reader gets before the error
    ErrorCode error;                 // how its reads end; none: they stop once the bytes are in
  };
  const Case cases[] = {
      {"bytes", [](Pair& p) { p.send("late"); }, "late", {}},
      {"end", [](Pair& p) { p.peer.shutdown(tcp::socket::shutdown_send); }, "", asio::error::eof},
      {"bytes and end", [](Pair& p) {
         p.send("last");
         p.peer.shutdown(tcp::socket::shutdown_send);
       }, "last", asio::error::eof},
      {"reset", reset, "", asio::error::connection_reset},
      {"bytes and reset", [&](Pair& p) {
         p.send("last");
         reset(p);
       }, "last", asio::error::connection_reset},
      {"closed here", [](Pair& p) { p.watched->close(); }, "", asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ErrorCode ec;
    std::string got;
    bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
      pair.send("x");
      EXPECT_EQ(co_await readNext(*pair.watched, ec), "x");
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
        co_await pause(50ms);  // the reader has found the socket empty and waits by now
        c.act(pair);
      }, asio::detached);
      while (!ec && !(c.error == ErrorCode() && got == c.bytes)) got += co_await readNext(*pair.watched, ec);
    });
    ASSERT_TRUE(ended) << "the reader never saw the end; it got \"" << got << "\"";
    EXPECT_EQ(ec, c.error) << ec.message();
    EXPECT_EQ(got, c.bytes);
  }
}

// A wait still pending when the event loop is destroyed, and a socket destroyed while its
// watch is queued, free everything once and touch nothing freed (the sanitizer build checks).
TEST(WatchedSocket, TeardownWithAWatchQueued) {
  {
    Pair pair;
    bool resumed = false;
    asio::co_spawn(pair.io, [&, socket = std::move(pair.watched)]() -> asio::awaitable<void> {
      ErrorCode ec;
      pair.send("x");
      co_await readNext(*socket, ec);
      co_await readNext(*socket, ec);  // waits: nothing more comes
      resumed = true;
    }, asio::detached);
    pair.io.run_for(200ms);
    EXPECT_FALSE(resumed);
  }
  {
    Pair pair;
    ErrorCode ec;
    bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
      pair.send("x");
      co_await readNext(*pair.watched, ec);
      pair.watched.reset();  // watch queued, nobody waits
      pair.send("more");
      co_await pause(50ms);
    });
    EXPECT_TRUE(ended);
  }
}

// Like any socket, a watched one is work for the event loop only while someone waits on it: run()
// ends once the reader is done with the socket still open, and goes on while a read waits.
TEST(WatchedSocket, IsPendingWorkOnlyWhileSomeoneWaits) {
  Pair pair;
  ErrorCode ec;
  std::string got;
  auto readOnce = [&]() -> asio::awaitable<void> { got = co_await readNext(*pair.watched, ec); };
  pair.send("x");
  asio::co_spawn(pair.io, readOnce, asio::detached);
  auto start = std::chrono::steady_clock::now();
  pair.io.run_for(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "run() went on after the read";
  EXPECT_EQ(got, "x");

  pair.io.restart();
  got.clear();
  asio::co_spawn(pair.io, readOnce, asio::detached);
  start = std::chrono::steady_clock::now();
  pair.io.run_for(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "run() ended with a read waiting";
  EXPECT_EQ(got, "");
  pair.send("y");
  pair.io.run_for(5s);
  EXPECT_EQ(got, "y");
  EXPECT_FALSE(ec) << ec.message();
}

// A peer that writes pieces of every size with pauses between some of them: every byte arrives,
// in order, through the read-and-wait loop the forwarder runs.
TEST(WatchedSocket, EveryByteOfAnUnevenStreamArrives) {
  Pair pair;
  std::string sent;
  std::mt19937 random(7);
  for (std::size_t i = 0; sent.size() < (1u << 20); ++i) sent += static_cast<char>(random());
  std::thread writer([&] {
    std::mt19937 pace(11);
    for (std::size_t at = 0; at < sent.size();) {
      std::size_t piece = std::min<std::size_t>(sent.size() - at, 1 + pace() % 20000);
      asio::write(pair.peer, asio::buffer(sent.data() + at, piece));
      at += piece;
      if (pace() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pace() % 2000));
    }
    pair.peer.shutdown(tcp::socket::shutdown_send);
  });
  std::string received;
  ErrorCode ec;
  bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      std::string piece = co_await readNext(*pair.watched, ec);
      received += piece;
      if (ec) co_return;
    }
  });
  writer.join();
  ASSERT_TRUE(ended) << "received " << received.size() << " of " << sent.size() << " bytes";
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

}  // namespace
}  // namespace cli
