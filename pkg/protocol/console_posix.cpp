#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "pkg/protocol/console.h"

namespace protocol::console {

void prepare() {
  // A reader that went away shows up as EPIPE on the write, not as a signal that ends us.
  std::signal(SIGPIPE, SIG_IGN);
}

void restore() {
  // prepare changes nothing that outlives the process.
}

bool writeAll(Stream stream, std::string_view text) {
  int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace protocol::console
