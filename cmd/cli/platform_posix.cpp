#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
// After the public headers: reactor.hpp alone does not build.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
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

std::size_t receiveDatagrams(boost::asio::ip::udp::socket& socket, std::span<DatagramSlot> slots,
                             protocol::ErrorCode& ec) {
  constexpr std::size_t kMaxAtOnce = 16;
  std::array<iovec, kMaxAtOnce> io;
  std::array<mmsghdr, kMaxAtOnce> messages{};
  std::size_t count = std::min(slots.size(), kMaxAtOnce);
  for (std::size_t i = 0; i < count; ++i) {
    io[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i].msg_hdr.msg_iov = &io[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do n = ::recvmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = protocol::ErrorCode(errno, boost::asio::error::get_system_category());
    return 0;
  }
  ec.clear();
  for (int i = 0; i < n; ++i) slots[i].size = messages[i].msg_len;
  return static_cast<std::size_t>(n);
}

void initTls() {
  // OpenSSL initialises itself on first use, with the system's configuration file.
}

void loadOpenSslRoots(ssl_ctx_st* context) { SSL_CTX_set_default_verify_paths(context); }

bool systemTrustsChain(x509_st*, stack_st_X509*) { return false; }  // OpenSSL's store is the system's

bool systemDistrusts(x509_st*) { return false; }

// Asio registers every socket with epoll edge-triggered. The watch keeps two operations of its own
// queued on the socket, from its first read until it is closed: one in the read queue, which the
// reactor runs for each readable edge, and one in the exception queue, which it runs for errors
// and hang-ups. They note the edge and, when someone waits, post a third operation that resumes
// the waiter; they never leave the queues, so a wait costs no system call (and an Asio read or
// error wait on the socket would queue behind them forever). Like a socket with no operation
// pending, a watched socket that nobody waits on is no work for the event loop: the queued
// operations are taken off its count of pending work, and a waiter is counted instead.
// A read decides when the socket is drained: when it finds nothing, or when it came up short and
// the kernel (TCP_INQ) says nothing is left, not even an end of stream. A reset or a hang-up can
// come with the last bytes in one edge and leave the socket with no news after the read; a short
// read is trusted only when no such signal came since the socket was last found empty.
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "the socket watch is written for Asio's epoll reactor");

struct WatchedSocket::Watch {
  using Reactor = boost::asio::detail::epoll_reactor;
  using Scheduler = boost::asio::detail::scheduler;
  using Operation = boost::asio::detail::scheduler_operation;
  // What co_await with redirect_error(use_awaitable, ec) hands an initiation.
  using Waiter = boost::asio::detail::redirect_error_handler<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>>;

  // One of the two operations queued on the socket.
  struct Signal : boost::asio::detail::reactor_op {
    Signal(Watch* w, bool trouble) : reactor_op(protocol::ErrorCode(), &Signal::perform, &Signal::complete),
                                     watch(w), trouble(trouble) {}
    Watch* watch;
    bool trouble;  // the exception queue's: an error, a hang-up (or urgent data)
    bool uncounted = false;  // taken off the loop's count of pending work

    static status perform(reactor_op* op) {
      auto* signal = static_cast<Signal*>(op);
      signal->watch->noteEdge(signal->trouble);
      return not_done;  // stays queued for the next edge
    }
    // Runs when the socket is closed (operation_aborted) or, with no context, when the event
    // loop is destroyed.
    static void complete(void* context, Operation* op, const protocol::ErrorCode&, std::size_t) {
      auto* signal = static_cast<Signal*>(op);
      // The loop counts this operation as done once it returns: give back the count taken off.
      if (context && std::exchange(signal->uncounted, false)) signal->watch->scheduler.compensating_work_started();
      signal->watch->finished(context != nullptr, std::exchange(signal->ec_, protocol::ErrorCode()), true);
    }
  };

  // The operation that resumes the waiter on a turn of the event loop of its own.
  struct Wake : Operation {
    explicit Wake(Watch* w) : Operation(&Wake::complete), watch(w) {}
    Watch* watch;
    static void complete(void* context, Operation* op, const protocol::ErrorCode&, std::size_t) {
      auto* wake = static_cast<Wake*>(op);
      wake->watch->finished(context != nullptr, protocol::ErrorCode(), false);
    }
  };

  explicit Watch(WatchedSocket* socket)
      : owner(socket),
        scheduler(boost::asio::use_service<Scheduler>(context())) {
    int on = 1;
    inqReported = ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
  }

  WatchedSocket* owner;  // null once the socket is destroyed
  Scheduler& scheduler;
  Signal edge{this, false};
  Signal trouble{this, true};
  Wake wake{this};
  int signalsQueued = 0;  // the watch is freed once no operation of it is left with the event loop
  bool queueing = false;  // the reactor tries an operation once as it is queued: not an edge
  bool wakePosted = false;
  bool inqReported = false;
  bool readable = true;  // bytes, an end or an error may be waiting
  bool suspect = true;   // a reset or hang-up may have come since the socket was last found empty
  std::optional<Waiter> waiter;

  boost::asio::execution_context& context() {
    return boost::asio::query(owner->get_executor(), boost::asio::execution::context);
  }

  // Queues both operations on the socket; it is registered for reading already, so this makes
  // no system call.
  void enqueue() {
    auto& impl = owner->impl_.get_implementation();
    auto& reactor = boost::asio::use_service<Reactor>(context());
    queueing = true;
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, &edge, false, true);
    reactor.start_op(Reactor::except_op, impl.socket_, impl.reactor_data_, &trouble, false, true);
    queueing = false;
    signalsQueued = 2;
    // Inside a handler the loop's count includes that handler, so it cannot drop to zero here.
    if (scheduler.can_dispatch()) {
      for (Signal* signal : {&edge, &trouble}) {
        scheduler.work_finished();
        signal->uncounted = true;
      }
    }
    suspect = true;  // what came before the operations were queued went unseen
  }

  // Resumes the waiter on a later turn: the reactor may hold the socket's lock right now.
  void postWake() {
    if (wakePosted) return;
    wakePosted = true;
    scheduler.post_immediate_completion(&wake, false);
  }

  void noteEdge(bool isTrouble) {
    if (queueing) return;
    readable = true;
    suspect = suspect || isTrouble;
    if (waiter) postWake();
  }

  // An operation came back from the event loop: a wake, a signal ended by the socket's close
  // (ec operation_aborted), or any of them with the loop going away (loopRunning false).
  void finished(bool loopRunning, protocol::ErrorCode ec, bool isSignal) {
    if (isSignal) {
      --signalsQueued;
      readable = true;  // the next read reports what happened
    } else {
      wakePosted = false;
    }
    std::optional<Waiter> resume;
    if ((readable || !loopRunning) && waiter) {
      resume.emplace(std::move(*waiter));
      waiter.reset();
      if (loopRunning) scheduler.work_finished();  // counted while it waited; this handler still counts
    }
    if (signalsQueued == 0 && !wakePosted && (!owner || !loopRunning)) {
      if (owner) owner->watch_ = nullptr;
      delete this;
    }
    // Resuming may destroy the socket or read from it again: nothing after this.
    if (loopRunning && resume) (*resume)(ec);
  }

  // One recvmsg; `left` is what the kernel says is still unread (an end of stream counts).
  std::size_t receive(boost::asio::mutable_buffer buffer, std::size_t& left, protocol::ErrorCode& ec) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(owner->native_handle(), &message, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    left = 1;
    if (n < 0) {
      ec = protocol::ErrorCode(errno, boost::asio::error::get_system_category());
      return 0;
    }
    ec.clear();
    if (n == 0 && buffer.size() > 0) ec = boost::asio::error::eof;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      int inq;
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
      left = static_cast<std::size_t>(inq);
    }
    return static_cast<std::size_t>(n);
  }
};

WatchedSocket::WatchedSocket(boost::asio::ip::tcp::socket&& socket) : boost::asio::ip::tcp::socket(std::move(socket)) {}

WatchedSocket::~WatchedSocket() {
  if (!watch_) return;
  if (watch_->signalsQueued > 0 || watch_->wakePosted) watch_->owner = nullptr;  // freed when they come back
  else delete watch_;
}

std::size_t WatchedSocket::readAvailable(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  if (!is_open()) return read_some(buffer, ec);  // reports the closed socket as Asio does
  if (!watch_) watch_ = new Watch(this);
  if (watch_->signalsQueued == 0) watch_->enqueue();
  std::size_t left = 0;
  std::size_t n = watch_->receive(buffer, left, ec);
  bool empty = ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  if (empty) watch_->suspect = false;
  bool drained = empty || (!ec && n < buffer.size() && watch_->inqReported && left == 0 && !watch_->suspect);
  if (drained) watch_->readable = false;
  return n;
}

// Not a coroutine of its own: the wait is the one operation the caller's co_await suspends on.
boost::asio::awaitable<void> WatchedSocket::waitReadable(protocol::ErrorCode& ec) {
  if (!watch_) watch_ = new Watch(this);
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  return boost::asio::async_initiate<decltype(token), void(protocol::ErrorCode)>(
      [this](Watch::Waiter handler) {
        watch_->waiter.emplace(std::move(handler));
        watch_->scheduler.work_started();  // a pending wait keeps the loop running, as Asio's own do
        if (watch_->readable) watch_->postWake();
      },
      token);
}

boost::asio::awaitable<std::size_t> WatchedSocket::readSome(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  for (;;) {
    co_await waitReadable(ec);
    if (ec) co_return 0;
    std::size_t n = readAvailable(buffer, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return n;
  }
}

}  // namespace cli::platform
