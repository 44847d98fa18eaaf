#include <cstdlib>
#include <thread>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/cli/platform.h"

extern char** environ;

namespace cli::platform {

std::optional<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

char pathSeparator() { return '/'; }

void openBrowser(const std::string& url) {
  // VANDREL_BROWSER names another opener (tests use a recording one); it gets the URL as its
  // only argument, never through a shell.
  const char* opener = std::getenv("VANDREL_BROWSER");
  std::string program = (opener && *opener) ? opener : "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reap the opener when it ends, without making the caller wait for it.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void ignoreUdpResets(boost::asio::ip::udp::socket&) {
  // An unconnected UDP socket on POSIX systems is never told of ICMP errors: nothing to do.
}

}  // namespace cli::platform
