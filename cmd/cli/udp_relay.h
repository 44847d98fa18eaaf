// The UDP branch of a tunnel: datagrams framed on one stream, one local socket per peer.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "pkg/protocol/yamux/api.h"

namespace cli {

// Accepts the tunnel's one stream and relays datagrams until a frame cannot be read. Returns no
// error when the tunnel ended, or the error that kept it from starting.
boost::asio::awaitable<protocol::Result<void>> runUdpRelay(protocol::yamux::Session& session, std::int64_t localPort);

}  // namespace cli
