#include "pkg/protocol/output.h"

#include <cstdlib>
#include <ctime>

#include "pkg/protocol/console.h"

namespace protocol {

// A closed pipe leaves nothing to report to, so the outcome of a write is not looked at.
void writeStdout(std::string_view text) { console::writeAll(console::Stream::out, text); }
void writeStderr(std::string_view text) { console::writeAll(console::Stream::err, text); }

std::string timestampPrefix() {
  std::tm local = console::localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = timestampPrefix();
  line.append(message);
  line.push_back('\n');
  writeStderr(line);
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace protocol
