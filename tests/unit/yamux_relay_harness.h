// Support for multiplexer tests and the benchmark: the Go test relay as a child process, a TLS
// connection to it verified against the test CA, and the auth exchange before the session.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "cmd/cli/tls.h"
#include "cmd/cli/tls_connection.h"
#include "pkg/protocol/byte_stream.h"
#include "pkg/protocol/messages.h"
#include "pkg/protocol/yamux/api.h"

extern char** environ;

namespace yamux_harness {

namespace asio = boost::asio;

// The build folder's test peers, or the paths given in VANDREL_RELAY and VANDREL_CERTS.
inline std::filesystem::path testsBuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}
inline std::string relayPath() {
  if (const char* p = std::getenv("VANDREL_RELAY")) return p;
  auto dir = testsBuildDir();
  for (auto candidate : {dir / "relay/relay", dir / "../tests/relay/relay"})
    if (std::filesystem::exists(candidate)) return candidate.lexically_normal().string();
  return (dir / "relay/relay").string();
}
inline std::string certsDir() {
  if (const char* p = std::getenv("VANDREL_CERTS")) return p;
  auto dir = testsBuildDir();
  for (auto candidate : {dir / "certs", dir / "../tests/certs"})
    if (std::filesystem::exists(candidate / "ca.pem")) return candidate.lexically_normal().string();
  return (dir / "certs").string();
}

// The relay running one scenario; killed when this object goes.
class RelayProcess {
 public:
  // Starts the relay with -after mux -scenario name and the extra environment; empty on failure.
  static std::unique_ptr<RelayProcess> start(const std::string& scenario, std::vector<std::string> env = {},
                                             std::vector<std::string> extraArgs = {}) {
    std::string certs = certsDir();
    std::vector<std::string> args = {relayPath(), "-listen", "127.0.0.1:0", "-cert", certs + "/relay.pem",
                                     "-key", certs + "/relay.key", "-scenario", scenario};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return spawn(std::move(args), std::move(env));
  }

  // Starts any peer program that prints "LISTEN host:port" first; empty on failure.
  static std::unique_ptr<RelayProcess> spawn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2];
    if (pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto relay = std::unique_ptr<RelayProcess>(new RelayProcess);
    int rc = posix_spawn(&relay->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    relay->fd_ = out[0];
    if (rc != 0) {
      relay->pid_ = -1;
      return nullptr;
    }
    auto line = relay->readLine(std::chrono::seconds(10));
    if (!line || line->rfind("LISTEN ", 0) != 0) return nullptr;
    relay->port_ = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    return relay;
  }

  ~RelayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  unsigned short port() const { return port_; }

  // The next line the relay printed, waiting up to timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Every line until the relay exits (or timeout), e.g. the findings of a scenario.
  std::vector<std::string> readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    while (auto line = readLine(timeout)) lines.push_back(*line);
    return lines;
  }

  // The value after "KEY " in the first line starting with it, or "" if there is none.
  static std::string field(const std::vector<std::string>& lines, const std::string& key) {
    for (auto& l : lines)
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    return {};
  }

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::string pending_;
};

// A TLS connection to the relay on the program's own TLS layer; owns the socket the session runs on.
struct RelayConnection {
  explicit RelayConnection(asio::io_context& io) : tls(asio::ip::tcp::socket(io), context) {}
  asio::ssl::context context = makeContext();
  cli::TlsConnection tls;

  static asio::ssl::context makeContext() {
    setenv("SSL_CERT_FILE", (certsDir() + "/ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return cli::makeClientTlsContext();
  }

  // A ByteStream over the TLS connection that first serves the bytes left over from the exchange.
  std::unique_ptr<protocol::ByteStream> byteStream(std::string pending) {
    // Not owning: the test keeps the connection until its session is over.
    return std::make_unique<cli::TlsByteStream>(std::shared_ptr<cli::TlsConnection>(std::shared_ptr<void>(), &tls),
                                                std::move(pending));
  }

  // Connects and completes the TLS handshake, verifying the certificate for 127.0.0.1.
  asio::awaitable<protocol::Result<void>> connectTls(unsigned short port) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    co_await tls.socket().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return protocol::ioError(ec);
    tls.socket().set_option(asio::ip::tcp::no_delay(true));
    if (auto prepared = cli::prepareTlsClient(tls.native_handle(), "127.0.0.1"); !prepared) co_return prepared.error();
    co_await tls.handshake(ec);
    if (ec) co_return protocol::Error::wrap("tls handshake", protocol::ioError(ec));
    co_return protocol::Result<void>();
  }

  // Connects with TLS, does the auth exchange and starts the client session on the rest.
  asio::awaitable<protocol::Result<std::shared_ptr<protocol::yamux::Session>>> open(
      unsigned short port, protocol::yamux::Config config = {}) {
    if (auto connected = co_await connectTls(port); !connected) co_return connected.error();
    auto control = byteStream({});
    // A named request: GCC 12 mishandles temporaries in co_await arguments.
    protocol::AuthRequestPayload request{"test-key", "tcp", 0, ""};
    auto auth = co_await protocol::authenticate(*control, request);
    if (!auth) co_return auth.error();
    co_return protocol::yamux::NewYamuxClient(byteStream(std::move(auth->rest)), config);
  }
};

}  // namespace yamux_harness
