// Helpers for tests that run coroutines on an event loop of their own.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loop_test {

// Lets the event loop run other work for a while.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs the coroutine to its end; false when it had not ended after a few seconds.
inline bool runToEnd(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body) {
  bool ended = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await body();
    ended = true;
  }, boost::asio::detached);
  io.run_for(std::chrono::seconds(5));
  return ended;
}

}  // namespace loop_test
