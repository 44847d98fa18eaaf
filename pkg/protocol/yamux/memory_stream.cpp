#include "pkg/protocol/yamux/memory_stream.h"

#include <algorithm>
#include <span>

#include <boost/asio/error.hpp>

namespace protocol::yamux {

// The shared state of both ends: one byte queue per direction.
class MemoryPipe {
 public:
  MemoryPipe(asio::any_io_executor executor, std::size_t capacity) : executor_(std::move(executor)), capacity_(capacity) {}

  struct Direction {
    std::deque<std::uint8_t> bytes;
    // Bytes written and not yet in bytes for want of room; every write passes through here, in
    // order, like a TLS connection's output buffer.
    std::deque<std::uint8_t> outbox;
    bool writerDone = false;  // no more bytes will come
    WaitList readers;
    WaitList writers;

    void take(std::span<const asio::const_buffer> buffers) {
      for (const auto& b : buffers) {
        auto data = static_cast<const std::uint8_t*>(b.data());
        outbox.insert(outbox.end(), data, data + b.size());
      }
    }
    // Moves as much of the outbox into bytes as the capacity (0: unbounded) has room for.
    void passOn(std::size_t capacity) {
      std::size_t room = capacity == 0 ? outbox.size() : capacity - std::min(capacity, bytes.size());
      std::size_t n = std::min(room, outbox.size());
      if (n == 0) return;
      bytes.insert(bytes.end(), outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(n));
      outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(n));
      readers.notifyAll();
    }
  };

  asio::any_io_executor executor_;
  std::size_t capacity_;
  Direction dir_[2];  // dir_[i]: bytes written by side i
  bool closed_[2] = {false, false};
};

MemoryStream::~MemoryStream() { close(); }

asio::any_io_executor MemoryStream::executor() { return pipe_->executor_; }

asio::awaitable<std::size_t> MemoryStream::readSome(asio::mutable_buffer buffer, ErrorCode& ec) {
  auto pipe = pipe_;
  ec.clear();
  auto& in = pipe->dir_[1 - side_];
  for (;;) {
    if (pipe->closed_[side_]) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (!in.bytes.empty()) break;
    if (in.writerDone) {
      ec = asio::error::eof;
      co_return 0;
    }
    co_await in.readers.wait(pipe->executor_);
  }
  std::size_t n = std::min(buffer.size(), in.bytes.size());
  std::copy_n(in.bytes.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
  in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  in.writers.notifyAll();
  co_return n;
}

bool MemoryStream::writeNow(std::span<const asio::const_buffer> buffers, bool& pending, ErrorCode& ec) {
  ec.clear();
  auto& out = pipe_->dir_[side_];
  if (pipe_->closed_[0] || pipe_->closed_[1] || out.writerDone) return false;  // writeAll reports it
  out.take(buffers);
  out.passOn(pipe_->capacity_);
  pending = !out.outbox.empty();
  return true;
}

asio::awaitable<void> MemoryStream::writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) {
  auto pipe = pipe_;
  ec.clear();
  auto& out = pipe->dir_[side_];
  out.take(buffers);
  while (!out.outbox.empty()) {
    if (pipe->closed_[side_] || out.writerDone) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (pipe->closed_[1 - side_]) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    out.passOn(pipe->capacity_);
    if (!out.outbox.empty()) co_await out.writers.wait(pipe->executor_);
  }
}

void MemoryStream::close() {
  if (pipe_->closed_[side_]) return;
  pipe_->closed_[side_] = true;
  for (auto& d : pipe_->dir_) {
    d.readers.notifyAll();
    d.writers.notifyAll();
  }
  pipe_->dir_[side_].writerDone = true;
  // The peer's unread input from us stays readable; what we had not read is dropped.
  pipe_->dir_[1 - side_].bytes.clear();
  pipe_->dir_[1 - side_].writerDone = true;
}

void MemoryStream::shutdownWrite() {
  pipe_->dir_[side_].writerDone = true;
  pipe_->dir_[side_].readers.notifyAll();
}

std::size_t MemoryStream::unreadByPeer() const {
  return pipe_->dir_[side_].bytes.size() + pipe_->dir_[side_].outbox.size();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> makeMemoryStreamPair(
    asio::any_io_executor executor, std::size_t capacity) {
  auto pipe = std::make_shared<MemoryPipe>(std::move(executor), capacity);
  return {std::make_unique<MemoryStream>(pipe, 0), std::make_unique<MemoryStream>(pipe, 1)};
}

}  // namespace protocol::yamux
