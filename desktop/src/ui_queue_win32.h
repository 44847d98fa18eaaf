// Tasks for the UI thread from any thread. Many tasks share one wake-up message (a thread's
// message queue holds at most 10 000 posted messages, and a lost message would be a lost line or
// a lost end); a producer that gets too far ahead waits for the UI thread; once the window is
// gone nothing more is posted or run.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vandrel::desktop {

class UiQueue {
 public:
  // Tasks waiting before a producer on another thread has to wait.
  static constexpr std::size_t kMaxTasks = 4096;

  explicit UiQueue(UINT message) : message_(message) {}
  // Wake-ups go to this window from now on; called on the UI thread.
  void attach(HWND window);
  // Drops the waiting tasks, refuses new ones and lets waiting producers go; UI thread.
  void close();
  // Queues a task; on a thread other than the UI thread, waits while the queue is full.
  void push(std::function<void()> task);
  // Runs the tasks queued so far; UI thread, on the wake-up message.
  void drain();

 private:
  UINT message_;
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<std::function<void()>> tasks_;
  HWND window_ = nullptr;
  DWORD uiThread_ = 0;
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace vandrel::desktop
