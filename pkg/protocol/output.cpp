#include "pkg/protocol/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace protocol {
namespace {

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe leaves nothing to report to
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeWhole(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeWhole(STDERR_FILENO, text); }

std::string timestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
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
