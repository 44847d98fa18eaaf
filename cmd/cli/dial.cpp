/*
 * Turns a target address and proxy settings into one connected TCP socket, or an error value.
 * dialProxy picks the route by the type text, and the direct route is dialTcp, which splits the
 * address, resolves it and connects. Resolve and connect failures land in ec through
 * redirect_error, so they are returned as errors instead of thrown.
 */
#include "cmd/cli/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/hostport.h"
#include "cmd/cli/http_proxy.h"
#include "cmd/cli/socks5.h"

namespace cli {

using asio::ip::tcp;
using protocol::Error;

asio::awaitable<protocol::Result<tcp::socket>> dialTcp(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  auto hp = splitHostPort(address);
  if (!hp) co_return Error::wrap("dial tcp", hp.error());
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(hp->host, hp->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("dial tcp: lookup " + hp->host + ": " + protocol::ioErrorText(ec), ec);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("dial tcp " + address + ": connect: " + protocol::ioErrorText(ec), ec);
  // Turns off Nagle's algorithm so small writes are not held back. The result in ec is not
  // checked: the socket is returned even if the option could not be set.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

namespace {

// The SOCKS5 path: a dialer for the proxy, then CONNECT through it.
asio::awaitable<protocol::Result<tcp::socket>> dialSocks5(const ProxySettings& proxy, const std::string& target) {
  auto dialer = newSocks5Dialer(proxy.host, proxy.user, proxy.pass);
  if (!dialer) co_return Error::wrap("failed to create SOCKS5 dialer", dialer.error());
  co_return co_await socks5Dial(std::move(*dialer), target);
}

}  // namespace

asio::awaitable<protocol::Result<tcp::socket>> dialProxy(ProxySettings proxy, std::string target) {
  if (proxy.type == "none" || proxy.type.empty()) co_return co_await dialTcp(target);
  // dialSocks5 takes both arguments by reference, which holds because they live in this
  // coroutine's frame while it awaits.
  if (proxy.type == "socks5") co_return co_await dialSocks5(proxy, target);
  if (proxy.type == "http") co_return co_await dialHTTPProxy(proxy.host, proxy.user, proxy.pass, target);
  co_return Error("unsupported proxy type: " + proxy.type);
}

}  // namespace cli
