// HTTP CONNECT through an outbound HTTP proxy.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/protocol/error.h"

namespace cli {

namespace asio = boost::asio;

// The longest response head accepted from a proxy, and the size of each read of it.
inline constexpr std::size_t kMaxProxyResponseHead = 64 * 1024;
inline constexpr std::size_t kProxyReadBuffer = 4096;

// Connects to the proxy at proxyHost and asks it to CONNECT to target; on status 200 the
// proxy's socket is returned and carries the stream to target.
asio::awaitable<protocol::Result<asio::ip::tcp::socket>> dialHTTPProxy(std::string proxyHost, std::string user,
                                                                        std::string pass, std::string target);

// Checks that target reads as the host and port of an http URL (a port must be a number).
protocol::Result<void> checkConnectTarget(const std::string& target);

// The whole CONNECT request head, credentials included when a user name or password is set.
std::string connectRequestHead(const std::string& target, const std::string& user, const std::string& pass);

// The proxy's answer: its status code and the status text as sent ("407 Proxy Authentication Required").
struct ProxyStatus {
  unsigned code = 0;
  std::string text;
};

// Reads a response head from the proxy, kProxyReadBuffer bytes at a time, up to kMaxProxyResponseHead.
asio::awaitable<protocol::Result<ProxyStatus>> readProxyResponseHead(asio::ip::tcp::socket& conn);

}  // namespace cli
