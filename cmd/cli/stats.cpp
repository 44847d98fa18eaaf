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
  auto n = co_await stream_->lend(out, limit);
  if (n && *n > 0) rxBytes.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<protocol::Result<std::size_t>> statTrackingConn::write(asio::const_buffer data) {
  std::size_t sent = 0;
  auto n = co_await stream_->write(data, &sent);
  // What went out counts even when the write then failed.
  if (sent > 0) txBytes.fetch_add(sent, std::memory_order_relaxed);
  co_return n;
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
