#include "cmd/cli/forward.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/cli/platform.h"
#include "cmd/cli/stats.h"
#include "pkg/protocol/output.h"
#include "pkg/protocol/yamux/const.h"

namespace cli {
namespace {

using asio::ip::tcp;
using protocol::Error;
using protocol::ErrorCode;

// Local → relay: each read of the local connection, of at most 32 KiB, becomes one data frame.
// The relay returns window 128 KiB at a time, which full reads then use up exactly (reads of
// less would leave a few bytes of window over, read and sent on their own).
constexpr std::size_t kLocalReadSize = 32 * 1024;
constexpr std::size_t kFrameSpan = protocol::yamux::kHeaderSize + kLocalReadSize;
// Up to this many full reads in a row go to the relay together, in one TLS write.
constexpr std::size_t kFramesPerWrite = 4;
constexpr std::size_t kCopyBufferSize = kFrameSpan * kFramesPerWrite;
// Relay → local: the most bytes lent out of the stream for one write to the local service (the
// whole window, written with one gathering write).
constexpr std::size_t kRelayBatchLimit = 256 * 1024;
constexpr auto kLocalConnectLimit = std::chrono::seconds(5);
// Reads up to this size give the copy buffer back before their write (see copyLocalToRelay).
constexpr std::size_t kShortRead = 4096;

// Copy buffers for local → relay, taken only while bytes move, so an idle connection holds none.
// The tunnel runs on one thread; the pool keeps a few spare buffers for the next reads.
class CopyBufferPool {
 public:
  static constexpr std::size_t kMaxSpare = 4;

  // A buffer that goes back to the pool when it goes out of scope.
  struct Lease {
    CopyBufferPool& pool;
    std::unique_ptr<char[]> data;
    ~Lease() { giveBack(); }
    void giveBack() { pool.give(std::move(data)); }
  };

  Lease take() {
    std::unique_ptr<char[]> buffer;
    if (spare_.empty()) {
      buffer.reset(new char[kCopyBufferSize]);
    } else {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    return Lease{*this, std::move(buffer)};
  }

 private:
  void give(std::unique_ptr<char[]> buffer) {
    if (buffer && spare_.size() < kMaxSpare) spare_.push_back(std::move(buffer));
  }
  std::vector<std::unique_ptr<char[]>> spare_;
};

CopyBufferPool& copyBuffers() {
  thread_local CopyBufferPool pool;
  return pool;
}

// What both copy directions of one forwarded stream share.
struct Forwarder {
  Forwarder(std::shared_ptr<protocol::yamux::Stream> stream, tcp::socket local)
      : conn(std::move(stream)), local(std::move(local)) {}
  statTrackingConn conn;
  platform::WatchedSocket local;
};

// Connects to 127.0.0.1:port, giving up after 5 seconds.
asio::awaitable<protocol::Result<tcp::socket>> connectLocal(std::int64_t port) {
  using namespace asio::experimental::awaitable_operators;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) co_return Error("dial tcp: address " + std::to_string(port) + ": invalid port");
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, kLocalConnectLimit);
  ErrorCode ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto winner = co_await (socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec)) ||
                          timer.async_wait(asio::use_awaitable));
  if (winner.index() == 1) co_return Error("dial tcp " + address + ": i/o timeout");
  if (ec) co_return Error("dial tcp " + address + ": connect: " + protocol::ioErrorText(ec), ec);
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // local → relay reads only what is there once the socket is readable
  if (ec) co_return Error("dial tcp " + address + ": " + protocol::ioErrorText(ec), ec);
  co_return std::move(socket);
}

// Writes what the (non-blocking) local socket takes at once, usually every buffer in one system
// call and no turn of the event loop; returns how much that was.
std::size_t writeLocalNow(tcp::socket& local, const std::vector<asio::const_buffer>& buffers, ErrorCode& ec) {
  std::size_t sent = local.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return sent;
}

// Writes the buffers' bytes from offset on, once there is room for them.
asio::awaitable<void> writeLocalRest(tcp::socket& local, const std::vector<asio::const_buffer>& buffers,
                                     std::size_t offset, ErrorCode& ec) {
  std::vector<asio::const_buffer> rest;
  auto first = buffers.begin();
  while (offset >= first->size()) offset -= (first++)->size();
  rest.assign(first, buffers.end());
  rest.front() += offset;
  co_await asio::async_write(local, rest, asio::redirect_error(asio::use_awaitable, ec));
}

// Relay → local: the stream's received chunks are written to the local service as they are,
// lent rather than copied. At the end of the stream the local service is told (its read sees
// the end) and may still answer; after a reset or a failed read the local connection is closed.
asio::awaitable<void> copyRelayToLocal(std::shared_ptr<Forwarder> f) {
  ErrorCode ec;
  protocol::yamux::LentBytes lent;  // reused, so a batch allocates nothing
  for (;;) {
    auto n = co_await f->conn.lend(lent, kRelayBatchLimit);
    if (!n) {
      if (protocol::isEndOfStream(n.error().code())) f->local.shutdown(tcp::socket::shutdown_send, ec);
      else f->local.close(ec);
      co_return;
    }
    std::size_t sent = writeLocalNow(f->local, lent.buffers(), ec);
    if (!ec && sent < asio::buffer_size(lent.buffers())) co_await writeLocalRest(f->local, lent.buffers(), sent, ec);
    if (ec) {
      f->conn.discardIncoming();  // nothing can take what the relay sends from now on
      co_return;
    }
    lent.release();
  }
}

// Reads what the local connection holds into block, one read per frame of up to kFrameSpan
// bytes, each read after the room for its frame header, while the reads come back full and the
// window allows more; returns the bytes of block filled, headers' room included. full is set when
// the last read filled its frame, so more is likely waiting; ec is set as the last read left it.
std::size_t readFrames(Forwarder& f, char* block, std::size_t window, bool& full, ErrorCode& ec) {
  constexpr std::size_t header = protocol::yamux::kHeaderSize;
  std::size_t used = 0;
  full = false;
  while (used < kCopyBufferSize && window > 0) {
    std::size_t want = std::min(kLocalReadSize, window);
    std::size_t n = f.local.readAvailable(asio::buffer(block + used + header, want), ec);
    if (n > 0) used += header + n;
    window -= n;
    full = n == kLocalReadSize;
    if (n < want || ec) break;
  }
  return used;
}

// Local → relay, until the local service ends its side or a stream write fails. Nothing is read
// before the relay has given window for it, and the copy buffer is taken only then: a stream
// the relay does not take more from holds no buffer. Several full reads leave in one write.
asio::awaitable<void> copyLocalToRelay(Forwarder& f) {
  ErrorCode ec;
  bool readable = false;
  for (;;) {
    if (!readable) {
      co_await f.local.waitReadable(ec);
      if (ec) co_return;
    }
    std::size_t window = co_await f.conn.waitSendWindow();
    if (window == 0) co_return;  // the stream takes no more
    auto buffer = copyBuffers().take();
    bool full = false;
    std::size_t used = readFrames(f, buffer.data.get(), window, full, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    readable = full;
    char* bytes = buffer.data.get();
    std::unique_ptr<char[]> shortRead;
    if (used > 0 && used <= protocol::yamux::kHeaderSize + kShortRead) {
      // A write waits for the batch its frame leaves in, and many connections wait so at once:
      // each holding a copy buffer meanwhile, they would take new ones from malloc, whose
      // heap then grows and shrinks by them (brk calls, fresh pages to fault in) over and over.
      // A short read moves to a buffer of its own size, cheap to allocate, and the copy buffer
      // goes back at once.
      shortRead.reset(new char[used]);
      std::memcpy(shortRead.get(), bytes, used);
      buffer.giveBack();
      bytes = shortRead.get();
    }
    if (used > 0) {
      auto block = std::span(reinterpret_cast<std::uint8_t*>(bytes), used);
      auto written = co_await f.conn.writeFrames(block, kFrameSpan);
      if (!written) co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> handleStream(std::shared_ptr<protocol::yamux::Stream> stream, std::int64_t localPort) {
  auto local = co_await connectLocal(localPort);
  if (!local) {
    protocol::writeStdout("Failed to connect to local port " + std::to_string(localPort) + ": " +
                          local.error().text() + "\n", protocol::LineKind::repeated);
    stream->discardIncoming();  // no one will read it: what the relay still sends is dropped
    co_await stream->close();
    co_return;
  }
  auto forwarder = std::make_shared<Forwarder>(std::move(stream), std::move(local.value()));
  asio::co_spawn(co_await asio::this_coro::executor, copyRelayToLocal(forwarder), asio::detached);
  co_await copyLocalToRelay(*forwarder);
  ErrorCode ignored;
  forwarder->local.close(ignored);
  co_await forwarder->conn.close();
}

}  // namespace cli
