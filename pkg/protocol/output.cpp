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

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0))) return 0;
  if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90))) return 0;
  return length;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      appendHex(out, "\\x", c, 2);
      length = 1;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x", c, 2);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {  // U+0080 to U+009F
      appendHex(out, "\\u00", static_cast<unsigned char>(text[1]), 2);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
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

void exitProcess(int status) {
  flushOutput();
  console::restore();
  std::_Exit(status);
}

void fatal(std::string_view message) {
  logLine(message, LineKind::kept);
  exitProcess(1);
}

}  // namespace protocol
