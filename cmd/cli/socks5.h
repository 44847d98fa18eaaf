// A small SOCKS5 client: CONNECT only (RFC 1928), with user name and password (RFC 1929).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/protocol/error.h"

namespace cli {

namespace asio = boost::asio;

struct Socks5Auth {
  std::string user;
  std::string pass;
};

// What the client needs to reach targets through one proxy.
struct Socks5Dialer {
  std::string proxyAddress;
  std::optional<Socks5Auth> auth;  // present when a user name or a password was given
};

// A dialer for the proxy at proxyAddress ("host:port"); fails when that address cannot be split.
protocol::Result<Socks5Dialer> newSocks5Dialer(const std::string& proxyAddress, const std::string& user,
                                               const std::string& pass);

// Connects to the proxy and asks it for a connection to target; the proxy's socket carries it.
asio::awaitable<protocol::Result<asio::ip::tcp::socket>> socks5Dial(Socks5Dialer dialer, std::string target);

// The SOCKS5 exchange on an open connection to the proxy: method choice, the user name and
// password when the proxy asks for them, then CONNECT to target.
asio::awaitable<protocol::Result<void>> socks5Handshake(asio::ip::tcp::socket& conn, std::string target, std::optional<Socks5Auth> auth);

}  // namespace cli
