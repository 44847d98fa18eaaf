// An in-memory ByteStream pair for tests and fuzz targets: what one end writes, the other reads.
// Both ends live on one executor. A capacity makes writers wait, like a full socket buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "pkg/protocol/byte_stream.h"
#include "pkg/protocol/yamux/wait.h"

namespace protocol::yamux {

class MemoryPipe;

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<MemoryPipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~MemoryStream() override;
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, ErrorCode& ec) override;
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) override;
  // Takes the bytes at once, like a TLS connection's output buffer: what the capacity leaves no
  // room for waits, behind everything written before, for the next writeAll.
  bool writeNow(std::span<const asio::const_buffer> buffers, bool& pending, ErrorCode& ec) override;
  // Closes both directions: pending and later operations of this end fail, the other end reads
  // what was written and then end of stream.
  void close() override;
  asio::any_io_executor executor() override;
  // Ends this side's writing only (the other end reads end of stream after the data).
  void shutdownWrite();
  // Bytes written by this end that the other end has not read yet.
  std::size_t unreadByPeer() const;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
  int side_;
};

// Makes two connected ends; capacity bounds the bytes waiting in each direction (0: unbounded).
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> makeMemoryStreamPair(
    asio::any_io_executor executor, std::size_t capacity = 0);

}  // namespace protocol::yamux
