// The window's UI queue (desktop/src/ui_queue_win32.cpp) between reader threads and a window that
// goes away, as the side programs' readers use it: no wake-up is ever posted to a window that is
// gone, not even by a reader that was posting while the window was destroyed; no task runs once
// the queue is closed; readers waiting for room are let go, and readers that go on after the
// window and its loop are gone neither wait nor post. The queue's PostMessageW is watched
// (post_probe.h).
//
//   ui_queue_test     runs the checks; prints "ok" and ends with 0, else what failed and 1
#include "desktop/src/ui_queue_win32.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#undef PostMessageW  // this file posts for real

using vandrel::desktop::UiQueue;

namespace {

constexpr UINT kTask = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"UiQueueTest";

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

// What the watched PostMessageW saw.
struct Watch {
  DWORD uiThread = 0;
  std::atomic<int> postsToGoneWindows{0};
  // When set, the next post from another thread is held until `destroyed` is signalled (or 2 s
  // went by), after telling `posting` that it has begun.
  std::atomic<bool> holdNextPost{false};
  HANDLE posting = nullptr;
  HANDLE destroyed = nullptr;
} watch;

// The state a test window's procedure works on.
struct Ui {
  UiQueue* queue;
  std::atomic<bool>* closed;
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* ui = reinterpret_cast<Ui*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (ui && message == kTask) {
    ui->queue->drain();
    return 0;
  }
  if (ui && message == WM_DESTROY) {  // as the window program closes its queue
    ui->queue->close();
    *ui->closed = true;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND makeWindow(Ui& ui) {
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ui));
  return window;
}

// Runs the messages waiting on this thread, for at most ms milliseconds.
void pumpFor(DWORD ms) {
  DWORD start = GetTickCount();
  MSG message;
  while (GetTickCount() - start < ms) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(1);
  }
}

// A reader posts its wake-up just as the UI thread destroys the window: the post has to land
// before the window is gone or not be made.
void aPostDuringTheWindowsDestruction() {
  UiQueue queue(kTask);
  std::atomic<bool> closed{false};
  Ui ui{&queue, &closed};
  HWND window = makeWindow(ui);
  check(window != nullptr, "no window: " + std::to_string(GetLastError()));
  if (!window) return;
  queue.attach(window);
  watch.postsToGoneWindows = 0;
  watch.posting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watch.destroyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watch.holdNextPost = true;
  std::atomic<int> ran{0};
  std::thread reader([&] { queue.push([&] { ++ran; }); });
  check(WaitForSingleObject(watch.posting, 10000) == WAIT_OBJECT_0, "the reader never posted");
  DestroyWindow(window);
  SetEvent(watch.destroyed);
  reader.join();
  pumpFor(100);
  check(watch.postsToGoneWindows == 0, "a reader posted to the window after it was destroyed");
  check(ran == 0, "a task ran after the queue was closed");
  CloseHandle(watch.posting);
  CloseHandle(watch.destroyed);
}

// Readers flood the queue until it is full and they wait, the window goes, and they go on
// pushing after the UI thread's loop has ended.
void readersThatOutliveTheWindow() {
  UiQueue queue(kTask);
  std::atomic<bool> closed{false};
  Ui ui{&queue, &closed};
  HWND window = makeWindow(ui);
  if (!window) return;
  queue.attach(window);
  watch.postsToGoneWindows = 0;
  std::atomic<long> ran{0}, ranAfterClose{0}, pushesAfterClose{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        bool after = closed;
        queue.push([&] {
          ++ran;
          if (closed) ++ranAfterClose;
        });
        if (after) ++pushesAfterClose;
      }
    });
  MSG message;
  while (ran < 20000 && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  Sleep(200);  // the UI thread is busy: the queue fills up and the readers wait for room
  DestroyWindow(window);
  pumpFor(100);
  // The loop has ended; the readers go on.
  for (DWORD start = GetTickCount(); pushesAfterClose < 10000 && GetTickCount() - start < 30000;) Sleep(10);
  stop = true;
  for (auto& reader : readers) reader.join();
  check(pushesAfterClose >= 10000, "readers were held up after the queue was closed");
  check(ranAfterClose == 0, std::to_string(ranAfterClose) + " tasks ran after the queue was closed");
  check(watch.postsToGoneWindows == 0, "a reader posted to the window after it was destroyed");
}

}  // namespace

BOOL probedPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (GetCurrentThreadId() != watch.uiThread && watch.holdNextPost.exchange(false)) {
    SetEvent(watch.posting);
    WaitForSingleObject(watch.destroyed, 2000);
  }
  if (!IsWindow(window)) ++watch.postsToGoneWindows;
  return PostMessageW(window, message, wparam, lparam);
}

int main() {
  watch.uiThread = GetCurrentThreadId();
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);
  aPostDuringTheWindowsDestruction();
  readersThatOutliveTheWindow();
  if (failures) return 1;
  std::printf("ok\n");
  return 0;
}
