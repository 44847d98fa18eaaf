// In-memory byte streams that hand a fuzz input to the readers, in chunks whose sizes the
// input itself chooses, so every split of a message across reads is tried.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/protocol/byte_stream.h"

namespace fuzz {

namespace asio = boost::asio;

// Splits an input into a chunk limit (its first byte, 1 to 256) and the bytes to serve.
struct Feed {
  std::size_t chunk = 1;
  std::string_view bytes;

  Feed(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
      chunk = std::size_t(data[0]) + 1;
      bytes = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
  }

  // The next piece of at most max bytes (and at most one chunk); empty at the end.
  std::string_view take(std::size_t max) {
    std::size_t n = std::min({max, chunk, bytes.size()});
    std::string_view piece = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return piece;
  }
};

// A connection whose peer sends the feed and then ends the stream; what we write is kept.
class MemoryByteStream final : public protocol::ByteStream {
 public:
  MemoryByteStream(asio::io_context& context, Feed feed) : context_(context), feed_(feed) {}

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, protocol::ErrorCode& ec) override {
    ec.clear();
    // Let the other tasks run between reads, as a real connection does while it waits.
    co_await asio::post(context_, asio::use_awaitable);
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    std::string_view piece = feed_.take(buffer.size());
    if (piece.empty() && buffer.size() > 0) {
      ec = asio::error::eof;
      co_return 0;
    }
    co_return asio::buffer_copy(buffer, asio::buffer(piece.data(), piece.size()));
  }

  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, protocol::ErrorCode& ec) override {
    ec.clear();
    if (closed_) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    for (const auto& b : buffers) written_.append(static_cast<const char*>(b.data()), b.size());
    if (written_.size() > (1u << 20)) written_.clear();  // only the amount matters, not the bytes
  }

  void close() override { closed_ = true; }
  asio::any_io_executor executor() override { return context_.get_executor(); }

  const std::string& written() const { return written_; }
  // How many of the feed's bytes are still unread.
  std::size_t unread() const { return feed_.bytes.size(); }

 private:
  asio::io_context& context_;
  Feed feed_;
  std::string written_;
  bool closed_ = false;
};

}  // namespace fuzz
