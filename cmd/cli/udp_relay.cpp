#include "cmd/cli/udp_relay.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/platform.h"
#include "pkg/protocol/udp_frame.h"
#include "pkg/protocol/yamux/wait.h"

namespace cli {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using protocol::Error;
using protocol::ErrorCode;
using protocol::yamux::Stream;
using Clock = std::chrono::steady_clock;

// One peer address of the relay: its local socket and when a datagram last passed either way.
struct Peer {
  std::shared_ptr<platform::WatchedDatagramSocket> socket;
  Clock::time_point lastActive = Clock::now();

  void close() {
    ErrorCode ignored;
    socket->close(ignored);  // its reply pump ends
  }
};

// The peers by address text, bounded in number and in idle time.
class PeerTable {
 public:
  explicit PeerTable(UdpPeerLimits limits) : limits_(limits) {}
  ~PeerTable() {
    for (auto& [address, peer] : peers_) peer->close();
  }

  // The peer for address, or null when it has no socket yet.
  Peer* find(std::string_view address) {
    auto it = peers_.find(address);
    return it == peers_.end() ? nullptr : it->second.get();
  }
  // Adds a peer, first closing the one idle the longest when the table is full.
  void add(const std::string& address, std::shared_ptr<Peer> peer) {
    if (peers_.size() >= limits_.maxPeers) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second->lastActive < b.second->lastActive;
      });
      oldest->second->close();
      peers_.erase(oldest);
    }
    peers_.emplace(address, std::move(peer));
  }
  // Closes the peers idle for longer than the limit.
  void expire() {
    auto now = Clock::now();
    std::erase_if(peers_, [&](auto& entry) {
      if (now - entry.second->lastActive < limits_.idle) return false;
      entry.second->close();
      return true;
    });
  }
  Clock::duration sweepInterval() const { return limits_.idle / 4; }

 private:
  UdpPeerLimits limits_;
  // Looked up by the address text of every frame without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::shared_ptr<Peer>, TextHash, std::equal_to<>> peers_;
};

// Expires idle peers a few times per idle period, until the timer is cancelled.
asio::awaitable<void> sweepPeers(std::shared_ptr<PeerTable> table, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(table->sweepInterval());
    ErrorCode ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    table->expire();
  }
}

// Opens a non-blocking socket bound to 127.0.0.1 on a port the system chooses, for one peer.
std::shared_ptr<platform::WatchedDatagramSocket> openPeerSocket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  ErrorCode ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return nullptr;
  platform::ignoreUdpResets(socket);
  return std::make_shared<platform::WatchedDatagramSocket>(std::move(socket));
}

// The replies of every peer on their way to the tunnel stream. The pumps add frames; one writer
// takes all that waits at once, so the replies that arrive in one turn of the event loop leave
// in one stream write (and so one data frame and one TLS record) instead of one each.
class Replies {
 public:
  // The frames waiting beyond which pumps take no more datagrams until the writer catches up.
  static constexpr std::size_t kWaitingLimit = 64 * 1024;
  // Datagrams one pump takes from its socket at a time.
  static constexpr std::size_t kSlots = 8;

  Replies(asio::any_io_executor executor, std::shared_ptr<Stream> stream)
      : executor_(std::move(executor)), stream_(std::move(stream)), wake_(executor_) {}

  // Where a pump receives datagrams: shared by all, since each copies what it received into a
  // frame before anything else runs. Not zeroed, so only the pages datagrams use are touched.
  std::span<platform::DatagramSlot> slots() {
    if (!area_) {
      area_.reset(new std::uint8_t[kSlots * protocol::kMaxUdpPayload]);
      for (std::size_t i = 0; i < kSlots; ++i)
        slots_[i].buffer = asio::buffer(area_.get() + i * protocol::kMaxUdpPayload, protocol::kMaxUdpPayload);
    }
    return slots_;
  }
  // True when the writer is behind and pumps must wait before adding replies.
  bool full() const { return !stopped_ && waiting_.size() >= kWaitingLimit; }
  // Returns once more replies may be added.
  asio::awaitable<void> waitRoom() {
    while (full()) co_await room_.wait(executor_);
  }
  // Queues the reply frame for address; dropped once the relay has stopped.
  void add(std::string_view address, asio::const_buffer payload) {
    if (stopped_) return;
    (void)protocol::AppendUDPFrame(waiting_, address, payload);  // the relay's address and a datagram always fit
    wake_.wake();
  }
  // Writes what waits, all of it at a time, until stop(). A batch that cannot be written is lost.
  asio::awaitable<void> run() {
    while (!stopped_) {
      if (waiting_.empty()) {
        co_await wake_.wait();
        continue;
      }
      waiting_.swap(writing_);
      room_.notifyAll();
      (void)co_await stream_->write(asio::buffer(writing_));
      writing_.clear();
    }
  }
  void stop() {
    stopped_ = true;
    wake_.wake();
    room_.notifyAll();
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Stream> stream_;
  std::vector<std::uint8_t> waiting_;  // frames added since the last write began
  std::vector<std::uint8_t> writing_;  // frames of the write in progress
  protocol::yamux::Waiter wake_;
  protocol::yamux::WaitList room_;
  std::unique_ptr<std::uint8_t[]> area_;
  std::array<platform::DatagramSlot, kSlots> slots_;
  bool stopped_ = false;
};

// Frames every reply the local service sends to this peer's socket back onto the stream, under
// the peer's address text, taking all the datagrams waiting at each wake-up. Ends when the
// socket fails or is closed. A waiting pump holds no buffer: an idle peer costs only its socket
// and this coroutine.
asio::awaitable<void> pumpReplies(std::shared_ptr<Peer> peer, std::shared_ptr<Replies> replies, std::string address) {
  for (;;) {
    if (replies->full()) co_await replies->waitRoom();
    ErrorCode ec;
    co_await peer->socket->waitReadable(ec);
    if (ec) co_return;
    auto slots = replies->slots();
    std::size_t received = peer->socket->receiveAvailable(slots, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return;
    peer->lastActive = Clock::now();
    for (std::size_t i = 0; i < received; ++i) replies->add(address, asio::buffer(slots[i].buffer.data(), slots[i].size));
  }
}

// Sends a datagram the socket could not take at once, once its send buffer has room. The socket
// is held, as the peer may expire meanwhile. Its result is not looked at: a datagram nobody
// receives is lost without a word.
asio::awaitable<void> sendWhenWritable(std::shared_ptr<platform::WatchedDatagramSocket> socket, asio::const_buffer payload,
                                       const udp::endpoint& service) {
  ErrorCode ec;
  co_await socket->async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) socket->send_to(payload, service, 0, ec);
}

}  // namespace

asio::awaitable<protocol::Result<void>> runUdpRelay(protocol::yamux::Session& session, std::int64_t localPort,
                                                    UdpPeerLimits limits) {
  auto accepted = co_await session.accept();
  if (!accepted) co_return Error::wrap("failed to accept UDP stream", accepted.error());
  std::shared_ptr<Stream> stream = std::move(accepted.value());

  if (localPort < 0 || localPort > 65535) {
    co_await stream->close();
    co_return Error::wrap("failed to resolve local udp address",
                          Error("address " + std::to_string(localPort) + ": invalid port"));
  }
  const udp::endpoint service(asio::ip::address_v4::loopback(), static_cast<unsigned short>(localPort));
  auto executor = co_await asio::this_coro::executor;
  auto peers = std::make_shared<PeerTable>(limits);
  auto sweep = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, sweepPeers(peers, sweep), asio::detached);
  auto replies = std::make_shared<Replies>(executor, stream);
  asio::co_spawn(executor, [replies]() { return replies->run(); }, asio::detached);

  protocol::UDPFrameReader frames;
  for (;;) {
    std::optional<protocol::UDPFrameReader::View> frame = frames.takeHeld();
    if (!frame) {
      auto read = co_await frames.next(*stream);
      if (!read) break;
      frame = *read;
    }
    Peer* peer = peers->find(frame->address);
    if (!peer) {
      auto socket = openPeerSocket(executor);
      if (!socket) continue;  // dropped; the next frame from this peer tries again
      auto added = std::make_shared<Peer>(Peer{std::move(socket)});
      std::string address(frame->address);
      peers->add(address, added);
      asio::co_spawn(executor, pumpReplies(added, replies, std::move(address)), asio::detached);
      peer = added.get();
    }
    peer->lastActive = Clock::now();
    ErrorCode ec;  // the socket takes a datagram at once but for a full send buffer
    peer->socket->send_to(frame->payload, service, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      co_await sendWhenWritable(peer->socket, frame->payload, service);
  }
  replies->stop();
  sweep->cancel();
  co_await stream->close();
  co_return protocol::Result<void>{};
}

}  // namespace cli
