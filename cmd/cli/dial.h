// Opening the relay connection: directly, or through an HTTP CONNECT or SOCKS5 proxy.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/protocol/error.h"

namespace cli {

namespace asio = boost::asio;

// The coroutines below take their arguments by value, so a caller may pass temporaries.

struct ProxySettings {
  std::string type;  // "none" (or empty), "http" or "socks5"
  std::string host;  // the proxy's host and port
  std::string user;
  std::string pass;
};

// A TCP connection to a "host:port" address, trying each resolved address in turn.
asio::awaitable<protocol::Result<asio::ip::tcp::socket>> dialTcp(std::string address);

// The relay connection to target, through the proxy the settings name. The type is compared
// exactly: "none" or empty dials directly, "socks5" and "http" go through the proxy host, and
// anything else is "unsupported proxy type: <type>".
asio::awaitable<protocol::Result<asio::ip::tcp::socket>> dialProxy(ProxySettings proxy, std::string target);

}  // namespace cli
