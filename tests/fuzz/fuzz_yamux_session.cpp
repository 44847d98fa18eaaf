// The multiplexer as the relay drives it: the input is what the relay sends after the control
// exchange (frames of any kind, split across reads at points the input chooses), run through
// the real client session. Every stream the relay opens is accepted, read, answered and closed,
// as the forwarder does, so the window, close and reset paths are all reached.
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/protocol/yamux/api.h"
#include "tests/fuzz/memory_stream.h"

namespace {

namespace asio = boost::asio;
using protocol::yamux::Stream;

// Reads a little from the stream, answers, then half-closes it.
asio::awaitable<void> serveStream(std::shared_ptr<Stream> stream) {
  std::uint8_t buffer[1024];
  for (int i = 0; i < 4; ++i) {
    auto n = co_await stream->read(asio::buffer(buffer));
    if (!n) break;
    auto written = co_await stream->write(asio::buffer(buffer, *n));
    if (!written) break;
  }
  co_await stream->close();
}

asio::awaitable<void> acceptAll(std::shared_ptr<protocol::yamux::Session> session, asio::io_context& context) {
  for (;;) {
    auto stream = co_await session->accept();
    if (!stream) break;
    asio::co_spawn(context, serveStream(std::move(*stream)), asio::detached);
  }
  // The session has ended: its receiver, writer and keepalive must end too, or run() never returns.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  {
    auto conn = std::make_unique<fuzz::MemoryByteStream>(context, fuzz::Feed(data, size));
    protocol::yamux::Config config;
    config.acceptBacklog = 8;  // small, so the input can overflow it
    auto session = protocol::yamux::NewYamuxClient(std::move(conn), config);
    if (!session) return 0;
    asio::co_spawn(context, acceptAll(std::move(*session), context), asio::detached);
  }
  context.run();
  return 0;
}
