// UDP frames as the relay writes them on the tunnel stream: frames are read one after the
// other until the input ends, and each frame written back must be the very bytes it came from.
// The buffered reader the tunnel uses must hand out the same frames, whatever the reads' sizes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/protocol/udp_frame.h"
#include "tests/fuzz/memory_stream.h"

namespace {

namespace asio = boost::asio;

// A multiplexer stream stand-in: reads serve the feed, EOF at its end.
struct FeedReader {
  fuzz::Feed feed;

  asio::awaitable<protocol::Result<std::size_t>> read(asio::mutable_buffer buffer) {
    std::string_view piece = feed.take(buffer.size());
    if (piece.empty()) co_return protocol::Error("EOF");
    co_return asio::buffer_copy(buffer, asio::buffer(piece.data(), piece.size()));
  }
};

asio::awaitable<void> readFrames(fuzz::Feed feed) {
  FeedReader reader{feed};
  FeedReader buffered{feed};
  protocol::UDPFrameReader frames;
  std::string_view all = feed.bytes;
  std::size_t offset = 0;
  for (;;) {
    auto frame = co_await protocol::ReadUDPFrame(reader);
    auto view = co_await frames.next(buffered);
    if (frame.ok() != view.ok()) std::abort();
    if (!frame) break;
    if (view->address != frame->address || view->payload.size() != frame->payload.size() ||
        !std::equal(frame->payload.begin(), frame->payload.end(), static_cast<const std::uint8_t*>(view->payload.data())))
      std::abort();
    auto encoded = protocol::EncodeUDPFrame(frame->address, asio::buffer(frame->payload));
    if (!encoded) std::abort();
    std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    if (all.substr(offset, bytes.size()) != bytes) std::abort();
    offset += bytes.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  asio::co_spawn(context, readFrames(fuzz::Feed(data, size)), asio::detached);
  context.run();
  return 0;
}
