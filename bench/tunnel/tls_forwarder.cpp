// The floor any tunnel client pays: decrypt what a TLS peer sends and forward it to a local
// TCP port, and the reverse, with the same 32 KiB buffers and the same event loop.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

template <class From, class To>
asio::awaitable<void> copy(From& from, To& to, bool shutdownAfter) {
  std::array<char, 32 * 1024> buffer;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (shutdownAfter) to.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> run(std::string tlsPort, std::string localPort) {
  auto executor = co_await asio::this_coro::executor;
  static asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  TlsStream tls(executor, context);
  tcp::resolver resolver(executor);
  co_await asio::async_connect(tls.lowest_layer(), co_await resolver.async_resolve("127.0.0.1", tlsPort, asio::use_awaitable), asio::use_awaitable);
  SSL_set1_host(tls.native_handle(), "localhost");
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  tcp::socket local(executor);
  co_await asio::async_connect(local, co_await resolver.async_resolve("127.0.0.1", localPort, asio::use_awaitable), asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(tls, local, true) && copy(local, tls, true));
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
