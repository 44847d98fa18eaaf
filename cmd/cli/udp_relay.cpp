#include "cmd/cli/udp_relay.h"

#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/platform.h"
#include "pkg/protocol/udp_frame.h"

namespace cli {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using protocol::Error;
using protocol::ErrorCode;
using protocol::yamux::Stream;

// Opens a socket bound to 127.0.0.1 on a port the system chooses, for one peer.
std::shared_ptr<udp::socket> openPeerSocket(const asio::any_io_executor& executor) {
  auto socket = std::make_shared<udp::socket>(executor);
  ErrorCode ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return nullptr;
  platform::ignoreUdpResets(*socket);
  return socket;
}

// Frames every reply the local service sends to this peer's socket back onto the stream,
// under the peer's address text. Ends when the socket fails.
asio::awaitable<void> pumpReplies(std::shared_ptr<udp::socket> socket, std::shared_ptr<Stream> stream,
                                  std::string address) {
  std::vector<std::uint8_t> buffer(protocol::kMaxUdpPayload);
  for (;;) {
    ErrorCode ec;
    udp::endpoint sender;
    std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), sender,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto written = co_await protocol::WriteUDPFrame(*stream, address, asio::buffer(buffer.data(), n));
    (void)written;  // a reply that cannot be written is lost; the pump carries on
  }
}

}  // namespace

asio::awaitable<protocol::Result<void>> runUdpRelay(protocol::yamux::Session& session, std::int64_t localPort) {
  auto accepted = co_await session.accept();
  if (!accepted) co_return Error::wrap("failed to accept UDP stream", accepted.error());
  std::shared_ptr<Stream> stream = std::move(accepted.value());

  if (localPort < 0 || localPort > 65535) {
    co_await stream->close();
    co_return Error::wrap("failed to resolve local udp address",
                          Error("address " + std::to_string(localPort) + ": invalid port"));
  }
  const udp::endpoint service(asio::ip::address_v4::loopback(), static_cast<unsigned short>(localPort));
  auto executor = co_await asio::this_coro::executor;
  std::map<std::string, std::shared_ptr<udp::socket>> peers;

  for (;;) {
    auto frame = co_await protocol::ReadUDPFrame(*stream);
    if (!frame) break;
    auto& socket = peers[frame->address];
    if (!socket) {
      socket = openPeerSocket(executor);
      if (!socket) {
        peers.erase(frame->address);  // dropped; the next frame from this peer tries again
        continue;
      }
      asio::co_spawn(executor, pumpReplies(socket, stream, frame->address), asio::detached);
    }
    ErrorCode ignored;  // a datagram nobody receives is lost without a word
    co_await socket->async_send_to(asio::buffer(frame->payload), service,
                                   asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_await stream->close();
  co_return protocol::Result<void>{};
}

}  // namespace cli
