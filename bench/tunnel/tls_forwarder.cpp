// The floor any tunnel client pays: decrypt what a TLS peer sends and forward it to a local
// TCP port, and the reverse, on the same TLS layer, event loop and read and write sizes as the
// client (TLS input read up to 256 KiB at a time, up to 256 KiB decrypted per local write, local
// reads of up to 128 KiB encrypted and sent in one write).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "cmd/cli/tls_connection.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// TLS peer → local service, until the peer's side ends.
asio::awaitable<void> fromTls(cli::TlsConnection& tls, tcp::socket& local) {
  std::vector<char> buffer(256 * 1024);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await tls.readSome(asio::buffer(buffer), ec);
    if (n > 0) co_await asio::async_write(local, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  local.shutdown(tcp::socket::shutdown_send, ec);
}

// Local service → TLS peer, until the service's side ends.
asio::awaitable<void> toTls(tcp::socket& local, cli::TlsConnection& tls) {
  std::vector<char> buffer(128 * 1024);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await local.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      asio::const_buffer out(buffer.data(), n);
      co_await tls.writeAll({&out, 1}, ec);
    }
    if (ec) break;
  }
  tls.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> run(std::string tlsPort, std::string localPort) {
  auto executor = co_await asio::this_coro::executor;
  static asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, co_await resolver.async_resolve("127.0.0.1", tlsPort, asio::use_awaitable), asio::use_awaitable);
  cli::TlsConnection tls(std::move(socket), context);
  SSL_set1_host(tls.native_handle(), "localhost");
  boost::system::error_code ec;
  co_await tls.handshake(ec);
  if (ec) throw boost::system::system_error(ec, "tls handshake");
  tcp::socket local(executor);
  co_await asio::async_connect(local, co_await resolver.async_resolve("127.0.0.1", localPort, asio::use_awaitable), asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  co_await (fromTls(tls, local) && toTls(local, tls));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_forwarder TLS_PORT LOCAL_PORT\n");
    return 2;
  }
  asio::io_context io(1);
  asio::co_spawn(io, run(argv[1], argv[2]), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
}
