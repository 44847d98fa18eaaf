// Wake-ups between the coroutines of one session. Everything runs on one thread, so a waiter is
// just a timer that a notifier cancels; no locks are involved.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace protocol::yamux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// One coroutine's wake-up: wait() returns when wake() is called or the deadline passes.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : timer_(executor) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits for wake() or the deadline; true when woken. A wake() that came first is not lost.
  asio::awaitable<bool> wait(Clock::time_point deadline = kNoDeadline) {
    if (!woken_) {
      timer_.expires_at(deadline);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    bool woken = woken_;
    woken_ = false;
    co_return woken;
  }

  // Wakes the waiting coroutine (or the next wait()).
  void wake() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

// Coroutines waiting for the same condition; they recheck it after every wake-up.
class WaitList {
 public:
  // Waits until notified or until the deadline; true when notified.
  asio::awaitable<bool> wait(const asio::any_io_executor& executor, Clock::time_point deadline = kNoDeadline) {
    Waiter waiter(executor);
    waiters_.push_back(&waiter);
    Registration registration{*this, &waiter};
    co_return co_await waiter.wait(deadline);
  }

  // Wakes every waiter. A wake-up only schedules the waiter, which runs later, so the list can
  // be walked in place and emptied without giving up its memory (the next wait would allocate).
  void notifyAll() {
    for (Waiter* w : waiters_) w->wake();
    waiters_.clear();
  }

  // Wakes the longest-waiting waiter, if any.
  void notifyOne() {
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.erase(waiters_.begin());
    w->wake();
  }

  bool empty() const { return waiters_.empty(); }

 private:
  // Takes a waiter off the list when its wait ends for any reason (deadline, destruction).
  struct Registration {
    WaitList& list;
    Waiter* waiter;
    ~Registration() {
      auto it = std::find(list.waiters_.begin(), list.waiters_.end(), waiter);
      if (it != list.waiters_.end()) list.waiters_.erase(it);
    }
  };

  std::vector<Waiter*> waiters_;
};

}  // namespace protocol::yamux
