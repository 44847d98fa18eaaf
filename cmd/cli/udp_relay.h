// The UDP branch of a tunnel: datagrams framed on one stream, one local socket per peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "pkg/protocol/yamux/api.h"

namespace cli {

// Bounds on the peer table: a relay names as many peer addresses as it likes, and each one costs
// a socket and its reply pump.
struct UdpPeerLimits {
  // A peer with no datagram either way for this long loses its socket.
  std::chrono::steady_clock::duration idle = std::chrono::minutes(2);
  // A new peer beyond this many takes the socket of the one idle the longest.
  std::size_t maxPeers = 1024;
};

// Accepts the tunnel's one stream and relays datagrams until a frame cannot be read. Returns no
// error when the tunnel ended, or the error that kept it from starting.
boost::asio::awaitable<protocol::Result<void>> runUdpRelay(protocol::yamux::Session& session, std::int64_t localPort,
                                                           UdpPeerLimits limits = {});

}  // namespace cli
