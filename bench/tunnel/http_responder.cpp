// A small keep-alive HTTP server with a fixed answer: the local service of the request benchmark,
// fast enough that it is not what is being measured.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

// Content-Length must equal the body's byte count, 13 for "Hello, world!". On a kept-alive
// connection the client finds the next answer by it.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world!";

asio::awaitable<void> serve(tcp::socket socket) {
  std::array<char, 8192> buffer;
  std::size_t held = 0;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data() + held, buffer.size() - held),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    held += n;
    std::string_view data(buffer.data(), held);
    std::size_t answers = 0, end;
    // A read may bring several requests or part of one. Each blank line ends a request and earns
    // one answer: "A\r\n\r\nB" gives one answer and leaves "B" in data.
    while ((end = data.find("\r\n\r\n")) != std::string_view::npos) {
      ++answers;
      data.remove_prefix(end + 4);
    }
    // The unfinished tail moves to the front so that the next read appends to it. Source and
    // target can overlap, which memmove allows.
    std::memmove(buffer.data(), data.data(), data.size());
    held = data.size();
    for (std::size_t i = 0; i < answers; ++i)
      co_await asio::async_write(socket, asio::buffer(kAnswer), asio::redirect_error(asio::use_awaitable, ec));
    // A full buffer with no blank line leaves no room for another read, so the connection ends.
    if (ec || held == buffer.size()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

int main() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("LISTEN %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
  io.run();
}
