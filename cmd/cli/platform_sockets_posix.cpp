#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
// After the public headers: reactor.hpp alone does not build.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include "cmd/cli/platform.h"

namespace cli::platform {

// Asio registers every socket with epoll edge-triggered. The watch keeps two operations of its own
// queued on the socket, from its first read until it is closed: one in the read queue, which the
// reactor runs for each readable edge, and one in the exception queue, which it runs for errors
// and hang-ups. They note the edge and, when someone waits, post a third operation that resumes
// the waiter; they never leave the queues, so a wait costs no system call (and an Asio read or
// error wait on the socket would queue behind them forever). Like a socket with no operation
// pending, a watched socket that nobody waits on is no work for the event loop: the queued
// operations are taken off its count of pending work, and a waiter is counted instead.
// The socket's reads decide when it is drained (drained()); until then a wait completes at once.
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "the socket watch is written for Asio's epoll reactor");

struct SocketWatch {
  using Reactor = boost::asio::detail::epoll_reactor;
  using Scheduler = boost::asio::detail::scheduler;
  using Operation = boost::asio::detail::scheduler_operation;
  // What co_await with redirect_error(use_awaitable, ec) hands an initiation.
  using Waiter = boost::asio::detail::redirect_error_handler<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>>;

  // One of the two operations queued on the socket.
  struct Signal : boost::asio::detail::reactor_op {
    Signal(SocketWatch* w, bool trouble) : reactor_op(protocol::ErrorCode(), &Signal::perform, &Signal::complete),
                                           watch(w), trouble(trouble) {}
    SocketWatch* watch;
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
    explicit Wake(SocketWatch* w) : Operation(&Wake::complete), watch(w) {}
    SocketWatch* watch;
    static void complete(void* context, Operation* op, const protocol::ErrorCode&, std::size_t) {
      auto* wake = static_cast<Wake*>(op);
      wake->watch->finished(context != nullptr, protocol::ErrorCode(), false);
    }
  };

  // A watch for the socket whose pointer to it is `slot`, run by the executor's event loop.
  SocketWatch(SocketWatch** slot, const boost::asio::any_io_executor& executor)
      : slot(slot),
        context(boost::asio::query(executor, boost::asio::execution::context)),
        scheduler(boost::asio::use_service<Scheduler>(context)) {}

  SocketWatch** slot;  // the socket's pointer to this watch; null once the socket is destroyed
  boost::asio::execution_context& context;
  Scheduler& scheduler;
  Signal edge{this, false};
  Signal trouble{this, true};
  Wake wake{this};
  int signalsQueued = 0;  // the watch is freed once no operation of it is left with the event loop
  bool queueing = false;  // the reactor tries an operation once as it is queued: not an edge
  bool wakePosted = false;
  bool readable = true;  // data, an end or an error may be waiting
  bool suspect = true;   // an error or hang-up may have come since the socket was last found empty
  std::optional<Waiter> waiter;

  // The watch of the socket whose pointer to it is `slot`, made on first use.
  static SocketWatch& of(SocketWatch*& slot, const boost::asio::any_io_executor& executor) {
    if (!slot) slot = new SocketWatch(&slot, executor);
    return *slot;
  }

  // Queues both operations on the socket, once, before its first read; it is registered for
  // reading already, so this makes no system call.
  void enqueueOnce(int fd, Reactor::per_descriptor_data& data) {
    if (signalsQueued > 0) return;
    auto& reactor = boost::asio::use_service<Reactor>(context);
    queueing = true;
    reactor.start_op(Reactor::read_op, fd, data, &edge, false, true);
    reactor.start_op(Reactor::except_op, fd, data, &trouble, false, true);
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

  // The socket's owner is being destroyed: the watch goes with it, or once its operations are back.
  void release() {
    if (signalsQueued > 0 || wakePosted) slot = nullptr;
    else delete this;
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

  // Completes the caller's co_await once the socket may be readable.
  boost::asio::awaitable<void> waitReadable(protocol::ErrorCode& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    return boost::asio::async_initiate<decltype(token), void(protocol::ErrorCode)>(
        [this](Waiter handler) {
          waiter.emplace(std::move(handler));
          scheduler.work_started();  // a pending wait keeps the loop running, as Asio's own do
          if (readable) postWake();
        },
        token);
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
    if (signalsQueued == 0 && !wakePosted && (!slot || !loopRunning)) {
      if (slot) *slot = nullptr;
      delete this;
    }
    // Resuming may destroy the socket or read from it again: nothing after this.
    if (loopRunning && resume) (*resume)(ec);
  }
};

namespace {

bool isEmpty(const protocol::ErrorCode& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// One recvmsg; `left` is what the kernel says is still unread (an end of stream counts).
std::size_t receiveStream(int fd, boost::asio::mutable_buffer buffer, std::size_t& left, protocol::ErrorCode& ec) {
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &message, MSG_DONTWAIT);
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

// Datagrams one receive takes at most.
constexpr std::size_t kMaxAtOnce = 16;

// One recvmmsg: the datagrams waiting, one per slot.
std::size_t receiveDatagrams(int fd, std::span<DatagramSlot> slots, protocol::ErrorCode& ec) {
  std::array<iovec, kMaxAtOnce> io;
  std::array<mmsghdr, kMaxAtOnce> messages{};
  std::size_t count = std::min(slots.size(), kMaxAtOnce);
  for (std::size_t i = 0; i < count; ++i) {
    io[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i].msg_hdr.msg_iov = &io[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = protocol::ErrorCode(errno, boost::asio::error::get_system_category());
    return 0;
  }
  ec.clear();
  for (int i = 0; i < n; ++i) slots[i].size = messages[i].msg_len;
  return static_cast<std::size_t>(n);
}

}  // namespace

// A stream read is trusted to have drained the socket when it found nothing, or when it came up
// short and the kernel (TCP_INQ) says nothing is left, not even an end of stream. A reset or a
// hang-up can come with the last bytes in one edge and leave the socket with no news after the
// read; a short read is trusted only when no such signal came since the socket was last found
// empty.
WatchedSocket::WatchedSocket(boost::asio::ip::tcp::socket&& socket) : boost::asio::ip::tcp::socket(std::move(socket)) {}

WatchedSocket::~WatchedSocket() {
  if (watch_) watch_->release();
}

std::size_t WatchedSocket::readAvailable(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  if (!is_open()) return read_some(buffer, ec);  // reports the closed socket as Asio does
  if (!watch_) startWatch();
  auto& impl = impl_.get_implementation();
  watch_->enqueueOnce(impl.socket_, impl.reactor_data_);
  std::size_t left = 0;
  std::size_t n = receiveStream(native_handle(), buffer, left, ec);
  bool empty = isEmpty(ec);
  if (empty) watch_->suspect = false;
  bool drained = empty || (!ec && n < buffer.size() && inqReported_ && left == 0 && !watch_->suspect);
  if (drained) watch_->readable = false;
  return n;
}

void WatchedSocket::startWatch() {
  SocketWatch::of(watch_, get_executor());
  int on = 1;
  inqReported_ = ::setsockopt(native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// Not a coroutine of its own: the wait is the one operation the caller's co_await suspends on.
boost::asio::awaitable<void> WatchedSocket::waitReadable(protocol::ErrorCode& ec) {
  if (!watch_) startWatch();
  return watch_->waitReadable(ec);
}

boost::asio::awaitable<std::size_t> WatchedSocket::readSome(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  for (;;) {
    co_await waitReadable(ec);
    if (ec) co_return 0;
    std::size_t n = readAvailable(buffer, ec);
    if (!isEmpty(ec)) co_return n;
  }
}

// A datagram socket is drained once a receive takes fewer datagrams than it had room for: every
// datagram that arrives after that is an edge of its own.
WatchedDatagramSocket::WatchedDatagramSocket(boost::asio::ip::udp::socket&& socket)
    : boost::asio::ip::udp::socket(std::move(socket)) {}

WatchedDatagramSocket::~WatchedDatagramSocket() {
  if (watch_) watch_->release();
}

std::size_t WatchedDatagramSocket::receiveAvailable(std::span<DatagramSlot> slots, protocol::ErrorCode& ec) {
  if (!is_open()) {
    ec = boost::asio::error::bad_descriptor;  // as Asio reports a closed socket
    return 0;
  }
  SocketWatch& watch = SocketWatch::of(watch_, get_executor());
  auto& impl = impl_.get_implementation();
  watch.enqueueOnce(impl.socket_, impl.reactor_data_);
  std::size_t n = receiveDatagrams(native_handle(), slots, ec);
  if (isEmpty(ec) || (!ec && n < std::min(slots.size(), kMaxAtOnce))) watch.readable = false;
  return n;
}

boost::asio::awaitable<void> WatchedDatagramSocket::waitReadable(protocol::ErrorCode& ec) {
  return SocketWatch::of(watch_, get_executor()).waitReadable(ec);
}

}  // namespace cli::platform
