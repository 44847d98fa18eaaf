#include "cmd/cli/tunnel.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cmd/cli/forward.h"
#include "cmd/cli/hostport.h"
#include "cmd/cli/stats.h"
#include "cmd/cli/udp_relay.h"
#include "pkg/protocol/messages.h"
#include "pkg/protocol/output.h"

namespace cli {
namespace {

using protocol::Error;

// The relay connection as the session's byte stream; bytes already received after the
// authentication response come first. Closing it closes the TCP connection, with no TLS alert.
std::unique_ptr<protocol::ByteStream> sessionStream(const std::shared_ptr<TlsConnection>& conn, std::string rest) {
  return std::make_unique<TlsByteStream>(conn, std::move(rest));
}

// The announcement line. The domain comes from the relay and the host possibly from the director,
// so both are printed with their control characters escaped.
std::string announcement(const std::string& mode, const std::string& relayHost, const protocol::AuthResponsePayload& r,
                         const std::string& requestedDomain) {
  std::string host = protocol::printable(relayHost);
  if (mode == "http") {
    const std::string& domain = r.AllocatedDomain.empty() ? requestedDomain : r.AllocatedDomain;
    return "HTTP Tunnel established! Public URL: https://" + protocol::printable(domain) + "." + host + "\n";
  }
  const char* prefix = mode == "udp" ? "UDP Tunnel established! Public Access: udp://"
                                     : "TCP Tunnel established! Public Access: tcp://";
  return prefix + host + ":" + std::to_string(r.AllocatedPort) + "\n";
}

// Serves every stream the relay opens, each in its own task, until the session ends.
asio::awaitable<void> acceptStreams(protocol::yamux::Session& session, std::int64_t localPort) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session.accept();
    if (!stream) {
      // The closing line is the last one: a report due in the turns before the process ends
      // would otherwise follow it.
      stopStatsPrinter();
      protocol::writeStdout("Session closed: " + stream.error().text() + "\n");
      co_return;
    }
    asio::co_spawn(executor, handleStream(std::move(stream.value()), localPort), asio::detached);
  }
}

}  // namespace

std::string generateRandomSubdomain() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  while (name.size() < 8) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) protocol::fatal("Tunnel error: no secure random source");
    if (byte < 252) name.push_back(kAlphabet[byte % 36]);  // 252 = 7 * 36 keeps every character equally likely
  }
  return name;
}

std::string publicHostOf(const std::string& relayAddress) {
  auto split = splitHostPort(relayAddress);
  return split ? split->host : relayAddress;
}

std::string effectiveMode(const std::string& protocolName, const protocol::AuthResponsePayload& response) {
  if (protocolName == "http" && response.AllocatedDomain.empty() && response.AllocatedPort > 0) return "tcp";
  return protocolName;
}

asio::awaitable<protocol::Result<void>> startTunnel(std::shared_ptr<TlsConnection> conn, const TunnelRequest& request) {
  std::string requestedDomain = request.subdomain;
  if (request.protocol == "http" && requestedDomain.empty()) requestedDomain = generateRandomSubdomain();

  auto authStream = sessionStream(conn, {});
  protocol::AuthRequestPayload auth{request.key, request.protocol, request.remotePort, requestedDomain};
  auto exchanged = co_await protocol::authenticate(*authStream, auth);
  if (!exchanged) co_return exchanged.error();
  const protocol::AuthResponsePayload& response = exchanged->response;

  std::string host = publicHostOf(request.relayAddress);
  std::string mode = effectiveMode(request.protocol, response);
  auto stream = sessionStream(conn, std::move(exchanged->rest));
  if (exchanged->lineFeedPending) stream = protocol::skipLateLineFeed(std::move(stream));
  auto session = protocol::yamux::NewYamuxClient(std::move(stream));
  if (!session) co_return Error::wrap("failed to start yamux client", session.error());

  asio::co_spawn(co_await asio::this_coro::executor, runStatsPrinter(), asio::detached);
  protocol::writeStdout(announcement(mode, host, response, requestedDomain));

  if (mode == "udp") co_return co_await runUdpRelay(**session, request.localPort);
  co_await acceptStreams(**session, request.localPort);
  co_return protocol::Result<void>{};
}

}  // namespace cli
