// The multiplexer's public face, as the tunnel uses it. (Agreed interface; the session, stream
// and const files implement it.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "pkg/protocol/byte_stream.h"
#include "pkg/protocol/error.h"
#include "pkg/protocol/yamux/recv_buffer.h"

namespace protocol::yamux {

// Every setting of the client; the defaults are the ones the relay relies on.
struct Config {
  std::size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(30);
  std::chrono::milliseconds connectionWriteTimeout = std::chrono::seconds(10);
  std::uint32_t maxStreamWindowSize = 256 * 1024;
  std::chrono::milliseconds streamCloseTimeout = std::chrono::seconds(300);
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::uint32_t id() const = 0;
  // Up to buffer.size() bytes; waits while nothing is buffered. At the end of the stream the
  // error's code is asio::error::eof and its text "EOF"; after RST the text is "connection reset".
  virtual asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) = 0;
  // Like read, but instead of copying, hands the buffered bytes themselves to out: whole chunks,
  // the first always, then more while the total stays within limit. They count as read (window
  // is returned for them) and stay valid until out releases them, whatever becomes of the
  // stream or the session meanwhile.
  // When given, *received grows by the bytes lent.
  virtual asio::awaitable<Result<std::size_t>> lend(LentBytes& out, std::size_t limit,
                                                    std::atomic<std::uint64_t>* received = nullptr) = 0;
  // Sends every byte (as data frames within the send window); returns when all are written.
  // When given, *sent grows by the bytes of each frame handed to the connection, as it goes, so
  // it also counts a write that fails part-way (a reset after some frames went out).
  virtual asio::awaitable<Result<std::size_t>> write(asio::const_buffer data,
                                                     std::atomic<std::uint64_t>* sent = nullptr) = 0;
  // Waits until the relay has given window to send on and the connection can take a frame,
  // and returns how many bytes the window allows now; 0 once writes can no longer succeed (the stream was closed or reset, or the session
  // ended). A caller can so read what it sends only when it can send it at once.
  virtual asio::awaitable<std::size_t> waitSendWindow() = 0;
  // Sends data frames laid out one after another in block, each stride bytes long except the
  // last, which may be shorter. The first kHeaderSize bytes of each frame are left free for its
  // header, filled in here; every frame carries at least one byte, and together they fit the
  // send window (see waitSendWindow). They leave together, in one piece. Returns the payload
  // bytes sent; *sent grows by them.
  virtual asio::awaitable<Result<std::size_t>> writeFrames(std::span<std::uint8_t> block, std::size_t stride,
                                                           std::atomic<std::uint64_t>* sent = nullptr) = 0;
  // Half-closes the client's side (FIN); closing again does nothing. Never fails.
  virtual asio::awaitable<void> close() = 0;
  // Tells the stream that no one will read it again: what it holds is freed, and data that
  // arrives later is dropped (and counted), with its window still returned so the relay is not
  // stalled. Reads end with EOF from then on. Our FIN then carries all the window the relay
  // will need, so nothing more is sent for the stream once our side is closed.
  virtual void discardIncoming() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The next stream the relay opened (ACK sent), or the reason the session ended.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> accept() = 0;
};

// Starts the client session on conn: receiver, writer and keepalive run on conn's executor.
// Sessions and streams are not thread-safe: call them from coroutines on that executor (the
// tunnel's one io_context thread). Streams from accept() may be read, written and closed from
// different coroutines at once.
Result<std::shared_ptr<Session>> NewYamuxClient(std::unique_ptr<ByteStream> conn, Config config = {});

}  // namespace protocol::yamux
