// Traffic counters: every byte that crosses a forwarded stream, and the once-a-second report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "pkg/protocol/yamux/api.h"

namespace cli {

namespace asio = boost::asio;

// Process-wide totals, never reset: TX is local service → relay, RX is relay → local service.
inline std::atomic<std::uint64_t> txBytes{0};
inline std::atomic<std::uint64_t> rxBytes{0};

// A stream whose reads and writes add to the counters; it closes nothing by itself.
class statTrackingConn {
 public:
  explicit statTrackingConn(std::shared_ptr<protocol::yamux::Stream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<protocol::Result<std::size_t>> read(asio::mutable_buffer buffer);
  // Like read, with the bytes lent out of the stream rather than copied (see Stream::lend).
  asio::awaitable<protocol::Result<std::size_t>> lend(protocol::yamux::LentBytes& out, std::size_t limit);
  asio::awaitable<protocol::Result<std::size_t>> write(asio::const_buffer data);
  // The send window the relay allows now, once there is some (see Stream::waitSendWindow).
  asio::awaitable<std::size_t> waitSendWindow() { return stream_->waitSendWindow(); }
  // Sends data frames laid out in block, counting their payload (see Stream::writeFrames).
  asio::awaitable<protocol::Result<std::size_t>> writeFrames(std::span<std::uint8_t> block, std::size_t stride) {
    return stream_->writeFrames(block, stride, &txBytes);
  }
  asio::awaitable<void> close() { return stream_->close(); }
  // No one reads the stream any more (see Stream::discardIncoming).
  void discardIncoming() { stream_->discardIncoming(); }

 private:
  std::shared_ptr<protocol::yamux::Stream> stream_;
};

// The "[STATS] TX: %d RX: %d" line.
std::string statsLine(std::uint64_t tx, std::uint64_t rx);

// Prints the totals once a second while either is above 0, until stopStatsPrinter().
asio::awaitable<void> runStatsPrinter();

// Ends the once-a-second report, so that the line printed next stays the last one.
void stopStatsPrinter();

}  // namespace cli
