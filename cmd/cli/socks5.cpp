/*
 * Opens a TCP connection through a SOCKS5 proxy by playing the client's side of the exchange and
 * checking every answer before taking the next step. socks5Dial connects to the proxy, then
 * socks5Handshake builds the CONNECT request, has negotiateMethod settle authentication and has
 * sendConnect send the request and consume the reply. The order is fixed, because replies are read
 * from one socket by exact length. Failures travel back as Error values: the first one ends the
 * exchange, and socks5Dial adds the proxy and target to it.
 */
#include "cmd/cli/socks5.h"

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/cli/dial.h"
#include "cmd/cli/hostport.h"

namespace cli {
namespace {

using asio::ip::tcp;
using protocol::Error;
using protocol::Result;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kUserPassVersion = 1;  // version of the RFC 1929 sub-negotiation
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPass = 2;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIPv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIPv6 = 4;
constexpr std::size_t kMaxField = 255;  // longest domain name, user name or password

// The meaning of a reply code (RFC 1928, section 6).
std::string replyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "unknown code " + std::to_string(code);
}

// The port of a target as a number from 1 to 65535.
Result<std::uint16_t> parsePort(const std::string& text) {
  // Five digits at most keep std::stoul from overflowing, and the digit test refuses the signs and
  // leading spaces it would accept. "00080" passes as 80; "99999" passes here and fails the range
  // check below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return Error("invalid port " + text);
  unsigned long port = std::stoul(text);
  if (port < 1 || port > 65535) return Error("port number out of range " + text);
  return static_cast<std::uint16_t>(port);
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// The CONNECT request for target: its host as an address literal or a domain name, then its port.
Result<Bytes> connectRequest(const std::string& target) {
  auto hp = splitHostPort(target);
  if (!hp) return hp.error();
  auto port = parsePort(hp->port);
  if (!port) return port.error();
  Bytes request{kVersion, kCommandConnect, 0};
  boost::system::error_code ec;
  // A set ec only means the host is no address literal. It then goes out as a domain name, so the
  // proxy resolves it rather than this machine.
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!ec && ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    request.push_back(kAddressIPv4);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!ec) {
    auto bytes = ip.to_v6().to_bytes();
    request.push_back(kAddressIPv6);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    // The length travels in a single byte, so 256 would wrap to 0 in the cast below.
    if (hp->host.empty() || hp->host.size() > kMaxField) return Error("host name must be 1 to 255 bytes long");
    request.push_back(kAddressDomain);
    request.push_back(static_cast<std::uint8_t>(hp->host.size()));
    append(request, hp->host);
  }
  // High byte first: port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  request.push_back(static_cast<std::uint8_t>(*port >> 8));
  request.push_back(static_cast<std::uint8_t>(*port & 0xff));
  return request;
}

// Takes bytes by reference, so the caller must keep them alive until the co_await finishes; the
// callers here hold them in their own coroutine frames.
asio::awaitable<Result<void>> writeAll(tcp::socket& conn, const Bytes& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(conn, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return protocol::ioError(ec);
  co_return Result<void>{};
}

// Reads exactly n bytes; the stream ending part way is an "unexpected EOF".
asio::awaitable<Result<void>> readExactly(tcp::socket& conn, std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  std::size_t got = co_await asio::async_read(conn, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  // With got at 0 the stream ended between messages, and the next line reports that through
  // ioError instead.
  if (ec == asio::error::eof && got > 0) co_return Error("unexpected EOF", ec);
  if (ec) co_return protocol::ioError(ec);
  co_return Result<void>{};
}

// RFC 1929: sends the user name and password and checks that the proxy accepted them.
asio::awaitable<Result<void>> sendUserPass(tcp::socket& conn, const Socks5Auth& auth) {
  // An empty user name can get this far when only a password was configured; it fails only if the
  // proxy picks this method.
  if (auth.user.empty() || auth.user.size() > kMaxField) co_return Error("user name must be 1 to 255 bytes long");
  if (auth.pass.size() > kMaxField) co_return Error("password must be at most 255 bytes long");
  // Each field follows its own length byte: user "bob" with password "xy" is sent as 1, 3, "bob",
  // 2, "xy".
  Bytes message{kUserPassVersion, static_cast<std::uint8_t>(auth.user.size())};
  append(message, auth.user);
  message.push_back(static_cast<std::uint8_t>(auth.pass.size()));
  append(message, auth.pass);
  if (auto sent = co_await writeAll(conn, message); !sent) co_return sent;
  std::uint8_t reply[2];
  if (auto got = co_await readExactly(conn, reply, 2); !got) co_return got;
  if (reply[0] != kUserPassVersion)
    co_return Error("invalid username/password version " + std::to_string(reply[0]));
  if (reply[1] != 0) co_return Error("username/password authentication failed");
  co_return Result<void>{};
}

// Offers "no authentication", plus user name and password when credentials are present, and
// follows the proxy's choice.
asio::awaitable<Result<void>> negotiateMethod(tcp::socket& conn, const std::optional<Socks5Auth>& auth) {
  // The second byte counts the methods listed after it.
  Bytes offer = auth ? Bytes{kVersion, 2, kMethodNone, kMethodUserPass} : Bytes{kVersion, 1, kMethodNone};
  if (auto sent = co_await writeAll(conn, offer); !sent) co_return sent;
  std::uint8_t reply[2];
  if (auto got = co_await readExactly(conn, reply, 2); !got) co_return got;
  if (reply[0] != kVersion) co_return Error("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == kMethodNone) co_return Result<void>{};
  // Testing auth keeps an empty optional from being dereferenced: a proxy that picks this method
  // without being offered it gets the "unsupported" error below.
  if (reply[1] == kMethodUserPass && auth) co_return co_await sendUserPass(conn, *auth);
  if (reply[1] == kNoAcceptableMethod) co_return Error("no acceptable authentication methods");
  co_return Error("unsupported authentication method " + std::to_string(reply[1]));
}

// Sends the CONNECT request and reads the reply, whose bound address is read and dropped.
asio::awaitable<Result<void>> sendConnect(tcp::socket& conn, const Bytes& request) {
  if (auto sent = co_await writeAll(conn, request); !sent) co_return sent;
  std::uint8_t head[4];
  if (auto got = co_await readExactly(conn, head, 4); !got) co_return got;
  if (head[0] != kVersion) co_return Error("unexpected protocol version " + std::to_string(head[0]));
  // A refusal returns before its address is read, so the socket is left part way through the reply
  // and can't be reused.
  if (head[1] != 0) co_return Error("connect failed: " + replyText(head[1]));
  std::size_t addressLength = 0;
  // Room for the longest case: a 255-byte domain name plus the two port bytes.
  std::uint8_t bound[kMaxField + 2];
  if (head[3] == kAddressIPv4) {
    addressLength = 4;
  } else if (head[3] == kAddressIPv6) {
    addressLength = 16;
  } else if (head[3] == kAddressDomain) {
    // A domain name brings its own length in one byte. It is copied to addressLength before the
    // next read overwrites bound.
    if (auto got = co_await readExactly(conn, bound, 1); !got) co_return got;
    addressLength = bound[0];
  } else {
    co_return Error("unknown address type " + std::to_string(head[3]));
  }
  // The 2 is the port. Reading exactly this much, 6 bytes for IPv4, leaves the socket at the first
  // byte of the target's own data.
  if (auto got = co_await readExactly(conn, bound, addressLength + 2); !got) co_return got;
  co_return Result<void>{};
}

}  // namespace

Result<Socks5Dialer> newSocks5Dialer(const std::string& proxyAddress, const std::string& user,
                                     const std::string& pass) {
  // The split only validates; the address is stored whole, as dialTcp takes it.
  if (auto hp = splitHostPort(proxyAddress); !hp) return hp.error();
  Socks5Dialer dialer{proxyAddress, std::nullopt};
  if (!user.empty() || !pass.empty()) dialer.auth = Socks5Auth{user, pass};
  return dialer;
}

asio::awaitable<Result<void>> socks5Handshake(tcp::socket& conn, std::string target, std::optional<Socks5Auth> auth) {
  // Built before anything is sent, so a malformed target fails without any traffic to the proxy.
  auto request = connectRequest(target);
  if (!request) co_return request.error();
  if (auto chosen = co_await negotiateMethod(conn, auth); !chosen) co_return chosen;
  co_return co_await sendConnect(conn, *request);
}

// Both parameters are taken by value so that they live in the coroutine frame across its
// suspensions. When the handshake fails, the connected socket is destroyed with the frame, which
// closes it.
asio::awaitable<Result<tcp::socket>> socks5Dial(Socks5Dialer dialer, std::string target) {
  std::string context = "socks connect tcp " + dialer.proxyAddress + "->" + target;
  auto conn = co_await dialTcp(dialer.proxyAddress);
  if (!conn) co_return Error::wrap(context, conn.error());
  auto done = co_await socks5Handshake(*conn, target, dialer.auth);
  if (!done) co_return Error::wrap(context, done.error());
  co_return std::move(*conn);
}

}  // namespace cli
