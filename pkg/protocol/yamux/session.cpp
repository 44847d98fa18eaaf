/*
 * Runs the receiving side of a client session, from start to exit. receiveLoop takes a frame
 * either through handleBufferedFrame, which never waits, or through readExact and handleFrame;
 * payloads go to the stream found in streams_, new streams to backlog_, where accept picks them
 * up. Failures travel back as a Result to receiveLoop, which calls exit, and exit wakes whoever
 * waits. The coroutines share this state without locks, so it can change across a co_await, which
 * is why ended() is checked again after many of them.
 */
#include "pkg/protocol/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "pkg/protocol/output.h"
#include "pkg/protocol/yamux/stream.h"

namespace protocol::yamux {
namespace {

// Read failures that mean the relay or we closed the connection: they end the session quietly.
bool isQuietReadError(const Error& err) {
  const std::string text = err.text();
  // "EOF" has to match the whole text: the "unexpected EOF" of a header cut short is not quiet and
  // gets logged.
  return text == "EOF" || text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

Error unexpectedEof() { return Error("unexpected EOF", asio::error::eof); }

}  // namespace

// Members are initialised in the order they are declared, so executor_ is taken from conn_, the
// parameter being empty by then, and diagnostics_ in turn from executor_. conn must not be null.
SessionImpl::SessionImpl(std::unique_ptr<ByteStream> conn, Config config)
    : conn_(std::move(conn)), config_(config), executor_(conn_->executor()) {}

SessionImpl::~SessionImpl() = default;

void SessionImpl::start() {
  // shared_from_this needs a shared_ptr that already owns the session, so this cannot happen in
  // the constructor. Each task holds self and keeps the session alive while it runs.
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self]() { return self->receiveLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self]() { return self->expireLateSenders(); }, asio::detached);
  if (config_.enableKeepAlive)
    asio::co_spawn(executor_, [self]() { return self->keepAliveLoop(); }, asio::detached);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> SessionImpl::accept() {
  auto self = shared_from_this();
  while (!ended() && backlog_.empty()) co_await acceptWaiters_.wait(executor_);
  // The end takes precedence over streams still queued, since exit force-closes those.
  if (ended()) co_return *endReason_;
  std::shared_ptr<StreamImpl> stream = std::move(backlog_.front());
  backlog_.pop_front();
  if (auto sent = co_await stream->acknowledge(); !sent) {
    // Nobody owns the stream now: reset it so the relay does not wait on it forever.
    if (!ended()) stream->abandon();
    co_return sent.error();
  }
  co_return std::shared_ptr<Stream>(std::move(stream));
}

void SessionImpl::removeStream(std::uint32_t id) { streams_.erase(id); }

// The count picks the slot and wraps: with 1030 ends recorded, the next ID goes into slot 1030 %
// 1024 = 6, over the oldest one.
void SessionImpl::rememberEnded(std::uint32_t id) { endedStreams_[endedCount_++ % kRememberedEnds] = id; }

bool SessionImpl::crossedEnd(const Header& header) const {
  // A SYN opens a stream anew, even under an ID that ended lately.
  if (header.flags & kFlagSYN) return false;
  // Until the ring has filled, only the slots written count; the others hold 0, which is no
  // recorded ID.
  std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(endedCount_, kRememberedEnds));
  for (std::size_t i = 0; i < known; ++i) {
    if (endedStreams_[i] != header.streamId) continue;
    return header.type == kTypeWindowUpdate && header.flags == 0;
  }
  return false;
}

void SessionImpl::exit(Error reason) {
  if (ended()) return;
  // Set before anyone is woken: the waiters test ended() to tell the end from an ordinary wake-up.
  // The first reason stays, as later calls return above.
  endReason_ = std::move(reason);
  acceptWaiters_.notifyAll();
  queueRoom_.notifyAll();
  if (writerIdle_) writerIdle_->wake();
  if (keepAliveSleep_) keepAliveSleep_->wake();
  if (deadlineSleep_) deadlineSleep_->wake();
  for (auto& [id, waiter] : pings_) waiter->wake();
  for (auto& frame : queue_)
    if (frame->waiter) frame->waiter->wake();
  for (auto& frame : inFlight_)
    if (frame->waiter) frame->waiter->wake();
  conn_->close();
  diagnostics_.flush();
  // The table is emptied before the loop, so a stream that calls removeStream while being closed
  // does not change the map being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->forceClose();
  backlog_.clear();  // accept now returns the end reason; the streams would only keep the session alive
  queue_.clear();
}

// ---- receiving ----

asio::awaitable<void> SessionImpl::receiveLoop() {
  auto self = shared_from_this();
  while (!ended()) {
    // Most frames are handled here, straight out of the read buffer, with no coroutine of their own.
    if (auto handled = handleBufferedFrame()) {
      if (*handled) continue;
      // handleBufferedFrame cannot wait, so the go away for its errors is sent here;
      // handleStreamFrame sends its own.
      if (!ended()) co_await sendGoAway(kGoAwayProtoErr);
      exit(handled->error());
      co_return;
    }
    HeaderBytes raw;
    auto got = co_await readExact(raw.data(), raw.size());
    // Once the session has ended, a failed read is just the result of exit closing the connection,
    // and is not logged.
    if (ended()) co_return;
    if (!got) {
      if (!isQuietReadError(got.error())) logLine("[ERR] yamux: Failed to read header: " + got.error().text());
      exit(got.error());
      co_return;
    }
    auto handled = co_await handleFrame(decodeHeader(raw.data()));
    if (!handled) {
      exit(handled.error());
      co_return;
    }
  }
}

// Until every check has passed, readPos_ stays where it is: after nullopt, receiveLoop reads the
// same header again through readExact.
std::optional<Result<void>> SessionImpl::handleBufferedFrame() {
  std::size_t buffered = readEnd_ - readPos_;
  if (buffered < kHeaderSize) return std::nullopt;
  Header header = decodeHeader(readBuffer_.data() + readPos_);
  bool streamFrame = header.type == kTypeData || header.type == kTypeWindowUpdate;
  if (header.version != kProtoVersion || !streamFrame || (header.flags & kFlagSYN)) return std::nullopt;
  auto it = streams_.find(header.streamId);
  if (it == streams_.end()) return std::nullopt;
  std::shared_ptr<StreamImpl> stream = it->second;  // a flag may take it out of the table
  if (header.type == kTypeWindowUpdate) {
    readPos_ += kHeaderSize;
    return stream->incrSendWindow(header);
  }
  // buffered is at least kHeaderSize here, so the subtraction cannot wrap. With kHeaderSize + 100
  // bytes buffered, a payload of 100 is handled here and one of 101 is left to handleFrame.
  if (stream->discarding() || header.length > buffered - kHeaderSize) return std::nullopt;
  readPos_ += kHeaderSize;
  auto admitted = admitData(*stream, header);
  if (admitted && header.length > 0) {
    stream->deliver(readBuffer_.data() + readPos_, header.length);
    readPos_ += header.length;
  }
  return admitted;
}

asio::awaitable<Result<void>> SessionImpl::handleFrame(const Header& header) {
  if (header.version != kProtoVersion) {
    logLine("[ERR] yamux: Invalid protocol version: " + std::to_string(header.version));
    co_return yamuxError(kErrInvalidVersion);
  }
  switch (header.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      co_return co_await handleStreamFrame(header);
    case kTypePing:
      // A ping's length field carries its ID and a go away's its code, so neither has a payload to
      // read.
      handlePing(header);
      co_return Result<void>();
    case kTypeGoAway:
      co_return handleGoAway(header);
    default:
      co_return yamuxError(kErrInvalidMsgType);
  }
}

asio::awaitable<Result<void>> SessionImpl::handleStreamFrame(const Header& header) {
  if (header.flags & kFlagSYN) {
    // A refused stream also comes back as success: the lookup below then misses, and any payload
    // of the frame is dropped there.
    if (auto opened = co_await incomingStream(header.streamId); !opened) co_return opened;
    // Sending a reset may have waited for room in the queue, and the session may have ended
    // meanwhile.
    if (ended()) co_return Result<void>();
  }
  auto it = streams_.find(header.streamId);
  if (it == streams_.end() && crossedEnd(header)) {
    if (header.type == kTypeData && header.length > 0) {
      countDiscarded(header.length);
      if (ErrorCode ec = co_await discardPayload(header.length); ec && !ended())
        logRepeatable("Failed to discard data", "[ERR] yamux: Failed to discard data: " + ioErrorText(ec));
    }
    co_return Result<void>();
  }
  if (it == streams_.end()) {
    // The payload has to be read off even though no one wants it, or the next header would be
    // decoded from the middle of it.
    if (header.type == kTypeData && header.length > 0) {
      logRepeatable("Discarding data for stream", "[WARN] yamux: Discarding data for stream: " +
                                                      std::to_string(header.streamId));
      if (ErrorCode ec = co_await discardPayload(header.length); ec && !ended())
        logRepeatable("Failed to discard data", "[ERR] yamux: Failed to discard data: " + ioErrorText(ec));
    } else {
      logRepeatable("frame for missing stream", "[WARN] yamux: frame for missing stream: " + headerText(header));
    }
    co_return Result<void>();
  }
  // Held for the whole frame, because its flags may take the stream out of the table while
  // readStreamData still uses the reference.
  std::shared_ptr<StreamImpl> stream = it->second;
  Result<void> result;
  if (header.type == kTypeWindowUpdate)
    result = stream->incrSendWindow(header);
  else
    result = co_await readStreamData(*stream, header);
  if (!result && !ended()) co_await sendGoAway(kGoAwayProtoErr);
  co_return result;
}

asio::awaitable<Result<void>> SessionImpl::incomingStream(std::uint32_t id) {
  // After our go away no new stream is taken; the reset tells the relay so and the session goes
  // on.
  if (goAwaySent_) co_return co_await sendNoWait(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
  if (streams_.contains(id)) {
    logLine("[ERR] yamux: duplicate stream declared");
    co_await sendGoAway(kGoAwayProtoErr);
    co_return yamuxError(kErrDuplicateStream);
  }
  // Only streams not yet accepted count: with acceptBacklog 2 and two waiting, a third is reset,
  // while one accept makes room again.
  if (backlog_.size() >= config_.acceptBacklog) {
    logRepeatable("backlog exceeded", "[WARN] yamux: backlog exceeded, forcing connection reset");
    co_return co_await sendNoWait(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
  }
  auto stream = std::make_shared<StreamImpl>(shared_from_this(), id);
  // Table and backlog share the stream, so the rest of the opening frame and later ones reach it
  // before anyone accepts it.
  streams_.emplace(id, stream);
  backlog_.push_back(std::move(stream));
  acceptWaiters_.notifyOne();
  co_return Result<void>();
}

Result<void> SessionImpl::admitData(StreamImpl& stream, const Header& header) {
  if (auto flagged = stream.processFlags(header.flags); !flagged) return flagged;
  // The whole length is checked before a byte is taken: with 100 bytes of window left, a frame of
  // 101 delivers nothing and ends the session.
  if (header.length > stream.recvWindow()) {
    logLine("[ERR] yamux: receive window exceeded (stream: " + std::to_string(header.streamId) +
            ", remain: " + std::to_string(stream.recvWindow()) + ", recv: " + std::to_string(header.length) + ")");
    return yamuxError(kErrRecvWindowExceeded);
  }
  return Result<void>();
}

asio::awaitable<Result<void>> SessionImpl::readStreamData(StreamImpl& stream, const Header& header) {
  if (auto admitted = admitData(stream, header); !admitted) co_return admitted;
  if (header.length == 0) co_return Result<void>();
  if (stream.discarding()) {
    // No one will read these bytes: skip them, and hand the window back once it is due.
    if (ErrorCode ec = co_await discardPayload(header.length)) co_return payloadReadFailure(ec);
    if (stream.noteDiscarded(header.length)) stream.returnDiscardedWindowSoon();
    co_return Result<void>();
  }
  // Example: for a payload of 20000 with 1000 bytes buffered, those 1000 are delivered first, then
  // 16384 are read into a chunk. The last 2616 are fewer than kReadBufferSize and go through the
  // read buffer, which may pick up the following frames in the same read.
  std::size_t remaining = header.length;
  while (remaining > 0) {
    if (readPos_ < readEnd_) {
      // Whatever the read buffer already holds.
      std::size_t n = std::min(remaining, readEnd_ - readPos_);
      stream.deliver(readBuffer_.data() + readPos_, n);
      readPos_ += n;
      // Reached only with the read buffer empty; reading past buffered bytes would deliver the
      // payload out of order.
      remaining -= n;
    } else if (remaining >= kReadBufferSize) {
      // Large remainders go straight into a chunk of the stream's buffer, without a second copy.
      auto chunk = chunkPool_->take();
      std::size_t filled = 0;
      ErrorCode ec;
      std::size_t want = std::min(remaining, ChunkPool::kChunkSize);
      // One read may bring less than asked for, so the chunk is filled over several. What arrived
      // before a failure is still delivered.
      while (filled < want && !ec)
        filled += co_await conn_->readSome(asio::buffer(chunk.get() + filled, want - filled), ec);
      if (filled > 0) stream.deliverChunk(std::move(chunk), filled);
      remaining -= filled;
      if (ec) co_return payloadReadFailure(ec);
    } else if (ErrorCode ec = co_await fillReadBuffer()) {
      co_return payloadReadFailure(ec);
    }
  }
  co_return Result<void>();
}

Result<void> SessionImpl::payloadReadFailure(const ErrorCode& ec) {
  // Success does not continue the session here: receiveLoop stops at its own ended() check.
  if (ended()) return Result<void>();  // the session is over already; nothing more to say
  // The connection ending inside a payload is as much a failure as any other: the frame is cut.
  Error failure = isEndOfStream(ec) ? unexpectedEof() : ioError(ec);
  logLine("[ERR] yamux: Failed to read stream data: " + failure.text());
  return failure;
}

asio::awaitable<ErrorCode> SessionImpl::discardPayload(std::uint32_t length) {
  std::size_t remaining = length;
  while (remaining > 0) {
    // Skipping goes through the read buffer, so a payload of any length needs no further memory
    // and the bytes behind it stay for the next header.
    if (readPos_ == readEnd_) {
      if (ErrorCode ec = co_await fillReadBuffer()) co_return ec;
    }
    std::size_t n = std::min(remaining, readEnd_ - readPos_);
    readPos_ += n;
    remaining -= n;
  }
  co_return ErrorCode();
}

asio::awaitable<void> SessionImpl::sendGoAway(GoAwayCode code) {
  // Set before the wait below, so that incomingStream refuses streams from this moment on.
  goAwaySent_ = true;
  auto queued = co_await sendNoWait(Header{kProtoVersion, kTypeGoAway, 0, 0, code});
  if (!queued) logLine("[WARN] yamux: failed to send go away: " + queued.error().text());
}

void SessionImpl::handlePing(const Header& header) {
  if (header.flags & kFlagSYN) {
    // Answered from a task of its own, so a full queue never holds up the receiver; one task
    // and a short list, so a flood of pings from a relay that does not read costs no memory.
    if (pingAnswers_.size() >= kMaxPendingPingAnswers) pingAnswers_.pop_front();
    pingAnswers_.push_back(header.length);
    if (!pingReplier_) {
      pingReplier_ = true;
      auto self = shared_from_this();
      asio::co_spawn(executor_, [self]() { return self->replyToPings(); }, asio::detached);
    }
    return;
  }
  auto it = pings_.find(header.length);
  // An answer to no ping still waiting, such as a second one with the same ID, is ignored.
  if (it == pings_.end()) return;
  it->second->wake();
  pings_.erase(it);
}

// Queues the answers to the pings received, in order, each once there is room in the queue.
asio::awaitable<void> SessionImpl::replyToPings() {
  auto self = shared_from_this();
  while (!pingAnswers_.empty() && !ended()) {
    std::uint32_t id = pingAnswers_.front();
    // Taken off before the wait: handlePing may drop the front of the list meanwhile, and must not
    // hit the ping being answered.
    pingAnswers_.pop_front();
    auto queued = co_await sendNoWait(Header{kProtoVersion, kTypePing, kFlagACK, 0, id});
    if (!queued)
      logRepeatable("failed to send ping reply", "[WARN] yamux: failed to send ping reply: " + queued.error().text());
  }
  // No wait lies between the last look at the list and this line, so a ping cannot slip in between
  // and be left without a replier.
  pingReplier_ = false;
}

Result<void> SessionImpl::handleGoAway(const Header& header) {
  switch (header.length) {
    case kGoAwayNormal:
      // A normal go away alone leaves the session running with its streams; the other codes return
      // an error, on which receiveLoop ends it.
      goAwayReceived_ = true;
      return Result<void>();
    case kGoAwayProtoErr:
      logLine("[ERR] yamux: received protocol error go away");
      return yamuxError(kErrRemoteGoAway);
    case kGoAwayInternalErr:
      logLine("[ERR] yamux: received internal error go away");
      return yamuxError(kErrRemoteInternal);
    default:
      logLine("[ERR] yamux: received unexpected go away");
      return yamuxError(kErrUnexpectedGoAway);
  }
}

asio::awaitable<Result<void>> SessionImpl::readExact(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (readPos_ == readEnd_) {
      if (ErrorCode ec = co_await fillReadBuffer()) {
        // If the connection ends after 5 bytes of a header, the frame was cut and the error is
        // "unexpected EOF"; an end before the first byte lies between frames and stays an ordinary
        // read error.
        if (done > 0 && isEndOfStream(ec)) co_return unexpectedEof();
        co_return ioError(ec);
      }
    }
    std::size_t take = std::min(n - done, readEnd_ - readPos_);
    std::memcpy(out + done, readBuffer_.data() + readPos_, take);
    readPos_ += take;
    done += take;
  }
  co_return Result<void>();
}

// Overwrites the buffer from its start, so callers must have used up everything in it (readPos_ ==
// readEnd_).
asio::awaitable<ErrorCode> SessionImpl::fillReadBuffer() {
  ErrorCode ec;
  std::size_t n = co_await conn_->readSome(asio::buffer(readBuffer_), ec);
  readPos_ = 0;
  readEnd_ = n;
  // Bytes that arrive together with an error count as success, so they are used first. On failure
  // n is 0 and the buffer is left empty.
  co_return n > 0 ? ErrorCode() : ec;
}

}  // namespace protocol::yamux

namespace protocol::yamux {

// Takes over conn even when it returns an error: the connection is then destroyed with the
// parameter. The null check has to come before the session is made, whose constructor asks conn
// for its executor.
Result<std::shared_ptr<Session>> NewYamuxClient(std::unique_ptr<ByteStream> conn, Config config) {
  if (!conn) return Error("no connection");
  if (config.acceptBacklog == 0) return Error("backlog must be positive");
  if (config.enableKeepAlive && config.keepAliveInterval.count() <= 0)
    return Error("keep-alive interval must be positive");
  if (config.maxStreamWindowSize < kInitialStreamWindow)
    return Error("MaxStreamWindowSize must be larger than " + std::to_string(kInitialStreamWindow));
  auto session = std::make_shared<SessionImpl>(std::move(conn), config);
  // Started only once the shared_ptr exists, as start calls shared_from_this.
  session->start();
  return std::shared_ptr<Session>(std::move(session));
}

}  // namespace protocol::yamux
