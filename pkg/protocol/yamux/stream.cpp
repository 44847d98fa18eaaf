#include "pkg/protocol/yamux/stream.h"

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "pkg/protocol/output.h"
#include "pkg/protocol/yamux/session.h"

namespace protocol::yamux {
namespace {

Error endOfStream() { return ioError(asio::error::eof); }
Error connectionReset() { return Error(std::string(kErrConnectionReset), asio::error::connection_reset); }

// The window a stream no one reads gets with our FIN: more than a relay sends on a stream in
// practice, so it never waits for an update from us once our side is closed. Any frame we send
// after our FIN may cross the relay's own close and reach a stream it has already forgotten,
// which it reports as an anomaly; a reset could also make it drop what it has not read yet.
constexpr std::uint32_t kDiscardWindow = std::uint32_t{1} << 31;

// Holds a stream's write turn for the length of one write call.
struct WriteTurn {
  bool& writing;
  WaitList& turn;
  // Runs on every co_return of write() and also when its suspended frame is destroyed, so the turn
  // is not left taken.
  ~WriteTurn() {
    writing = false;
    turn.notifyOne();
  }
};

}  // namespace

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id)
    : session_(std::move(session)), id_(id) {}

StreamImpl::~StreamImpl() { recvBuffer_.clear(session_->chunkPool()); }

asio::awaitable<Result<std::size_t>> StreamImpl::read(asio::mutable_buffer buffer) {
  // Keeps the stream alive while this coroutine is suspended, even if the session drops it from
  // its table.
  auto self = shared_from_this();
  std::optional<Result<bool>> ready;
  while (!(ready = readableNow(buffer.size() == 0))) co_await readable_.wait(session_->executor());
  if (!*ready) co_return ready->error();
  if (!**ready) co_return std::size_t{0};
  std::size_t n = recvBuffer_.consume({static_cast<std::uint8_t*>(buffer.data()), buffer.size()}, session_->chunkPool());
  if (windowUpdateDue()) co_await afterRead();
  co_return n;
}

asio::awaitable<Result<std::size_t>> StreamImpl::lend(LentBytes& out, std::size_t limit,
                                                      std::atomic<std::uint64_t>* received) {
  auto self = shared_from_this();
  std::optional<Result<bool>> ready;
  while (!(ready = readableNow(false))) co_await readable_.wait(session_->executor());
  if (!*ready) co_return ready->error();
  std::size_t n = recvBuffer_.lend(out, limit, session_->sharedChunkPool());
  if (received) received->fetch_add(n, std::memory_order_relaxed);
  if (windowUpdateDue()) co_await afterRead();
  co_return n;
}

// The order of the tests matters: a deferred failure is reported once and cleared, a reset hides
// bytes still buffered, and an end of stream shows only after the buffer is drained.
std::optional<Result<bool>> StreamImpl::readableNow(bool zeroLength) {
  if (pendingReadError_) {
    Error err = std::move(*pendingReadError_);
    pendingReadError_.reset();
    return err;
  }
  if (state_ == StreamState::kReset) return connectionReset();
  if (discarding_) return endOfStream();
  if (!recvBuffer_.empty()) return true;
  if (state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed) return endOfStream();
  if (zeroLength) return false;
  return std::nullopt;
}

asio::awaitable<void> StreamImpl::afterRead() {
  auto updated = co_await sendWindowUpdate();
  // A session shutdown is not kept, so the next read reports whatever readableNow() finds in the
  // stream itself.
  if (!updated && !isYamuxError(updated.error(), kErrSessionShutdown)) {
    // The bytes are the caller's already; the failure comes with the next read.
    pendingReadError_ = updated.error();
  }
}

asio::awaitable<Result<std::size_t>> StreamImpl::write(asio::const_buffer data, std::atomic<std::uint64_t>* sent) {
  auto self = shared_from_this();
  std::size_t total = 0;
  while (writing_) co_await writeTurn_.wait(session_->executor());
  // No suspension lies between the loop's last test and this line, so two writers cannot both take
  // the turn.
  writing_ = true;
  WriteTurn turn{writing_, writeTurn_};
  auto bytes = static_cast<const std::uint8_t*>(data.data());
  while (total < data.size()) {
    // One data frame as large as the send window allows, once there is window.
    while (sendable() && sendWindow_ == 0) co_await writable_.wait(session_->executor());
    // close() and a reset also wake this wait. The error replaces total, so after a partial write
    // only the sent counter, when given, tells how much went out.
    if (!sendable()) co_return sendRefusal();
    // With a window of 100 and 250 bytes to send, the first frame carries 100 and the rest waits
    // for incrSendWindow().
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(sendWindow_, data.size() - total));
    Header header{kProtoVersion, kTypeData, takeSendFlags(), id_, n};
    auto frame = co_await session_->sendAndWait(header, {bytes + total, n});
    if (!frame) co_return frame.error();
    // Other writes cannot spend window during the wait because this one holds the turn;
    // incrSendWindow() can only have added to it, which the subtraction preserves.
    sendWindow_ -= n;
    total += n;
    if (sent) sent->fetch_add(n, std::memory_order_relaxed);
  }
  co_return total;
}

asio::awaitable<std::size_t> StreamImpl::waitSendWindow() {
  auto self = shared_from_this();
  while (sendable() && sendWindow_ == 0) co_await writable_.wait(session_->executor());
  // While the connection is backed up, frames wait in the queue; senders wait here instead,
  // before they take a buffer, so many streams do not each hold one meanwhile.
  co_await session_->waitQueueRoom();
  co_return sendable() ? sendWindow_ : 0;
}

asio::awaitable<Result<std::size_t>> StreamImpl::writeFrames(std::span<std::uint8_t> block, std::size_t stride,
                                                             std::atomic<std::uint64_t>* sent) {
  auto self = shared_from_this();
  while (writing_) co_await writeTurn_.wait(session_->executor());
  writing_ = true;
  WriteTurn turn{writing_, writeTurn_};
  if (!sendable()) co_return sendRefusal();
  std::size_t total = 0;
  for (std::size_t at = 0; at < block.size(); at += stride) {
    auto n = static_cast<std::uint32_t>(std::min(stride, block.size() - at) - kHeaderSize);
    encodeHeader(Header{kProtoVersion, kTypeData, takeSendFlags(), id_, n}, block.data() + at);
    total += n;
  }
  if (total > sendWindow_) co_return Error("data frames beyond the send window");
  auto written = co_await session_->sendFramesAndWait(block);
  if (!written) co_return written.error();
  sendWindow_ -= static_cast<std::uint32_t>(total);
  if (sent) sent->fetch_add(total, std::memory_order_relaxed);
  co_return total;
}

bool StreamImpl::relayFinished() const {
  return state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed || state_ == StreamState::kReset;
}

// kRemoteClose is absent on purpose: the relay's FIN ends only its own direction, and writes go
// on.
bool StreamImpl::sendable() const {
  return state_ != StreamState::kLocalClose && state_ != StreamState::kClosed && state_ != StreamState::kReset;
}

Error StreamImpl::sendRefusal() const {
  return state_ == StreamState::kReset ? connectionReset() : yamuxError(kErrStreamClosed);
}

asio::awaitable<void> StreamImpl::close() {
  auto self = shared_from_this();
  bool leaveTable = false;
  switch (state_) {
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      state_ = StreamState::kLocalClose;
      asio::co_spawn(session_->executor(), [self]() { return self->runCloseTimer(); }, asio::detached);
      break;
    case StreamState::kRemoteClose:
      state_ = StreamState::kClosed;
      leaveTable = true;
      break;
    default:
      co_return;
  }
  // A stream no one reads takes, with the FIN, all the window the relay will need.
  std::uint32_t grant = discarding_ && !relayFinished() && recvWindow_ < kDiscardWindow ? kDiscardWindow - recvWindow_ : 0;
  recvWindow_ += grant;
  Header fin{kProtoVersion, kTypeWindowUpdate, static_cast<std::uint16_t>(takeSendFlags() | kFlagFIN), id_, grant};
  (void)co_await session_->sendAndWait(fin);  // a failed FIN is not the caller's concern
  notifyWaiting();
  if (leaveTable) {
    session_->removeStream(id_);
    session_->rememberEnded(id_);
  }
}

void StreamImpl::discardIncoming() {
  if (discarding_) return;
  discarding_ = true;
  session_->countDiscarded(recvBuffer_.size());
  recvBuffer_.clear(session_->chunkPool());
  readable_.notifyAll();
  // The window those bytes took goes back now if a relay may be waiting for it, else with the
  // next update that the dropped data makes due; once our side is closed, all it will need.
  std::uint32_t max = session_->config().maxStreamWindowSize;
  if (max - recvWindow_ >= max / 2 || !sendable()) returnDiscardedWindowSoon();
}

void StreamImpl::returnDiscardedWindowSoon() {
  if (session_->ended() || discardedWindowDue_) return;
  discardedWindowDue_ = true;
  auto self = shared_from_this();
  asio::co_spawn(session_->executor(), [self]() { return self->returnDiscardedWindow(); }, asio::detached);
}

bool StreamImpl::noteDiscarded(std::size_t n) {
  session_->countDiscarded(n);
  recvWindow_ -= static_cast<std::uint32_t>(n);
  std::uint32_t max = session_->config().maxStreamWindowSize;
  if (!sendable()) return recvWindow_ < max / 2;  // the FIN's grant is nearly used up
  return max - recvWindow_ >= max / 2;
}

asio::awaitable<void> StreamImpl::returnDiscardedWindow() {
  auto self = shared_from_this();
  discardedWindowDue_ = false;
  // Up to the usual window while our side is open, else (our FIN went without it) all the relay
  // will need. Nothing when a FIN that carried it has gone meanwhile.
  std::uint32_t target = sendable() ? session_->config().maxStreamWindowSize : kDiscardWindow;
  if (recvWindow_ >= target || relayFinished()) co_return;
  std::uint32_t delta = target - recvWindow_;
  recvWindow_ += delta;
  (void)co_await session_->sendNoWait(Header{kProtoVersion, kTypeWindowUpdate, takeSendFlags(), id_, delta});
}

asio::awaitable<Result<void>> StreamImpl::acknowledge() { return sendWindowUpdate(); }

// With a maximum of 1000, 300 bytes buffered and 200 of window left, 500 can go back. Arriving
// data moves bytes from window to buffer and leaves this result unchanged; taking bytes out raises
// it.
std::uint32_t StreamImpl::windowToReturn() const {
  return session_->config().maxStreamWindowSize - static_cast<std::uint32_t>(recvBuffer_.size()) - recvWindow_;
}

bool StreamImpl::windowUpdateDue() const {
  return windowToReturn() >= session_->config().maxStreamWindowSize / 2 || state_ == StreamState::kSynReceived;
}

// Returns receive window the application has made room for, in steps of at least half the
// maximum window, with the ACK when it is due.
asio::awaitable<Result<void>> StreamImpl::sendWindowUpdate() {
  std::uint16_t flags = takeSendFlags();
  std::uint32_t delta = windowToReturn();
  // Once the relay has finished or reset the stream it sends nothing more, and window for it
  // would only reach a stream the relay may have forgotten (which it reports as an anomaly).
  if (flags == 0 && (delta < session_->config().maxStreamWindowSize / 2 || relayFinished())) co_return Result<void>();
  recvWindow_ += delta;
  co_return co_await session_->sendAndWait(Header{kProtoVersion, kTypeWindowUpdate, flags, id_, delta});
}

// Has a side effect: the first call in kSynReceived moves the stream to kEstablished, so exactly
// one frame carries the ACK, be it data or a window update. The result must therefore be sent.
std::uint16_t StreamImpl::takeSendFlags() {
  if (state_ != StreamState::kSynReceived) return 0;
  state_ = StreamState::kEstablished;
  return kFlagACK;
}

Result<void> StreamImpl::processFlags(std::uint16_t flags) {
  if (flags & kFlagACK) {
    // The relay opened this stream, so there is no SYN of ours in flight to acknowledge.
    session_->logRepeatable("established stream without inflight SYN (no tracking entry)",
                            "[ERR] yamux: established stream without inflight SYN (no tracking entry)");
    session_->logRepeatable("established stream without inflight SYN (didn't have semaphore)",
                            "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kRemoteClose;
        notifyWaiting();
        break;
      case StreamState::kLocalClose:
        state_ = StreamState::kClosed;
        stopCloseTimer();
        session_->removeStream(id_);
        session_->rememberEnded(id_);
        notifyWaiting();
        break;
      default:
        logLine("[ERR] yamux: unexpected FIN flag in state " + std::to_string(static_cast<int>(state_)));
        return yamuxError(kErrUnexpectedFlag);
    }
  }
  if (flags & kFlagRST) {
    state_ = StreamState::kReset;
    stopCloseTimer();
    session_->removeStream(id_);
    notifyWaiting();
  }
  return Result<void>();
}

Result<void> StreamImpl::incrSendWindow(const Header& header) {
  auto self = shared_from_this();  // processFlags may take the stream out of the table
  if (auto flagged = processFlags(header.flags); !flagged) return flagged;
  sendWindow_ += header.length;
  writable_.notifyAll();
  return Result<void>();
}

void StreamImpl::deliver(const std::uint8_t* data, std::size_t n) {
  recvBuffer_.append(data, n, session_->chunkPool());
  recvWindow_ -= static_cast<std::uint32_t>(n);
  readable_.notifyAll();
}

// Takes ownership of the chunk, where deliver() leaves the caller's bytes with the caller.
void StreamImpl::deliverChunk(std::unique_ptr<std::uint8_t[]> chunk, std::size_t n) {
  recvBuffer_.appendChunk(std::move(chunk), n);
  recvWindow_ -= static_cast<std::uint32_t>(n);
  readable_.notifyAll();
}

// Leaves the table entry to the caller. Bytes already buffered can still be read, since
// readableNow() tests the buffer before kClosed.
void StreamImpl::forceClose() {
  state_ = StreamState::kClosed;
  stopCloseTimer();
  notifyWaiting();
}

void StreamImpl::abandon() {
  forceClose();
  session_->removeStream(id_);
  auto self = shared_from_this();
  asio::co_spawn(session_->executor(), [self]() { return self->sendReset(); }, asio::detached);
}

// Force-closes the stream when the relay answers our FIN with neither FIN nor RST in time.
asio::awaitable<void> StreamImpl::runCloseTimer() {
  auto self = shared_from_this();
  Waiter timer(session_->executor());
  // Points into this coroutine's frame, so it must be cleared before the frame ends.
  closeTimer_ = &timer;
  bool stopped = co_await timer.wait(Clock::now() + session_->config().streamCloseTimeout);
  if (closeTimer_ == &timer) closeTimer_ = nullptr;
  // The state is tested again because it may have changed between the timer's expiry and this
  // turn.
  if (stopped || state_ != StreamState::kLocalClose || session_->ended()) co_return;
  forceClose();
  session_->removeStream(id_);
  co_await sendReset();
}

// Queues RST for the stream once any write in progress on it has finished.
asio::awaitable<void> StreamImpl::sendReset() {
  while (writing_) co_await writeTurn_.wait(session_->executor());
  (void)co_await session_->sendNoWait(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id_, 0});
}

void StreamImpl::stopCloseTimer() {
  if (!closeTimer_) return;
  // wake() only schedules runCloseTimer(), which later sees stopped as true and returns without a
  // reset.
  closeTimer_->wake();
  closeTimer_ = nullptr;
}

void StreamImpl::notifyWaiting() {
  readable_.notifyAll();
  writable_.notifyAll();
}

}  // namespace protocol::yamux
