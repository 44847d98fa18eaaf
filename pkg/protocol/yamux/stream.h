// One stream the relay opened: its state machine, both flow-control windows and the receive
// buffer. Read, write and close may be called from different tasks of the same executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/protocol/yamux/api.h"
#include "pkg/protocol/yamux/const.h"
#include "pkg/protocol/yamux/recv_buffer.h"
#include "pkg/protocol/yamux/wait.h"

namespace protocol::yamux {

class SessionImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id);
  ~StreamImpl() override;

  std::uint32_t id() const override { return id_; }
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
  asio::awaitable<Result<std::size_t>> lend(LentBytes& out, std::size_t limit,
                                            std::atomic<std::uint64_t>* received = nullptr) override;
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer data, std::atomic<std::uint64_t>* sent = nullptr) override;
  asio::awaitable<std::size_t> waitSendWindow() override;
  asio::awaitable<Result<std::size_t>> writeFrames(std::span<std::uint8_t> block, std::size_t stride,
                                                   std::atomic<std::uint64_t>* sent = nullptr) override;
  asio::awaitable<void> close() override;
  void discardIncoming() override;

  // -- used by the session --
  StreamState state() const { return state_; }
  std::uint32_t recvWindow() const { return recvWindow_; }
  std::uint32_t sendWindow() const { return sendWindow_; }
  // Sends the ACK that accepts the stream, with any window that is due.
  asio::awaitable<Result<void>> acknowledge();
  // Applies ACK, FIN and RST of a received frame.
  Result<void> processFlags(std::uint16_t flags);
  // Applies a received window update: flags, then more send window.
  Result<void> incrSendWindow(const Header& header);
  bool discarding() const { return discarding_; }
  // Accounts for n bytes that arrived while discarding; true when a window update is due.
  bool noteDiscarded(std::size_t n);
  // The window update due after discarded bytes, queued without waiting for its write, from a
  // task of its own: the frames already received (a FIN right behind the data) are handled
  // first, so no window goes back for a stream the relay has finished.
  void returnDiscardedWindowSoon();
  // Takes payload bytes into the receive buffer (the window was checked by the caller).
  void deliver(const std::uint8_t* data, std::size_t n);
  void deliverChunk(std::unique_ptr<std::uint8_t[]> chunk, std::size_t n);
  // Closes the stream without sending anything (session end, close timer).
  void forceClose();
  // Resets a stream nobody owns (its accept failed): closed here, RST queued for the relay.
  void abandon();

  // Memory the receive buffer holds, for tests of the memory bound.
  std::size_t bufferedBytes() const { return recvBuffer_.size(); }
  std::size_t bufferCapacity() const { return recvBuffer_.capacity(); }

 private:
  // Whether a read can go ahead: true when bytes are buffered, else the end of stream, a reset
  // or a deferred failure; false for a zero-length read with nothing buffered; nullopt when the
  // read must wait (for readable_).
  std::optional<Result<bool>> readableNow(bool zeroLength);
  // Returns window for bytes just taken out and keeps a failure to do so for the next read.
  asio::awaitable<void> afterRead();
  asio::awaitable<void> returnDiscardedWindow();
  // True once the relay has sent FIN or RST: it sends no more data on the stream.
  bool relayFinished() const;
  // True while data may still be sent; sendRefusal() says why not once it may not.
  bool sendable() const;
  Error sendRefusal() const;
  // Receive window the application has made room for and the relay has not been given back.
  std::uint32_t windowToReturn() const;
  // True when a read has made room for a window update (see sendWindowUpdate), or the ACK is due.
  bool windowUpdateDue() const;
  asio::awaitable<Result<void>> sendWindowUpdate();
  asio::awaitable<void> runCloseTimer();
  asio::awaitable<void> sendReset();
  void stopCloseTimer();
  void notifyWaiting();
  // Flags due on the next window update: ACK once, when the stream is accepted.
  std::uint16_t takeSendFlags();

  std::shared_ptr<SessionImpl> session_;
  std::uint32_t id_;
  StreamState state_ = StreamState::kSynReceived;
  bool writing_ = false;  // a write is in progress; the next one waits for it
  bool discarding_ = false;  // no one reads: arriving data is dropped
  bool discardedWindowDue_ = false;  // returnDiscardedWindow is about to run
  std::uint32_t recvWindow_ = kInitialStreamWindow;
  std::uint32_t sendWindow_ = kInitialStreamWindow;
  RecvBuffer recvBuffer_;
  std::optional<Error> pendingReadError_;
  WaitList readable_;
  WaitList writable_;
  WaitList writeTurn_;
  Waiter* closeTimer_ = nullptr;
};

}  // namespace protocol::yamux
