/*
 * Turns the command line into one command and, for a tunnel, runs it to its end on a
 * single-threaded event loop. runCli has scanArguments separate the keyword and port from the
 * flags, parses the flags, then either calls a credential command or starts runTunnel as a
 * coroutine. That coroutine picks a relay, dials it, secures the connection and hands it to
 * startTunnel; each step needs the result of the one before. Its return value becomes the exit
 * status through the completion handler.
 */
#include "cmd/cli/entry.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/credentials.h"
#include "cmd/cli/dial.h"
#include "cmd/cli/discovery.h"
#include "cmd/cli/hostport.h"
#include "cmd/cli/login.h"
#include "cmd/cli/platform.h"
#include "cmd/cli/tls.h"
#include "cmd/cli/tls_connection.h"
#include "cmd/cli/tunnel.h"
#include "pkg/protocol/output.h"

namespace cli {
namespace {

constexpr std::array<std::string_view, 6> kKeywords{"tcp", "http", "udp", "login", "info", "logout"};

bool isTunnelKeyword(const std::string& keyword) { return keyword == "tcp" || keyword == "http" || keyword == "udp"; }

// Opens, secures and serves one tunnel; ends the process with a fatal line on any failure.
asio::awaitable<int> runTunnel(const Options& options, const std::string& protocolName, std::int64_t localPort) {
  std::string relay = options.server;
  // Discovery runs only when no server was given. It is a plain call, not awaited, so it holds the
  // event loop's thread until it returns.
  if (relay.empty()) {
    auto found = discoverBestShard(options.director);
    if (!found) protocol::fatal("Discovery failed: " + found.error().text());
    relay = std::move(found.value());
  }

  ProxySettings proxy{options.proxyType, options.proxyHost, options.proxyUser, options.proxyPass};
  auto socket = co_await dialProxy(proxy, relay);
  if (!socket) protocol::fatal("Failed to connect to server.");

  asio::ssl::context tls = makeClientTlsContext();
  auto conn = std::make_shared<TlsConnection>(std::move(socket.value()), tls);
  boost::system::error_code ec;
  // This comes before the handshake because the host to verify must be set by then. tlsHostOf
  // drops the port and brackets, so "[::1]:443" is verified as "::1".
  if (!prepareTlsClient(conn->native_handle(), tlsHostOf(relay))) protocol::fatal("TLS Handshake failed.");
  co_await conn->handshake(ec);
  if (ec) protocol::fatal("TLS Handshake failed.");

  std::string key = options.key;
  // Stored credentials are read only while the key still equals the placeholder; if none load, an
  // empty key goes into the request.
  if (key == kKeyPlaceholder) {
    auto stored = loadCredentials();
    key = stored ? stored->APIKey : std::string();
  }

  TunnelRequest request{relay, key, protocolName, options.remotePort, options.subdomain, localPort};
  auto result = co_await startTunnel(conn, request);
  if (!result) protocol::fatal("Tunnel error: " + result.error().text());
  conn->close();  // no TLS closure alert: the session is already over
  co_return 0;
}

}  // namespace

ScannedArgs scanArguments(const std::vector<std::string>& args) {
  ScannedArgs scanned;
  std::size_t keywordAt = 0;
  for (std::size_t i = 1; i < args.size() && scanned.keyword.empty(); ++i) {
    for (auto keyword : kKeywords)
      if (args[i] == keyword) {
        scanned.keyword = args[i];
        keywordAt = i;
        break;
      }
  }
  if (scanned.keyword.empty()) return scanned;
  // 0 can stand for "no port" because index 0 is the program name, which the loops skip. For
  // {"vandrel", "-x", "tcp", "8080"}, keywordAt is 2, portAt is 3 and optionArgs is {"-x"}.
  std::size_t portAt = 0;
  if (keywordAt + 1 < args.size() && (args[keywordAt + 1].empty() || args[keywordAt + 1][0] != '-')) {
    portAt = keywordAt + 1;
    scanned.portText = args[portAt];
  }
  for (std::size_t i = 1; i < args.size(); ++i)
    if (i != keywordAt && i != portAt) scanned.optionArgs.push_back(args[i]);
  return scanned;
}

int runCli(const std::vector<std::string>& argv) {
  ScannedArgs scanned = scanArguments(argv);
  if (scanned.keyword.empty()) {
    protocol::writeStdout(kUsageLine);
    return 1;
  }
  Options options;
  ParseOutcome parsed = parseOptions(scanned.optionArgs, argv[0], options);
  // Flags are checked before any command runs, so a bad one stops even "logout". Help exits with
  // 0, a parse error with 2.
  if (parsed.status != ParseStatus::ok) {
    protocol::writeStderr(parsed.stderrText);
    return parsed.status == ParseStatus::help ? 0 : 2;
  }

  if (scanned.keyword == "login") handleLoginCommand(options.director);
  if (scanned.keyword == "info") handleInfoCommand();
  if (scanned.keyword == "logout") handleLogoutCommand();
  if (!isTunnelKeyword(scanned.keyword)) return 0;

  if (!scanned.portText || scanned.portText->empty()) {
    protocol::writeStdout(kTunnelUsageLine);
    return 1;
  }
  std::int64_t localPort = 0;
  if (!parseDecimalInt(*scanned.portText, localPort)) {
    protocol::writeStdout("Invalid local port\n");
    return 1;
  }

  platform::raiseOpenFileLimit();
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, runTunnel(options, scanned.keyword, localPort), [&](std::exception_ptr error, int result) {
    // Rethrowing here carries the exception out of io.run() to runCli's caller.
    if (error) std::rethrow_exception(error);
    status = result;
    io.stop();  // the process ends with the session, whatever forwarders still run
  });
  io.run();
  return status;
}

}  // namespace cli
