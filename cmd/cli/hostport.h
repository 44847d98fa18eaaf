// Host-and-port texts: splitting them the way network addresses are conventionally split.
#pragma once

#include <string>

#include "pkg/protocol/error.h"

namespace cli {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port"; fails on a missing port, extra colons or stray brackets.
protocol::Result<HostPort> splitHostPort(const std::string& address);

// The host to verify in TLS: the text before the last colon without IPv6 brackets, or the
// whole address when it has no colon.
std::string tlsHostOf(const std::string& address);

// True when text is an IPv4 or IPv6 address literal.
bool isIpLiteral(const std::string& text);

}  // namespace cli
