#include "cmd/cli/udp_relay.h"

#include <algorithm>
#include <map>
#include <string>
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
  std::shared_ptr<udp::socket> socket;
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

  // The peer for address, or nothing when it has no socket yet.
  std::shared_ptr<Peer> find(const std::string& address) {
    auto it = peers_.find(address);
    return it == peers_.end() ? nullptr : it->second;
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
  std::map<std::string, std::shared_ptr<Peer>> peers_;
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
std::shared_ptr<udp::socket> openPeerSocket(const asio::any_io_executor& executor) {
  auto socket = std::make_shared<udp::socket>(executor);
  ErrorCode ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return nullptr;
  platform::ignoreUdpResets(*socket);
  return socket;
}

// The receive buffer every reply pump of the tunnel's thread shares: a pump takes a datagram
// into it only once one is waiting, and the frame is copied out of it before anything else runs.
std::vector<std::uint8_t>& sharedReceiveBuffer() {
  thread_local std::vector<std::uint8_t> buffer(protocol::kMaxUdpPayload);
  return buffer;
}

// Frames every reply the local service sends to this peer's socket back onto the stream,
// under the peer's address text. Ends when the socket fails or is closed. A waiting pump holds
// no receive buffer, so an idle peer costs only its socket and this coroutine.
asio::awaitable<void> pumpReplies(std::shared_ptr<Peer> peer, std::shared_ptr<Stream> stream, std::string address) {
  for (;;) {
    ErrorCode ec;
    co_await peer->socket->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& buffer = sharedReceiveBuffer();
    udp::endpoint sender;
    std::size_t n = peer->socket->receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return;
    peer->lastActive = Clock::now();
    // WriteUDPFrame copies the datagram into its frame before it first waits.
    auto written = co_await protocol::WriteUDPFrame(*stream, address, asio::buffer(buffer.data(), n));
    (void)written;  // a reply that cannot be written is lost; the pump carries on
  }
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

  for (;;) {
    auto frame = co_await protocol::ReadUDPFrame(*stream);
    if (!frame) break;
    auto peer = peers->find(frame->address);
    if (!peer) {
      auto socket = openPeerSocket(executor);
      if (!socket) continue;  // dropped; the next frame from this peer tries again
      peer = std::make_shared<Peer>(Peer{std::move(socket)});
      peers->add(frame->address, peer);
      asio::co_spawn(executor, pumpReplies(peer, stream, frame->address), asio::detached);
    }
    peer->lastActive = Clock::now();
    ErrorCode ignored;  // a datagram nobody receives is lost without a word
    co_await peer->socket->async_send_to(asio::buffer(frame->payload), service,
                                         asio::redirect_error(asio::use_awaitable, ignored));
  }
  sweep->cancel();
  co_await stream->close();
  co_return protocol::Result<void>{};
}

}  // namespace cli
