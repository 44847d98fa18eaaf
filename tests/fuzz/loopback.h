// A real loopback TCP connection whose far end sends a fuzz input and then ends its side, for
// readers that take a socket (proxy answers). The far end closes with a reset, so the many
// connections of a fuzz run leave no TIME_WAIT entries behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

class Loopback {
 public:
  explicit Loopback(asio::io_context& context) : acceptor_(context), near_(context), far_(context) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // Connects a fresh pair, puts bytes on the far end and half-closes it; returns the near end.
  tcp::socket& connect(const std::uint8_t* data, std::size_t size) {
    near_ = tcp::socket(acceptor_.get_executor());
    near_.connect(acceptor_.local_endpoint());
    far_ = acceptor_.accept();
    // Both ends reset on close: no TIME_WAIT, however many inputs run.
    near_.set_option(asio::socket_base::linger(true, 0));
    far_.set_option(asio::socket_base::linger(true, 0));
    far_.set_option(asio::socket_base::send_buffer_size(1 << 20));
    asio::write(far_, asio::buffer(data, size));  // inputs (-max_len) fit the socket buffers
    far_.shutdown(tcp::socket::shutdown_send);
    return near_;
  }

  void close() {
    boost::system::error_code ignored;
    near_.close(ignored);
    far_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  tcp::socket near_;
  tcp::socket far_;
};

}  // namespace fuzz
