#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "cmd/cli/platform.h"

extern char** environ;

namespace cli::platform {
namespace {

// An error "op path: reason" from errno, in the form users know from Go-style tools.
protocol::Error pathError(std::string_view op, const std::string& path, int err) {
  protocol::ErrorCode ec(err, boost::system::system_category());
  return protocol::Error(std::string(op) + " " + path + ": " + protocol::ioErrorText(ec), ec);
}

// The folder part of a path: "." for a bare file name, "/" for a file in the root.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of data to fd, retrying short and interrupted writes.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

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

  // Whatever the opener or the browser prints must not mix with our own output lines, which the
  // desktop program reads; and its own process group keeps a Ctrl-C meant for us from closing
  // the browser it starts.
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, program.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (failed) return;
  // Reap the opener when it ends, without making the caller wait for it.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// Takes group and other permissions away from a folder the user owns. A link in its place, or
// a folder of another user, is left as it is.
void tightenOwnFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

// Makes the folder and any missing parents 0700; existing ones are left as they are.
protocol::Result<void> makeMissingFolders(const std::string& path) {
  if (path.empty() || isFolder(path)) return {};
  std::string parent = folderOf(path);
  if (parent != path && parent != "." && parent != "/") {
    auto made = makeMissingFolders(parent);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (isFolder(path)) return {};  // made meanwhile by someone else
    return pathError("mkdir", path, err);
  }
  return {};
}

}  // namespace

protocol::Result<void> makePrivateFolders(const std::string& path) {
  // Only the folder itself is tightened: its parents (the home folder, say) are the user's own
  // business.
  if (!path.empty() && isFolder(path)) {
    tightenOwnFolder(path);
    return {};
  }
  return makeMissingFolders(path);
}

protocol::Result<void> checkOwnFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing there: the file operation fails on its own
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return {};
  return protocol::Error("folder " + path + " is owned by another user");
}

protocol::Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer does not wait; only a regular file is
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return protocol::Error("read " + path + ": not a regular file");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    if (content.size() > maxBytes) {
      ::close(fd);
      return protocol::Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

protocol::Result<void> replaceFilePrivately(const std::string& path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return pathError("open", path, errno);
  int err = writeAll(fd, content);
  const char* op = "write";
  if (!err && ::fsync(fd) != 0) err = errno;  // the content is on disk before the name moves to it
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    op = "rename";
  }
  if (err) {
    ::unlink(temp.c_str());
    return pathError(op, path, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

protocol::Result<bool> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  // unlink fails on a folder (EISDIR or EPERM by system); an empty one is removed like a file.
  if (::rmdir(path.c_str()) == 0) return true;
  int dirErr = errno;
  if (dirErr != ENOTDIR) err = dirErr;  // it is a folder, so the folder's error is the real one
  return pathError("remove", path, err);
}

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // On POSIX systems SO_REUSEADDR only lifts the TIME_WAIT restriction; two listeners on one
  // address are still refused.
  boost::system::error_code ignored;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ignored);
}

void ignoreUdpResets(boost::asio::ip::udp::socket&) {
  // An unconnected UDP socket on POSIX systems is never told of ICMP errors: nothing to do.
}

void initTls() {
  // OpenSSL initialises itself on first use, with the system's configuration file.
}

void loadOpenSslRoots(ssl_ctx_st* context) { SSL_CTX_set_default_verify_paths(context); }

bool systemTrustsChain(x509_st*, stack_st_X509*) { return false; }  // OpenSSL's store is the system's

bool systemDistrusts(x509_st*) { return false; }

}  // namespace cli::platform
