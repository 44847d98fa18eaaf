// Wake-ups between the coroutines of one session. Everything runs on one thread, so no locks are
// involved. A wait without a deadline keeps the waiting coroutine's completion handler, and a
// wake-up posts it: no timer and no coroutine frame of its own, which matters on every request.
// A wait with a deadline sleeps on a timer that a wake-up cancels.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>

namespace boost::asio {
class io_context;
}

namespace protocol::yamux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What co_await hands the initiation of a wait: it owns the waiting coroutine.
using WakeHandler = asio::async_result<asio::use_awaitable_t<>, void(bool)>::handler_type;

class WaitRegistry;

// Something that keeps the handlers of waiting coroutines. A handler owns its coroutine, whose
// frame often owns the holder in turn; when the event loop is destroyed, the registry drops the
// handlers so that those coroutines are destroyed as Asio destroys the ones it holds.
class WaitHolder : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  WaitHolder(const WaitHolder&) = delete;
  WaitHolder& operator=(const WaitHolder&) = delete;

 protected:
  WaitHolder() = default;
  ~WaitHolder() = default;  // leaves the registry's list on its own
  // Registers the holder with the registry of executor's context, once, before it keeps a handler.
  void enlist(const asio::any_io_executor& executor);
  // Resumes a waiting coroutine with value on a later turn of its event loop.
  void resumeLater(WakeHandler handler, bool value);

 private:
  friend class WaitRegistry;
  // Destroys the handlers kept (the event loop is going away). May destroy the holder itself.
  virtual void dropPending() = 0;

  WaitRegistry* registry_ = nullptr;
};

// The holders of one execution context that have kept a handler (see WaitHolder), and the
// coroutines they have woken. Those are resumed together, by one operation posted to the event
// loop: a writer that finishes a batch wakes the sender of every frame in it at once, and a
// wake-up of its own for each would cost an allocation apiece.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context);
  ~WaitRegistry() override;

  void add(WaitHolder& holder);
  // Resumes handler with value on a later turn of the event loop.
  void resume(WakeHandler handler, bool value);

 private:
  struct Ready {
    WakeHandler handler;
    bool value;
  };
  void shutdown() override;
  // Resumes the coroutines woken before it was posted; those woken meanwhile wait for the next.
  void resumeReady();

  // Takes the first holder off the list, or returns null.
  WaitHolder* takeFirst();

  boost::intrusive::list<WaitHolder, boost::intrusive::constant_time_size<false>> holders_;
  asio::io_context* io_ = nullptr;  // the context, once a coroutine on its own executor waited
  std::deque<Ready> ready_;
  bool resumePosted_ = false;
};

// One coroutine's wake-up: wait() returns when wake() is called or the deadline passes.
class Waiter : private WaitHolder {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : executor_(executor) {}

  // Waits for wake() or the deadline; true when woken. A wake() that came first is not lost.
  asio::awaitable<bool> wait(Clock::time_point deadline = kNoDeadline);
  // Wakes the waiting coroutine (or the next wait()).
  void wake();

 private:
  asio::awaitable<bool> waitWithDeadline(Clock::time_point deadline);
  void dropPending() override;

  asio::any_io_executor executor_;
  std::optional<WakeHandler> handler_;       // a wait without deadline, pending
  std::optional<asio::steady_timer> timer_;  // made for the first wait with a deadline
  bool woken_ = false;
};

// Coroutines waiting for the same condition; they recheck it after every wake-up.
class WaitList : private WaitHolder {
 public:
  WaitList() = default;

  // Waits until notified or until the deadline; true when notified.
  asio::awaitable<bool> wait(const asio::any_io_executor& executor, Clock::time_point deadline = kNoDeadline);
  // Wakes every waiter. A wake-up only schedules the waiter, which runs later, so the list can
  // be walked in place and emptied without giving up its memory (the next wait would allocate).
  void notifyAll();
  // Wakes the longest-waiting waiter, if any.
  void notifyOne();
  bool empty() const { return waiters_.empty(); }

 private:
  // A waiter: a kept handler, or a waiter with a deadline (sleeping on its timer).
  struct Entry {
    std::optional<WakeHandler> handler;
    Waiter* timed = nullptr;

    Entry(std::optional<WakeHandler> h, Waiter* t) : handler(std::move(h)), timed(t) {}
    Entry(Entry&&) = default;
    // The handler can be moved but not assigned; the list's erase needs assignment.
    Entry& operator=(Entry&& other) {
      handler.reset();
      if (other.handler) handler.emplace(std::move(*other.handler));
      timed = other.timed;
      return *this;
    }
  };
  asio::awaitable<bool> waitWithDeadline(const asio::any_io_executor& executor, Clock::time_point deadline);
  void wake(Entry& entry);
  void dropPending() override;

  std::vector<Entry> waiters_;
};

}  // namespace protocol::yamux
