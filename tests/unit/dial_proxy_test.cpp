// The proxy dialers' bytes on the wire and their error texts, against scripted proxies that
// give the answers real proxies rarely give.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cmd/cli/dial.h"
#include "cmd/cli/http_proxy.h"
#include "cmd/cli/socks5.h"

namespace cli {
namespace {

using asio::ip::tcp;
using protocol::Result;
using Peer = std::function<asio::awaitable<void>(tcp::socket&)>;
using DialResult = Result<tcp::socket>;

// co_spawn needs a default-constructible result; an optional gives it one.
asio::awaitable<std::optional<DialResult>> optionally(asio::awaitable<DialResult> dial) { co_return co_await std::move(dial); }

// Runs a dial on io until it is done; returns its error text, empty when it succeeded. The
// connection is closed here, while its io_context still exists.
std::string runDial(asio::io_context& io, asio::awaitable<DialResult> dial) {
  std::optional<DialResult> result;
  asio::co_spawn(io, optionally(std::move(dial)), [&](std::exception_ptr error, std::optional<DialResult> r) {
    if (error) std::rethrow_exception(error);
    result = std::move(r);
    io.stop();
  });
  io.restart();
  io.run();
  return result->ok() ? std::string() : result->error().text();
}

// Runs dial(address of a scripted peer) against one connection that peer serves; returns the
// dial's error text, empty when it succeeded.
std::string dialAgainst(const Peer& peer, const std::function<asio::awaitable<DialResult>(std::string)>& dial) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
        co_await peer(conn);
      },
      asio::detached);
  return runDial(io, dial(address));
}

// An HTTP proxy that reads the request head into *received, answers with response, and then
// sends filler for ever when it is not empty.
Peer httpProxy(std::string* received, std::string response, std::string filler = "") {
  return [=](tcp::socket& conn) -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await asio::async_read_until(conn, asio::dynamic_buffer(*received), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(conn, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
    while (!filler.empty() && !ec)
      co_await asio::async_write(conn, asio::buffer(filler), asio::redirect_error(asio::use_awaitable, ec));
  };
}

// A SOCKS5 proxy that, step by step, reads the given number of bytes into *received and
// writes the given reply, then closes.
Peer socksProxy(std::string* received, std::vector<std::pair<std::size_t, std::string>> steps) {
  return [=](tcp::socket& conn) -> asio::awaitable<void> {
    for (const auto& [count, reply] : steps) {
      std::string in(count, '\0');
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_read(conn, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      received->append(in, 0, n);
      if (ec) co_return;
      co_await asio::async_write(conn, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
  };
}

auto viaHttp(std::string user, std::string pass, std::string target) {
  return [=](std::string proxy) { return dialHTTPProxy(proxy, user, pass, target); };
}

auto viaSocks(std::string user, std::string pass, std::string target) {
  return [=](std::string proxy) { return dialProxy(ProxySettings{"socks5", proxy, user, pass}, target); };
}

TEST(HttpProxy, RequestHeadByteForByte) {
  const std::string agent = "User-Agent: vandrel-cli/" VANDREL_VERSION "\r\n";
  struct Case {
    std::string user, pass, auth;
  } cases[] = {
      {"", "", ""},
      {"alice", "s3:cr et", "Proxy-Authorization: Basic YWxpY2U6czM6Y3IgZXQ=\r\n"},
      {"alice", "", "Proxy-Authorization: Basic YWxpY2U6\r\n"},
      {"", "pw", "Proxy-Authorization: Basic OnB3\r\n"},
  };
  for (const auto& c : cases) {
    std::string received;
    EXPECT_EQ(dialAgainst(httpProxy(&received, "HTTP/1.1 200 OK\r\n\r\n"), viaHttp(c.user, c.pass, "[::1]:443")), "");
    EXPECT_EQ(received, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n" + agent + c.auth + "\r\n");
  }
}

TEST(HttpProxy, AnswersAndTheirErrors) {
  const std::string head(70 * 1024, 'a');
  struct Case {
    std::string response, filler, error;  // an empty error: the dial succeeds
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", "", ""},
      {"HTTP/1.1 200 \r\n\r\n", "", ""},
      {"HTTP/1.1 200\r\n\r\n", "", ""},
      {"HTTP/1.1 204\r\n\r\n", "", "proxy returned non-200 status: 204"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", "proxy returned non-200 status: 204 No Content"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n", "",
       "proxy returned non-200 status: 407 Proxy Authentication Required"},
      {"HTTP/1.1 502 Upstream said No\r\n\r\n", "", "proxy returned non-200 status: 502 Upstream said No"},
      {"", "", "failed to read proxy response: EOF"},
      {"HTTP/1.1 200 OK\r\n", "", "failed to read proxy response: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nX: " + head + "\r\n\r\n", "", "failed to read proxy response: malformed HTTP response: header limit exceeded"},
      {"HTTP/1.1 200 OK\r\n", "X-Filler: aaaaaaaaaaaaaaaa\r\n", "failed to read proxy response: malformed HTTP response: header limit exceeded"},
      {"HTTP/1.1 200 OK", std::string(1000, 'a'), "failed to read proxy response: malformed HTTP response: header limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string received;
    EXPECT_EQ(dialAgainst(httpProxy(&received, c.response, c.filler), viaHttp("", "", "relay.example:443")), c.error)
        << c.response.substr(0, 40);
  }
}

TEST(HttpProxy, MalformedHeadsAreReadErrors) {
  for (std::string response : {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"}) {
    std::string received;
    auto error = dialAgainst(httpProxy(&received, response), viaHttp("", "", "relay.example:443"));
    EXPECT_TRUE(error.starts_with("failed to read proxy response: malformed HTTP response: ")) << response << error;
  }
}

TEST(HttpProxy, TargetIsCheckedAsAnHttpUrl) {
  for (std::string target : {"relay.example:443", "relay.example", "[::1]:8443", "relay.example:443/x"})
    EXPECT_TRUE(checkConnectTarget(target)) << target;
  for (std::string target : {"relay.example:https", "relay.example:44x", "a b:1", "h\r\nX-Injected: 1:443", "[::1"})
    EXPECT_FALSE(checkConnectTarget(target)) << target;

  std::string received;
  auto error = dialAgainst(httpProxy(&received, "HTTP/1.1 200 OK\r\n\r\n"), viaHttp("", "", "relay.example:https"));
  EXPECT_TRUE(error.starts_with("parse \"http://relay.example:https\": ")) << error;
  EXPECT_EQ(received, "");
}

TEST(HttpProxy, UnreachableProxy) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  EXPECT_EQ(runDial(io, dialHTTPProxy(address, "", "", "relay.example:443")),
            "failed to connect to http proxy: dial tcp " + address + ": connect: connection refused");
}

TEST(DialProxy, TypeIsComparedExactly) {
  asio::io_context io;
  for (std::string type : {"HTTP", "Socks5", "socks", "ftp", " none"})
    EXPECT_EQ(runDial(io, dialProxy(ProxySettings{type, "127.0.0.1:1", "", ""}, "127.0.0.1:1")),
              "unsupported proxy type: " + type);
  EXPECT_EQ(runDial(io, dialProxy(ProxySettings{"socks5", "no-port", "", ""}, "127.0.0.1:1")),
            "failed to create SOCKS5 dialer: address no-port: missing port in address");
}

const std::string kSuccess("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);

TEST(Socks5, RequestAddressTypes) {
  struct Case {
    std::string target, request;
  } cases[] = {
      {"127.0.0.1:443", std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10)},
      {"[::1]:8443", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x20\xfb"},
      {"[::ffff:10.0.0.2]:80", std::string("\x05\x01\x00\x01\x0a\x00\x00\x02\x00\x50", 10)},
      {"relay.example:65535", std::string("\x05\x01\x00\x03\x0drelay.example\xff\xff", 20)},
  };
  for (const auto& c : cases) {
    std::string received;
    auto peer = socksProxy(&received, {{3, std::string("\x05\x00", 2)}, {c.request.size(), kSuccess}});
    EXPECT_EQ(dialAgainst(peer, viaSocks("", "", c.target)), "") << c.target;
    EXPECT_EQ(received, std::string("\x05\x01\x00", 3) + c.request) << c.target;
  }
}

TEST(Socks5, MethodsAndCredentials) {
  const std::string offerBoth("\x05\x02\x00\x02", 4), request("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  const std::string target = "127.0.0.1:443";
  std::string received;
  // The proxy asks for the user name and password.
  auto peer = socksProxy(&received, {{4, "\x05\x02"}, {8, "\x01" + std::string(1, '\0')}, {10, kSuccess}});
  EXPECT_EQ(dialAgainst(peer, viaSocks("bob", "pw", target)), "");
  EXPECT_EQ(received, offerBoth + "\x01\x03" "bob" "\x02" "pw" + request);
  // A user name alone counts as credentials; the empty password is sent as such.
  received.clear();
  peer = socksProxy(&received, {{4, "\x05\x02"}, {6, "\x01" + std::string(1, '\0')}, {10, kSuccess}});
  EXPECT_EQ(dialAgainst(peer, viaSocks("bob", "", target)), "");
  EXPECT_EQ(received, offerBoth + "\x01\x03" "bob" + std::string(1, '\0') + request);
  // The proxy needs no authentication: the credentials are not sent.
  received.clear();
  peer = socksProxy(&received, {{4, std::string("\x05\x00", 2)}, {10, kSuccess}});
  EXPECT_EQ(dialAgainst(peer, viaSocks("bob", "pw", target)), "");
  EXPECT_EQ(received, offerBoth + request);
  // A bound address given as a domain name is read past.
  received.clear();
  peer = socksProxy(&received, {{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x00\x00\x03\x04host\x00\x50", 11)}});
  EXPECT_EQ(dialAgainst(peer, viaSocks("", "", target)), "");
}

TEST(Socks5, Failures) {
  const std::string context = "socks connect tcp ";
  struct Case {
    std::string user, pass, target;
    std::vector<std::pair<std::size_t, std::string>> steps;
    std::string error;  // the text after "socks connect tcp <proxy>-><target>: "
  } cases[] = {
      {"", "", "127.0.0.1:443", {{3, "\x05\xff"}}, "no acceptable authentication methods"},
      {"", "", "127.0.0.1:443", {{3, "\x05\x02"}}, "unsupported authentication method 2"},
      {"", "", "127.0.0.1:443", {{3, std::string("\x04\x00", 2)}}, "unexpected protocol version 4"},
      {"", "", "127.0.0.1:443", {{3, "\x05"}}, "unexpected EOF"},
      {"", "", "127.0.0.1:443", {{3, ""}}, "EOF"},
      {"", "pw", "127.0.0.1:443", {{4, "\x05\x02"}}, "user name must be 1 to 255 bytes long"},
      {std::string(256, 'u'), "", "127.0.0.1:443", {{4, "\x05\x02"}}, "user name must be 1 to 255 bytes long"},
      {"bob", std::string(256, 'p'), "127.0.0.1:443", {{4, "\x05\x02"}}, "password must be at most 255 bytes long"},
      {"bob", "no", "127.0.0.1:443", {{4, "\x05\x02"}, {8, "\x01\x01"}}, "username/password authentication failed"},
      {"", "", "127.0.0.1:443", {{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x05\x00\x01", 4)}},
       "connect failed: connection refused"},
      {"", "", "127.0.0.1:443", {{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x00\x00\x07", 4)}},
       "unknown address type 7"},
      {"", "", "relay.example", {}, "address relay.example: missing port in address"},
      {"", "", "relay.example:0", {}, "port number out of range 0"},
      {"", "", "relay.example:https", {}, "invalid port https"},
      {"", "", std::string(256, 'h') + ":443", {}, "host name must be 1 to 255 bytes long"},
  };
  for (const auto& c : cases) {
    std::string received;
    std::string proxy;
    auto error = dialAgainst(socksProxy(&received, c.steps), [&](std::string address) {
      proxy = address;
      return dialProxy(ProxySettings{"socks5", address, c.user, c.pass}, c.target);
    });
    EXPECT_EQ(error, context + proxy + "->" + c.target + ": " + c.error) << c.error;
  }
}

}  // namespace
}  // namespace cli
