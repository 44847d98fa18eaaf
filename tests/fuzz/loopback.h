// A real loopback TCP connection whose far end sends a fuzz input and then ends its side, for
// readers that take a socket (proxy answers). The far end closes with a reset, so the many
// connections of a fuzz run leave no TIME_WAIT entries behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

class Loopback {
 public:
  explicit Loopback(asio::io_context& context)
      : context_(context), acceptor_(context), near_(context), far_(context) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // Connects a fresh pair and returns the near end; the far end sends the bytes and then
  // half-closes while the caller runs the context. Everything goes through the context:
  // libFuzzer's timer signals interrupt blocking socket calls (EINTR), never the event loop.
  tcp::socket& connect(const std::uint8_t* data, std::size_t size) {
    near_ = tcp::socket(context_);
    far_ = tcp::socket(context_);
    boost::system::error_code acceptError, connectError;
    acceptor_.async_accept(far_, [&](boost::system::error_code ec) { acceptError = ec; });
    near_.async_connect(acceptor_.local_endpoint(), [&](boost::system::error_code ec) { connectError = ec; });
    context_.restart();
    context_.run();
    if (acceptError || connectError) fail("loopback connect", acceptError ? acceptError : connectError);
    // Both ends reset on close: no TIME_WAIT, however many inputs run.
    near_.set_option(asio::socket_base::linger(true, 0));
    far_.set_option(asio::socket_base::linger(true, 0));
    far_.set_option(asio::socket_base::send_buffer_size(1 << 20));
    // Inputs (-max_len) fit the socket buffers, so the write ends even if the reader stops early.
    asio::async_write(far_, asio::buffer(data, size), [this](boost::system::error_code ec, std::size_t) {
      if (!ec) far_.shutdown(tcp::socket::shutdown_send, ec);
    });
    return near_;
  }

  void close() {
    boost::system::error_code ignored;
    near_.close(ignored);
    far_.close(ignored);
  }

 private:
  [[noreturn]] static void fail(const char* what, const boost::system::error_code& ec) {
    std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
    std::abort();
  }

  asio::io_context& context_;
  tcp::acceptor acceptor_;
  tcp::socket near_;
  tcp::socket far_;
};

}  // namespace fuzz
