// Forwarding one relay stream to a fresh TCP connection to the local service.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pkg/protocol/yamux/api.h"

namespace cli {

// Serves one accepted stream to its end: connects to 127.0.0.1 on the local port within 5 s
// and copies both ways, counting every byte.
boost::asio::awaitable<void> handleStream(std::shared_ptr<protocol::yamux::Stream> stream, std::int64_t localPort);

}  // namespace cli
