// One tunnel session, from the authentication exchange until the relay ends the session.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/cli/tls_connection.h"
#include "pkg/protocol/error.h"
#include "pkg/protocol/messages.h"

namespace cli {

struct TunnelRequest {
  std::string relayAddress;
  std::string key;
  std::string protocol;  // "tcp", "http" or "udp"
  std::int64_t remotePort = 0;
  std::string subdomain;
  std::int64_t localPort = 0;
};

// Eight characters from a-z and 0-9, drawn from a cryptographically secure source.
std::string generateRandomSubdomain();
// The host part of the relay address, or the whole address when it cannot be split.
std::string publicHostOf(const std::string& relayAddress);
// The tunnel's mode: the protocol asked for, except that an http request answered with a port
// and no domain is served as tcp.
std::string effectiveMode(const std::string& protocolName, const protocol::AuthResponsePayload& response);

// Runs the whole session on the secured connection. Returns no error when the session ended
// normally, or the error that kept it from being set up. The session shares conn.
asio::awaitable<protocol::Result<void>> startTunnel(std::shared_ptr<TlsConnection> conn, const TunnelRequest& request);

}  // namespace cli
