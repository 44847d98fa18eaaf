// The session's wake-ups: waits with and without a deadline, the order a wait list keeps, and
// what becomes of coroutines still waiting when their event loop is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/protocol/yamux/wait.h"

namespace protocol::yamux {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed: shows that a coroutine's frame was destroyed.
struct Sentinel {
  bool* destroyed;
  ~Sentinel() { *destroyed = true; }
};

TEST(YamuxWait, WaiterWakesWithAndWithoutDeadline) {
  asio::io_context io;
  asio::any_io_executor ex = io.get_executor();
  Waiter waiter(ex);
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    waiter.wake();  // before the wait: not lost
    seen.push_back(co_await waiter.wait() ? "woken" : "late");
    seen.push_back(co_await waiter.wait(Clock::now() + 20ms) ? "woken" : "late");
    seen.push_back(co_await waiter.wait(Clock::now() + 10s) ? "woken" : "late");  // woken below
    seen.push_back(co_await waiter.wait() ? "woken" : "late");                     // woken below
  }, asio::detached);
  io.run_for(100ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "late"}));
  waiter.wake();
  io.run_for(50ms);
  waiter.wake();
  io.run_for(50ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "late", "woken", "woken"}));
}

// Waiters with and without a deadline share one list and are woken in the order they came.
TEST(YamuxWait, ListWakesOneAtATimeInOrder) {
  asio::io_context io;
  asio::any_io_executor ex = io.get_executor();
  WaitList list;
  std::vector<std::string> woken;
  auto waitOn = [&](std::string name, Clock::time_point deadline) -> asio::awaitable<void> {
    bool notified = co_await list.wait(ex, deadline);
    woken.push_back(name + (notified ? "" : " (deadline)"));
  };
  asio::co_spawn(io, waitOn("a", kNoDeadline), asio::detached);
  asio::co_spawn(io, waitOn("b", Clock::now() + 10s), asio::detached);
  asio::co_spawn(io, waitOn("c", kNoDeadline), asio::detached);
  asio::co_spawn(io, waitOn("d", Clock::now() + 30ms), asio::detached);
  io.run_for(10ms);
  list.notifyOne();
  io.run_for(10ms);
  list.notifyOne();
  list.notifyOne();
  io.run_for(100ms);  // d's deadline passes meanwhile
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b", "c", "d (deadline)"}));
  EXPECT_TRUE(list.empty());
}

// A coroutine that waits with nobody left to wake it is destroyed with its event loop, as one
// waiting on a timer would be: its frame's destructors run and nothing leaks (ASan checks).
TEST(YamuxWait, DestroyingTheLoopDestroysWaitingCoroutines) {
  bool inList = false, onWaiter = false, withDeadline = false;
  WaitList outlives;  // destroyed after the loop
  {
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Sentinel s{&inList};
      co_await outlives.wait(ex);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Sentinel s{&onWaiter};
      Waiter own(ex);
      co_await own.wait();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Sentinel s{&withDeadline};
      auto list = std::make_unique<WaitList>();
      co_await list->wait(ex, Clock::now() + 1h);
    }, asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(inList || onWaiter || withDeadline);
  }
  EXPECT_TRUE(inList);
  EXPECT_TRUE(onWaiter);
  EXPECT_TRUE(withDeadline);
  outlives.notifyAll();  // the list forgot its handler with the loop
  EXPECT_TRUE(outlives.empty());
}

}  // namespace
}  // namespace protocol::yamux
