// The client session: one receiver, one writer and the keepalive, all coroutines on the
// connection's executor, sharing the stream table without locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "pkg/protocol/yamux/api.h"
#include "pkg/protocol/yamux/const.h"
#include "pkg/protocol/yamux/diagnostic_limit.h"
#include "pkg/protocol/yamux/recv_buffer.h"
#include "pkg/protocol/yamux/wait.h"

namespace protocol::yamux {

class StreamImpl;

// A frame waiting for the writer: header and payload in one buffer, so it is written whole.
// A frame with no bytes stands for one the connection already took (see writeDirect): writing
// it sends what the connection still holds.
struct OutFrame {
  std::vector<std::uint8_t> bytes;
  Waiter* waiter = nullptr;  // the sender waiting for the write, while it waits
  bool done = false;
  std::optional<Error> error;
};

// A sender waiting for its frame's write, on the session's list of write deadlines (oldest
// first; all senders have the same timeout, so that is also the order of the deadlines). It
// leaves the list when it expires or, at the latest, when it is destroyed.
struct SendDeadline : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  SendDeadline(Clock::time_point at, Waiter* waiter) : at(at), waiter(waiter) {}
  Clock::time_point at;
  Waiter* waiter;
  bool expired = false;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  static constexpr std::size_t kReadBufferSize = 4096;
  static constexpr std::size_t kSendQueueLimit = 64;
  // Ping answers waiting for room in the send queue; past this the oldest are dropped, since a
  // relay that sent a newer ping waits for that one.
  static constexpr std::size_t kMaxPendingPingAnswers = 16;

  SessionImpl(std::unique_ptr<ByteStream> conn, Config config);
  ~SessionImpl() override;

  // Starts the receiver, the writer and (when enabled) the keepalive.
  void start();
  asio::awaitable<Result<std::shared_ptr<Stream>>> accept() override;

  const Config& config() const { return config_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool ended() const { return endReason_.has_value(); }
  // Why the session ended; only meaningful once ended().
  const Error& endReason() const { return *endReason_; }
  ChunkPool& chunkPool() { return *chunkPool_; }
  // The pool shared with lent bytes, which may outlive the session.
  const std::shared_ptr<ChunkPool>& sharedChunkPool() const { return chunkPool_; }

  // Queues a frame and waits until it is written: "connection write timeout" after the write
  // timeout (the frame stays queued), "session shutdown" when the session ends meanwhile.
  asio::awaitable<Result<void>> sendAndWait(const Header& header, std::span<const std::uint8_t> payload = {}) {
    return sendBytesAndWait(&header, payload);
  }
  // Like sendAndWait for frames already laid out one after another, headers included: they
  // leave together, in one piece.
  asio::awaitable<Result<void>> sendFramesAndWait(std::span<const std::uint8_t> frames) {
    return sendBytesAndWait(nullptr, frames);
  }
  // Waits until the send queue has room for a frame (or the session has ended), so a sender
  // can read what it will send only once the frame can be queued at once.
  asio::awaitable<void> waitQueueRoom();
  bool queueFull() const { return queue_.size() >= kSendQueueLimit; }
  // Queues a frame without waiting for its write; waits only for room in the queue.
  asio::awaitable<Result<void>> sendNoWait(const Header& header);
  // Takes a stream out of the table (closed or reset).
  void removeStream(std::uint32_t id);
  // Keeps the ID of a stream that has just left the table after ending on both sides, for
  // frames that crossed its end (see crossedEnd).
  void rememberEnded(std::uint32_t id);
  // Ends the session with reason, once; later calls do nothing.
  void exit(Error reason);
  // Writes a diagnostic the relay can provoke over and over, within the bound on its kind.
  void logRepeatable(std::string_view kind, std::string_view line) { diagnostics_.log(kind, line); }

  // Figures for tests and diagnostics.
  std::size_t streamCount() const { return streams_.size(); }
  std::size_t backlogSize() const { return backlog_.size(); }
  std::size_t queuedFrames() const { return queue_.size(); }
  std::uint64_t pingsAnswered() const { return pingsAnswered_; }
  std::size_t pendingPingAnswers() const { return pingAnswers_.size(); }
  // Payload bytes dropped for streams no one reads any more.
  std::uint64_t discardedBytes() const { return discardedBytes_; }
  void countDiscarded(std::size_t n) { discardedBytes_ += n; }

 private:
  asio::awaitable<void> receiveLoop();
  // Handles the frame at the head of the read buffer at once when that needs no wait: a data
  // or window update frame for a stream in the table, opening none, with its whole payload in
  // the buffer. nullopt leaves the frame to handleFrame; an error ends the session.
  std::optional<Result<void>> handleBufferedFrame();
  asio::awaitable<Result<void>> handleFrame(const Header& header);
  asio::awaitable<Result<void>> handleStreamFrame(const Header& header);
  asio::awaitable<Result<void>> incomingStream(std::uint32_t id);
  // True for a frame that crossed the end of a stream that ended lately: window the relay
  // returns for what it read after its close. That is no anomaly and goes without a diagnostic.
  bool crossedEnd(const Header& header) const;
  asio::awaitable<Result<void>> readStreamData(StreamImpl& stream, const Header& header);
  // What a data frame must pass before its payload is taken: its flags, then the window.
  Result<void> admitData(StreamImpl& stream, const Header& header);
  // Reads and drops a payload; the read failure, if any.
  asio::awaitable<ErrorCode> discardPayload(std::uint32_t length);
  // A payload read failed: the diagnostic, and the error that ends the session ("unexpected EOF"
  // when the connection ended inside the payload). Nothing when the session has ended already.
  Result<void> payloadReadFailure(const ErrorCode& ec);
  asio::awaitable<void> sendGoAway(GoAwayCode code);
  void handlePing(const Header& header);
  Result<void> handleGoAway(const Header& header);

  // Reads exactly n bytes through the read buffer.
  asio::awaitable<Result<void>> readExact(std::uint8_t* out, std::size_t n);
  // Refills the read buffer with at least one byte.
  asio::awaitable<ErrorCode> fillReadBuffer();

  // Sends header and payload, or without a header, payload as whole frames. The header is used
  // only before the first wait, so it may be a temporary of the caller's co_await.
  asio::awaitable<Result<void>> sendBytesAndWait(const Header* header, std::span<const std::uint8_t> payload);
  // A frame holding header and payload (or payload alone, when that holds whole frames), from
  // the spare frames when there is one.
  std::shared_ptr<OutFrame> makeFrame(const Header* header, std::span<const std::uint8_t> payload);
  // Keeps a frame no one else holds any more for a later makeFrame.
  void recycle(std::shared_ptr<OutFrame>& frame);
  asio::awaitable<Result<void>> enqueue(std::shared_ptr<OutFrame> frame, Clock::time_point deadline);
  // Queues the frame at once if there is room (the usual case), without a coroutine of its own.
  bool tryEnqueue(const std::shared_ptr<OutFrame>& frame);
  // Hands a large frame to the connection straight from the caller's buffer when nothing waits
  // ahead of it; nullopt when it cannot, else whether bytes of it still wait to be sent.
  std::optional<Result<bool>> writeDirect(const Header* header, std::span<const std::uint8_t> payload);
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> writeBatch();
  // True while the queued frames come to fewer than limit bytes.
  bool queuedBytesBelow(std::size_t limit) const;
  // True when a queued frame carries data; frames of headers alone (window updates, pings)
  // leave without waiting for others.
  bool queuesPayload() const;
  asio::awaitable<ErrorCode> emit(const std::uint8_t* data, std::size_t size);
  asio::awaitable<ErrorCode> writeOut(std::span<const asio::const_buffer> buffers);
  // Writes the remainder short of a record; with force, also when there is none, to send what
  // the connection holds.
  asio::awaitable<ErrorCode> flushCarry(bool force = false);
  void logWriteFailure(const ErrorCode& ec, bool payload);
  void finishInFlight(const ErrorCode& ec);
  // Puts a waiting sender on the list of write deadlines.
  void watchDeadline(SendDeadline& deadline);
  asio::awaitable<void> expireLateSenders();
  asio::awaitable<void> keepAliveLoop();
  asio::awaitable<void> replyToPings();

  std::unique_ptr<ByteStream> conn_;
  Config config_;
  asio::any_io_executor executor_;
  DiagnosticLimit diagnostics_{executor_};

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  static constexpr std::size_t kRememberedEnds = 1024;
  std::array<std::uint32_t, kRememberedEnds> endedStreams_{};  // a ring, the latest kRememberedEnds
  std::uint64_t endedCount_ = 0;
  std::deque<std::shared_ptr<StreamImpl>> backlog_;
  WaitList acceptWaiters_;

  std::array<std::uint8_t, kReadBufferSize> readBuffer_{};
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
  std::shared_ptr<ChunkPool> chunkPool_ = std::make_shared<ChunkPool>();

  std::deque<std::shared_ptr<OutFrame>> queue_;
  std::vector<std::shared_ptr<OutFrame>> inFlight_;
  std::vector<std::shared_ptr<OutFrame>> spareFrames_;
  std::vector<std::uint8_t> batch_;
  std::vector<std::uint8_t> carry_;  // bytes short of a full TLS record, waiting for the next frames
  std::vector<std::uint8_t> record_;  // a remainder filled up to a whole record, being written
  WaitList queueRoom_;
  Waiter* writerIdle_ = nullptr;
  boost::intrusive::list<SendDeadline, boost::intrusive::constant_time_size<false>> deadlines_;
  Waiter* deadlineSleep_ = nullptr;
  bool deadlinesIdle_ = false;  // expireLateSenders waits for a sender, with no timer set

  std::uint32_t pingId_ = 0;
  std::unordered_map<std::uint32_t, Waiter*> pings_;
  Waiter* keepAliveSleep_ = nullptr;
  std::uint64_t pingsAnswered_ = 0;
  std::deque<std::uint32_t> pingAnswers_;  // ids of pings still to answer, oldest first
  bool pingReplier_ = false;               // replyToPings is running
  std::uint64_t discardedBytes_ = 0;

  bool goAwaySent_ = false;
  bool goAwayReceived_ = false;
  std::optional<Error> endReason_;
};

}  // namespace protocol::yamux
