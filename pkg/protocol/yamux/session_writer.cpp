// The session's sending side: the frame queue, the single writer and the keepalive.
#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "pkg/protocol/output.h"
#include "pkg/protocol/yamux/session.h"

namespace protocol::yamux {
namespace {

// Frames up to this size are copied together into one write; larger ones are written alone.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
// The most plaintext one TLS record carries.
constexpr std::size_t kRecordSize = 16 * 1024;
// Senders waiting for the connection (waitQueueRoom) take no new data while this much is queued.
constexpr std::size_t kQueuedBytesForNewData = 512 * 1024;
// Posts the writer makes before a short write, to gather the frames of one turn of the loop.
constexpr int kGatherRounds = 2;
// Spare frames kept for reuse (a request's frames would otherwise cost two allocations each),
// and the largest buffer a spare frame may keep.
constexpr std::size_t kMaxSpareFrames = 64;
constexpr std::size_t kMaxSpareFrameBytes = 4096;

}  // namespace

std::shared_ptr<OutFrame> SessionImpl::makeFrame(const Header* header, std::span<const std::uint8_t> payload) {
  std::shared_ptr<OutFrame> frame;
  if (spareFrames_.empty()) {
    frame = std::make_shared<OutFrame>();
  } else {
    frame = std::move(spareFrames_.back());
    spareFrames_.pop_back();
  }
  std::size_t headerSize = header ? kHeaderSize : 0;
  frame->bytes.reserve(headerSize + payload.size());
  frame->bytes.resize(headerSize);
  if (header) encodeHeader(*header, frame->bytes.data());
  frame->bytes.insert(frame->bytes.end(), payload.begin(), payload.end());  // one copy, no zero fill
  return frame;
}

void SessionImpl::recycle(std::shared_ptr<OutFrame>& frame) {
  if (!frame || frame.use_count() != 1 || spareFrames_.size() >= kMaxSpareFrames ||
      frame->bytes.capacity() > kMaxSpareFrameBytes) {
    frame.reset();
    return;
  }
  frame->bytes.clear();
  frame->waiter = nullptr;
  frame->done = false;
  frame->error.reset();
  spareFrames_.push_back(std::move(frame));
}

bool SessionImpl::tryEnqueue(const std::shared_ptr<OutFrame>& frame) {
  if (ended() || queue_.size() >= kSendQueueLimit) return false;
  queue_.push_back(frame);
  if (writerIdle_) writerIdle_->wake();
  return true;
}

asio::awaitable<void> SessionImpl::waitQueueRoom() {
  // Frames queued behind a backed-up connection hold copies of their payload, and each sender
  // its own buffer: this many bytes queued is enough to keep the connection busy.
  auto full = [this] { return queue_.size() >= kSendQueueLimit || !queuedBytesBelow(kQueuedBytesForNewData); };
  if (ended() || !full()) co_return;
  auto self = shared_from_this();
  while (!ended() && full()) co_await queueRoom_.wait(executor_);
  // The wake-up may have been meant for a sender that must queue a frame: pass it on while
  // there is room, as this caller may end up queueing nothing.
  if (!ended()) queueRoom_.notifyOne();
}

asio::awaitable<Result<void>> SessionImpl::enqueue(std::shared_ptr<OutFrame> frame, Clock::time_point deadline) {
  while (!ended() && queue_.size() >= kSendQueueLimit) {
    bool woken = co_await queueRoom_.wait(executor_, deadline);
    if (!woken && !ended() && queue_.size() >= kSendQueueLimit) co_return yamuxError(kErrConnectionWriteTimeout);
  }
  if (ended()) co_return yamuxError(kErrSessionShutdown);
  queue_.push_back(std::move(frame));
  if (writerIdle_) writerIdle_->wake();
  co_return Result<void>();
}

std::optional<Result<bool>> SessionImpl::writeDirect(const Header* header, std::span<const std::uint8_t> payload) {
  std::size_t headerSize = header ? kHeaderSize : 0;
  // Small frames wait for company (writeLoop); anything queued or held back must leave first.
  if (headerSize + payload.size() < kRecordSize || !queue_.empty() || !carry_.empty() || ended()) return std::nullopt;
  std::array<std::uint8_t, kHeaderSize> head;
  if (header) encodeHeader(*header, head.data());
  std::array<asio::const_buffer, 2> out{asio::buffer(head, headerSize), asio::buffer(payload.data(), payload.size())};
  bool pending = false;
  ErrorCode ec;
  if (!conn_->writeNow(out, pending, ec)) return std::nullopt;
  if (!ec) return pending;
  logWriteFailure(ec, true);
  Error failure = ioError(ec);
  exit(failure);
  return failure;
}

asio::awaitable<Result<void>> SessionImpl::sendBytesAndWait(const Header* header, std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  Clock::time_point deadline = Clock::now() + config_.connectionWriteTimeout;
  std::shared_ptr<OutFrame> frame;
  // The frame is kept for reuse once the writer is done with it too.
  struct Recycle {
    SessionImpl& session;
    std::shared_ptr<OutFrame>& frame;
    ~Recycle() { session.recycle(frame); }
  } recycleAtEnd{*this, frame};
  if (auto direct = writeDirect(header, payload)) {
    if (!*direct) co_return direct->error();
    if (!**direct) co_return Result<void>();
    frame = std::make_shared<OutFrame>();  // the rest leaves with the writer; wait for that as for a frame
  } else {
    frame = makeFrame(header, payload);
  }
  if (!tryEnqueue(frame)) {
    if (auto queued = co_await enqueue(frame, deadline); !queued) co_return queued;
  }
  // The wait has no timer of its own: the session's list of deadlines ends it when it is late.
  Waiter waiter(executor_);
  SendDeadline late(deadline, &waiter);
  watchDeadline(late);
  frame->waiter = &waiter;
  while (!frame->done && !ended() && !late.expired) co_await waiter.wait();
  frame->waiter = nullptr;  // a frame still queued stays queued and is written later
  if (frame->done) {
    if (frame->error) co_return *frame->error;
    co_return Result<void>();
  }
  if (ended()) co_return yamuxError(kErrSessionShutdown);
  co_return yamuxError(kErrConnectionWriteTimeout);
}

void SessionImpl::watchDeadline(SendDeadline& deadline) {
  deadlines_.push_back(deadline);
  if (deadlinesIdle_ && deadlineSleep_) {
    deadlinesIdle_ = false;
    deadlineSleep_->wake();
  }
}

// Ends the waits of senders whose write timeout has passed. One timer serves them all: it is
// set for the oldest sender's deadline and, when it fires, for whichever sender is oldest then,
// so under steady traffic it is set about once per timeout rather than once per frame.
asio::awaitable<void> SessionImpl::expireLateSenders() {
  auto self = shared_from_this();
  Waiter sleep(executor_);
  deadlineSleep_ = &sleep;
  while (!ended()) {
    if (deadlines_.empty()) {
      deadlinesIdle_ = true;
      co_await sleep.wait();
      deadlinesIdle_ = false;
      continue;
    }
    for (auto now = Clock::now(); !deadlines_.empty() && deadlines_.front().at <= now;) {
      SendDeadline& late = deadlines_.front();
      deadlines_.pop_front();
      late.expired = true;
      late.waiter->wake();
    }
    if (!deadlines_.empty()) co_await sleep.wait(deadlines_.front().at);
  }
  deadlineSleep_ = nullptr;
}

asio::awaitable<Result<void>> SessionImpl::sendNoWait(const Header& header) {
  auto self = shared_from_this();
  auto frame = makeFrame(&header, {});
  if (tryEnqueue(frame)) co_return Result<void>();
  co_return co_await enqueue(std::move(frame), Clock::now() + config_.connectionWriteTimeout);
}

asio::awaitable<void> SessionImpl::writeLoop() {
  auto self = shared_from_this();
  Waiter idle(executor_);
  while (!ended()) {
    if (queue_.empty()) {
      writerIdle_ = &idle;
      co_await idle.wait();
      writerIdle_ = nullptr;
      continue;
    }
    // Short of a full record of data, let the event loop go round before writing (the first post lets
    // every handler that is ready run, the second the handlers of the events the next poll
    // finds): the frames other streams queue meanwhile leave in the same write.
    if (queuedBytesBelow(kRecordSize) && queuesPayload()) {
      for (int i = 0; i < kGatherRounds && queuedBytesBelow(kRecordSize); ++i)
        co_await asio::post(executor_, asio::use_awaitable);
      if (queue_.empty()) continue;
    }
    co_await writeBatch();
  }
}

bool SessionImpl::queuesPayload() const {
  return std::any_of(queue_.begin(), queue_.end(), [](const auto& frame) { return frame->bytes.size() > kHeaderSize; });
}

bool SessionImpl::queuedBytesBelow(std::size_t limit) const {
  std::size_t total = 0;
  for (const auto& frame : queue_) {
    total += frame->bytes.size();
    if (total >= limit) return false;
  }
  return true;
}

// Writes the frames at the head of the queue: a large frame from its own buffer, small ones
// copied together so they leave in one write. Bytes are handed to the connection in whole TLS
// records where possible: a remainder short of a record waits (see emit) for the frames its
// sender queues next, instead of costing a record and a system call of its own.
asio::awaitable<void> SessionImpl::writeBatch() {
  inFlight_.clear();
  inFlight_.push_back(std::move(queue_.front()));
  queue_.pop_front();
  const std::uint8_t* out = inFlight_.front()->bytes.data();
  std::size_t size = inFlight_.front()->bytes.size();
  if (size <= kCoalesceLimit && !queue_.empty()) {
    batch_.assign(inFlight_.front()->bytes.begin(), inFlight_.front()->bytes.end());
    while (!queue_.empty() && batch_.size() + queue_.front()->bytes.size() <= kCoalesceLimit) {
      batch_.insert(batch_.end(), queue_.front()->bytes.begin(), queue_.front()->bytes.end());
      inFlight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    out = batch_.data();
    size = batch_.size();
  }
  for (std::size_t i = 0; i < inFlight_.size(); ++i) queueRoom_.notifyOne();

  bool flushes = std::any_of(inFlight_.begin(), inFlight_.end(), [](const auto& f) { return f->bytes.empty(); });
  ErrorCode ec = co_await emit(out, size);
  // Only the tail of a bulk write waits; small frames (updates, short data) leave at once.
  if (!ec && size < kRecordSize) ec = co_await flushCarry(flushes);
  finishInFlight(ec);
  if (ec || carry_.empty()) co_return;
  // Give the senders just woken a chance to queue their next frames behind the remainder.
  for (int i = 0; i < 1 && queue_.empty() && !ended(); ++i) co_await asio::post(executor_, asio::use_awaitable);
  if (queue_.empty() && !ended()) finishInFlight(co_await flushCarry());
}

// Passes bytes on in whole records: fills up a waiting remainder first, and hands it on with
// the aligned middle (straight from the caller's buffer) in one write; keeps the new remainder.
asio::awaitable<ErrorCode> SessionImpl::emit(const std::uint8_t* data, std::size_t size) {
  std::array<asio::const_buffer, 2> out;
  std::size_t count = 0;
  if (!carry_.empty()) {
    std::size_t take = std::min(size, kRecordSize - carry_.size());
    carry_.insert(carry_.end(), data, data + take);
    data += take;
    size -= take;
    if (carry_.size() < kRecordSize) co_return ErrorCode();
    record_.swap(carry_);  // a whole record now; carry_ takes the new remainder below
    out[count++] = asio::buffer(record_);
  }
  std::size_t aligned = size - size % kRecordSize;
  if (aligned > 0) out[count++] = asio::buffer(data, aligned);
  // The new remainder is kept before the write waits: while it is, a frame written directly
  // (writeDirect) would otherwise go out between this frame's middle and its end.
  carry_.assign(data + aligned, data + size);
  ErrorCode ec;
  if (count > 0) ec = co_await writeOut({out.data(), count});
  co_return ec;
}

asio::awaitable<ErrorCode> SessionImpl::flushCarry(bool force) {
  if (carry_.empty() && !force) co_return ErrorCode();
  std::array<asio::const_buffer, 1> out{asio::buffer(carry_)};
  ErrorCode ec = co_await writeOut(out);
  carry_.clear();
  co_return ec;
}

asio::awaitable<ErrorCode> SessionImpl::writeOut(std::span<const asio::const_buffer> buffers) {
  ErrorCode ec;
  co_await conn_->writeAll(buffers, ec);
  if (ec) {
    // Header and payload go out together; a failure with payload in the write is the body's
    // (frames written directly always carry one).
    bool payloads = std::any_of(inFlight_.begin(), inFlight_.end(),
                                [](const auto& f) { return f->bytes.size() != kHeaderSize; });
    logWriteFailure(ec, payloads);
  }
  co_return ec;
}

void SessionImpl::logWriteFailure(const ErrorCode& ec, bool payload) {
  if (ended()) return;
  logLine(std::string("[ERR] yamux: Failed to write ") + (payload ? "body" : "header") + ": " + ioErrorText(ec));
}

// Reports the outcome to the senders of the frames just handed on; a failure ends the session.
void SessionImpl::finishInFlight(const ErrorCode& ec) {
  std::optional<Error> failure;
  if (ec) failure = ended() ? yamuxError(kErrSessionShutdown) : ioError(ec);
  for (auto& frame : inFlight_) {
    frame->done = true;
    frame->error = failure;
    if (frame->waiter) frame->waiter->wake();
    recycle(frame);
  }
  inFlight_.clear();
  if (ec) exit(ioError(ec));
}

asio::awaitable<void> SessionImpl::keepAliveLoop() {
  auto self = shared_from_this();
  Waiter sleep(executor_);
  keepAliveSleep_ = &sleep;
  while (!ended()) {
    co_await sleep.wait(Clock::now() + config_.keepAliveInterval);
    if (ended()) break;
    std::uint32_t id = pingId_++;
    Waiter answer(executor_);
    pings_[id] = &answer;
    auto sent = co_await sendAndWait(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id});
    bool answered = sent && co_await answer.wait(Clock::now() + config_.connectionWriteTimeout);
    pings_.erase(id);
    if (ended()) break;
    if (answered) ++pingsAnswered_;
    if (!answered) {
      logLine("[ERR] yamux: keepalive failed: " + (sent ? std::string(kErrTimeout) : sent.error().text()));
      exit(yamuxError(kErrKeepAliveTimeout));
    }
  }
  keepAliveSleep_ = nullptr;
}

}  // namespace protocol::yamux
