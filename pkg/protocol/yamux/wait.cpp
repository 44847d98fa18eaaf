#include "pkg/protocol/yamux/wait.h"

#include <algorithm>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

namespace protocol::yamux {

void WaitHolder::enlist(const asio::any_io_executor& executor) {
  if (registry_) return;
  asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context)).add(*this);
}

void WaitHolder::resumeLater(WakeHandler handler, bool value) { registry_->resume(std::move(handler), value); }

WaitRegistry::WaitRegistry(asio::execution_context& context) : service(context) {}

WaitRegistry::~WaitRegistry() {
  holders_.clear_and_dispose([](WaitHolder* holder) { holder->registry_ = nullptr; });
}

void WaitRegistry::resume(WakeHandler handler, bool value) {
  auto executor = handler.get_executor();
  auto* own = executor.target<asio::io_context::executor_type>();
  if (own && !io_) io_ = &own->context();
  // A coroutine on another executor than the io_context's own (a strand) is resumed through it.
  if (!own || &own->context() != io_) {
    asio::post(executor, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
    return;
  }
  ready_.push_back(Ready{std::move(handler), value});
  if (resumePosted_) return;
  resumePosted_ = true;
  asio::post(io_->get_executor(), [this]() { resumeReady(); });
}

void WaitRegistry::resumeReady() {
  resumePosted_ = false;
  // Should a coroutine throw, the rest still run, on a turn of their own.
  struct Rest {
    WaitRegistry& registry;
    ~Rest() {
      if (registry.ready_.empty() || registry.resumePosted_) return;
      registry.resumePosted_ = true;
      asio::post(registry.io_->get_executor(), [r = &registry]() { r->resumeReady(); });
    }
  } rest{*this};
  for (std::size_t n = ready_.size(); n > 0; --n) {
    Ready next = std::move(ready_.front());
    ready_.pop_front();
    std::move(next.handler)(next.value);
  }
}

void WaitRegistry::add(WaitHolder& holder) {
  holder.registry_ = this;
  holders_.push_front(holder);
}

WaitHolder* WaitRegistry::takeFirst() {
  if (holders_.empty()) return nullptr;
  WaitHolder& holder = holders_.front();
  holders_.pop_front();
  holder.registry_ = nullptr;
  return &holder;
}

void WaitRegistry::shutdown() {
  // A dropped handler's coroutine may end other holders or this one (Asio unwinds it through
  // the event loop, but nothing here relies on that): one holder at a time, the list read afresh.
  while (WaitHolder* holder = takeFirst()) holder->dropPending();
  std::deque<Ready> ready = std::move(ready_);
  ready_.clear();
}

asio::awaitable<bool> Waiter::wait(Clock::time_point deadline) {
  if (deadline != kNoDeadline) return waitWithDeadline(deadline);
  enlist(executor_);
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](WakeHandler handler) {
        if (std::exchange(woken_, false)) resumeLater(std::move(handler), true);
        else handler_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Waiter::waitWithDeadline(Clock::time_point deadline) {
  if (!woken_) {
    if (!timer_) timer_.emplace(executor_);
    timer_->expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::exchange(woken_, false);
}

void Waiter::wake() {
  if (handler_) {
    WakeHandler handler = std::move(*handler_);
    handler_.reset();
    resumeLater(std::move(handler), true);
    return;
  }
  woken_ = true;
  if (timer_) timer_->cancel();
}

void Waiter::dropPending() {
  std::optional<WakeHandler> handler = std::move(handler_);
  handler_.reset();
  // The handler goes last: its coroutine may own this waiter.
}

asio::awaitable<bool> WaitList::wait(const asio::any_io_executor& executor, Clock::time_point deadline) {
  if (deadline != kNoDeadline) return waitWithDeadline(executor, deadline);
  enlist(executor);
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](WakeHandler handler) { waiters_.push_back(Entry{std::move(handler), nullptr}); }, asio::use_awaitable);
}

asio::awaitable<bool> WaitList::waitWithDeadline(const asio::any_io_executor& executor, Clock::time_point deadline) {
  Waiter waiter(executor);
  waiters_.push_back(Entry{std::nullopt, &waiter});
  // Takes the waiter off the list when its wait ends for any reason (deadline, destruction).
  struct Registration {
    std::vector<Entry>& waiters;
    Waiter* waiter;
    ~Registration() {
      auto it = std::find_if(waiters.begin(), waiters.end(), [this](const Entry& e) { return e.timed == waiter; });
      if (it != waiters.end()) waiters.erase(it);
    }
  } registration{waiters_, &waiter};
  co_return co_await waiter.wait(deadline);
}

void WaitList::wake(Entry& entry) {
  if (entry.handler) resumeLater(std::move(*entry.handler), true);
  else entry.timed->wake();
}

void WaitList::notifyAll() {
  for (Entry& entry : waiters_) wake(entry);
  waiters_.clear();
}

void WaitList::notifyOne() {
  if (waiters_.empty()) return;
  Entry entry = std::move(waiters_.front());
  waiters_.erase(waiters_.begin());
  wake(entry);
}

void WaitList::dropPending() {
  std::vector<Entry> waiters = std::move(waiters_);
  waiters_.clear();
  // The handlers go last: their coroutines may own this list.
}

}  // namespace protocol::yamux
