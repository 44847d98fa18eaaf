#include <winsock2.h>
#include <windows.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/cli/platform.h"

namespace cli::platform {

// Windows has no edge-triggered readiness to keep: a plain read and wait.
WatchedSocket::WatchedSocket(boost::asio::ip::tcp::socket&& socket) : boost::asio::ip::tcp::socket(std::move(socket)) {
  protocol::ErrorCode ignored;  // a socket that refuses shows it at its first read
  non_blocking(true, ignored);
}

WatchedSocket::~WatchedSocket() = default;

std::size_t WatchedSocket::readAvailable(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  return read_some(buffer, ec);
}

boost::asio::awaitable<void> WatchedSocket::waitReadable(protocol::ErrorCode& ec) {
  co_await async_wait(wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<std::size_t> WatchedSocket::readSome(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec) {
  co_return co_await async_read_some(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// One datagram a receive, and Asio's wait.
WatchedDatagramSocket::WatchedDatagramSocket(boost::asio::ip::udp::socket&& socket)
    : boost::asio::ip::udp::socket(std::move(socket)) {
  protocol::ErrorCode ignored;  // a socket that refuses shows it at its first receive
  non_blocking(true, ignored);
}

WatchedDatagramSocket::~WatchedDatagramSocket() = default;

std::size_t WatchedDatagramSocket::receiveAvailable(std::span<DatagramSlot> slots, protocol::ErrorCode& ec) {
  if (slots.empty()) return 0;
  boost::asio::ip::udp::endpoint sender;
  slots[0].size = receive_from(slots[0].buffer, sender, 0, ec);
  return ec ? 0 : 1;
}

boost::asio::awaitable<void> WatchedDatagramSocket::waitReadable(protocol::ErrorCode& ec) {
  co_await async_wait(wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace cli::platform
