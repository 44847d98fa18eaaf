#include "desktop/src/ui_queue_win32.h"

namespace vandrel::desktop {

void UiQueue::attach(HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  uiThread_ = GetCurrentThreadId();
  if (!tasks_.empty()) woken_ = PostMessageW(window_, message_, 0, 0) != 0;
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    window_ = nullptr;
    dropped.swap(tasks_);
  }
  space_.notify_all();
}

void UiQueue::push(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (GetCurrentThreadId() != uiThread_)
    space_.wait(lock, [this] { return closed_ || tasks_.size() < kMaxTasks; });
  if (closed_) return;
  tasks_.push_back(std::move(task));
  // One wake-up at a time; if posting fails the next task tries again.
  if (!woken_ && window_) woken_ = PostMessageW(window_, message_, 0, 0) != 0;
}

void UiQueue::drain() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    now.swap(tasks_);
    woken_ = false;
  }
  space_.notify_all();
  for (auto& task : now) {
    task();
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
}

}  // namespace vandrel::desktop
