// The authentication exchange as the relay answers it: the input is everything the relay
// sends after our AuthRequest. Whatever the exchange leaves for the multiplexer must be exactly
// the tail of what it has read so far.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/protocol/messages.h"
#include "tests/fuzz/memory_stream.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> exchange(fuzz::MemoryByteStream& conn, std::string_view sent) {
  protocol::AuthRequestPayload request{"key", "tcp", 0, "web1"};
  auto result = co_await protocol::authenticate(conn, request);
  if (!result) co_return;
  std::string_view arrived = sent.substr(0, sent.size() - conn.unread());
  const std::string& rest = result->rest;
  if (rest.size() > arrived.size() || arrived.substr(arrived.size() - rest.size()) != rest) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  fuzz::Feed feed(data, size);
  fuzz::MemoryByteStream conn(context, feed);
  asio::co_spawn(context, exchange(conn, feed.bytes), asio::detached);
  context.run();
  return 0;
}
