#include "pkg/protocol/output.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "pkg/protocol/console.h"

namespace protocol {
namespace {

// The queue and its writer thread, started at the first line. Never destroyed: the thread may
// be blocked on a reader that went quiet when the process ends, and the end does not wait.
LineQueue& outputQueue() {
  static LineQueue* queue = [] {
    auto* q = new LineQueue(kOutputQueueLimit);
    std::thread([q] {
      for (;;) {
        LineQueue::Line line = q->take();
        // A closed pipe leaves nothing to report to, so the outcome of a write is not looked at.
        console::writeAll(line.stream, line.text);
        q->written();
      }
    }).detach();
    return q;
  }();
  return *queue;
}

}  // namespace

void writeStdout(std::string_view text, LineKind kind) {
  outputQueue().push(console::Stream::out, std::string(text), kind);
}

void writeStderr(std::string_view text, LineKind kind) {
  outputQueue().push(console::Stream::err, std::string(text), kind);
}

std::string timestampPrefix() {
  std::tm local = console::localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void logLine(std::string_view message, LineKind kind) {
  std::string line = timestampPrefix();
  line.append(message);
  line.push_back('\n');
  writeStderr(line, kind);
}

void flushOutput() { outputQueue().waitDrained(std::chrono::steady_clock::now() + kOutputFlushLimit); }

void fatal(std::string_view message) {
  logLine(message, LineKind::kept);
  flushOutput();
  std::_Exit(1);
}

}  // namespace protocol
