#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/platform.h"
#include "tests/unit/event_loop_test_util.h"

namespace cli {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using platform::DatagramSlot;
using platform::WatchedDatagramSocket;
using protocol::ErrorCode;
using loop_test::pause;
using loop_test::runToEnd;
using namespace std::chrono_literals;

// A plain sender and the socket under test, both on loopback.
struct Pair {
  asio::io_context io;
  udp::socket sender{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<WatchedDatagramSocket> watched;
  udp::endpoint target;

  Pair() {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.non_blocking(true);
    target = socket.local_endpoint();
    watched = std::make_unique<WatchedDatagramSocket>(std::move(socket));
  }

  void send(const std::string& datagram) { sender.send_to(asio::buffer(datagram), target); }
};

// Slots of a few bytes each, fewer than some tests send at once.
struct Slots {
  std::array<std::array<char, 64>, 4> area;
  std::array<DatagramSlot, 4> slots;
  Slots() {
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = asio::buffer(area[i]);
  }
};

// Waits and receives until the socket gives datagrams or an error other than would_block.
asio::awaitable<std::vector<std::string>> receiveNext(WatchedDatagramSocket& socket, ErrorCode& ec) {
  Slots s;
  for (;;) {
    co_await socket.waitReadable(ec);
    if (ec) co_return std::vector<std::string>{};
    std::size_t n = socket.receiveAvailable(s.slots, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < n; ++i) got.emplace_back(static_cast<const char*>(s.slots[i].buffer.data()), s.slots[i].size);
    co_return got;
  }
}

// Every datagram arrives, in order, whether it came while nobody waited, in a burst larger than
// one receive takes (a full receive must not be taken for a drained socket), or alone after the
// socket was found empty.
TEST(WatchedDatagramSocket, EveryDatagramEndsAWaitOrIsTakenWithOthers) {
  Pair pair;
  std::vector<std::string> got, sent;
  ErrorCode ec;
  auto sendNumbered = [&](int count) {
    for (int i = 0; i < count; ++i) {
      sent.push_back("d" + std::to_string(sent.size()));
      pair.send(sent.back());
    }
  };
  auto receiveUntil = [&](std::size_t count) -> asio::awaitable<void> {
    while (!ec && got.size() < count)
      for (auto& d : co_await receiveNext(*pair.watched, ec)) got.push_back(d);
  };
  bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
    sendNumbered(1);
    co_await receiveUntil(1);
    sendNumbered(1);
    co_await pause(100ms);  // the loop sees it arrive with no wait pending
    co_await receiveUntil(2);
    sendNumbered(11);  // two full receives and a short one
    co_await receiveUntil(13);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      co_await pause(50ms);  // the receiver waits on an empty socket by now
      sendNumbered(1);
    }, asio::detached);
    co_await receiveUntil(14);
  });
  ASSERT_TRUE(ended) << "a wait never ended; got " << got.size() << " of " << sent.size();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, sent);
}

// Closing the socket ends a pending wait; a socket destroyed with its watch queued, and a wait
// pending when the loop goes away, free everything once (the sanitizer build checks); and the
// socket is work for the loop only while someone waits on it.
TEST(WatchedDatagramSocket, CloseTeardownAndPendingWork) {
  {
    Pair pair;
    ErrorCode ec;
    bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
      pair.send("x");
      co_await receiveNext(*pair.watched, ec);
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
        co_await pause(50ms);
        pair.watched->close();
      }, asio::detached);
      co_await receiveNext(*pair.watched, ec);
    });
    ASSERT_TRUE(ended) << "closing the socket did not end the wait";
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  }
  {
    Pair pair;
    ErrorCode ec;
    bool ended = runToEnd(pair.io, [&]() -> asio::awaitable<void> {
      pair.send("x");
      co_await receiveNext(*pair.watched, ec);
      pair.watched.reset();  // watch queued, nobody waits
      pair.send("more");
      co_await pause(50ms);
    });
    EXPECT_TRUE(ended);
  }
  {
    Pair pair;
    bool resumed = false;
    asio::co_spawn(pair.io, [&, socket = std::move(pair.watched)]() -> asio::awaitable<void> {
      ErrorCode ec;
      pair.send("x");
      co_await receiveNext(*socket, ec);
      co_await receiveNext(*socket, ec);  // waits: nothing more comes
      resumed = true;
    }, asio::detached);
    auto start = std::chrono::steady_clock::now();
    pair.io.run_for(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "run() ended with a receive waiting";
    EXPECT_FALSE(resumed);
  }
  {
    Pair pair;
    ErrorCode ec;
    pair.send("x");
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> { co_await receiveNext(*pair.watched, ec); }, asio::detached);
    auto start = std::chrono::steady_clock::now();
    pair.io.run_for(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "run() went on after the receive, socket still open";
  }
}

}  // namespace
}  // namespace cli
