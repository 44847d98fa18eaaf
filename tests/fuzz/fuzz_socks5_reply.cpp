// The SOCKS5 proxy's replies (method choice, password check, CONNECT reply), as the proxy
// sends them on a real loopback connection; the first input byte picks whether a user name
// and password are offered.
#include <cstdint>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/cli/socks5.h"
#include "tests/fuzz/loopback.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> handshake(asio::ip::tcp::socket& conn, bool withAuth) {
  std::optional<cli::Socks5Auth> auth;
  if (withAuth) auth = cli::Socks5Auth{"user", "secret"};
  auto result = co_await cli::socks5Handshake(conn, "relay.example.com:7000", auth);
  (void)result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context context;
  static fuzz::Loopback loopback(context);
  auto& conn = loopback.connect(data + 1, size - 1);
  asio::co_spawn(context, handshake(conn, data[0] & 1), asio::detached);
  context.restart();
  context.run();
  loopback.close();
  return 0;
}
