#include "cmd/cli/stats.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/protocol/output.h"

namespace cli {
namespace {

// Set once the session has ended; the printer's next tick then prints nothing.
bool statsStopped = false;

}  // namespace

asio::awaitable<protocol::Result<std::size_t>> statTrackingConn::read(asio::mutable_buffer buffer) {
  auto n = co_await stream_->read(buffer);
  if (n && *n > 0) rxBytes.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<protocol::Result<std::size_t>> statTrackingConn::lend(protocol::yamux::LentBytes& out,
                                                                     std::size_t limit) {
  return stream_->lend(out, limit, &rxBytes);
}

// Not a coroutine of its own: the stream counts what goes out, also when the write then fails.
asio::awaitable<protocol::Result<std::size_t>> statTrackingConn::write(asio::const_buffer data) {
  return stream_->write(data, &txBytes);
}

std::string statsLine(std::uint64_t tx, std::uint64_t rx) {
  return "[STATS] TX: " + std::to_string(tx) + " RX: " + std::to_string(rx) + "\n";
}

asio::awaitable<void> runStatsPrinter() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (statsStopped) co_return;
    std::uint64_t tx = txBytes.load(std::memory_order_relaxed);
    std::uint64_t rx = rxBytes.load(std::memory_order_relaxed);
    if (tx > 0 || rx > 0) protocol::writeStdout(statsLine(tx, rx), protocol::LineKind::stats);
  }
}

void stopStatsPrinter() { statsStopped = true; }

}  // namespace cli
