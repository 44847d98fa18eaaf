// The HTTP proxy's answer to CONNECT, as the proxy sends it on a real loopback connection.
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/cli/http_proxy.h"
#include "tests/fuzz/loopback.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> readHead(asio::ip::tcp::socket& conn) {
  auto status = co_await cli::readProxyResponseHead(conn);
  (void)status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context context;
  static fuzz::Loopback loopback(context);
  auto& conn = loopback.connect(data, size);
  asio::co_spawn(context, readHead(conn), asio::detached);
  context.restart();
  context.run();
  loopback.close();
  return 0;
}
