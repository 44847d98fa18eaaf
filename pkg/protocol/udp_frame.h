// UDP frames: how datagrams travel on the one stream of a UDP tunnel.
//   address length (1 byte) | address (n bytes) | payload length (2 bytes, big-endian) | payload
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "pkg/protocol/error.h"

namespace protocol {
namespace asio = boost::asio;
}

namespace protocol {

inline constexpr std::size_t kMaxUdpAddress = 255;
inline constexpr std::size_t kMaxUdpPayload = 65535;

struct UDPFrame {
  std::string address;  // the peer's address text, an opaque key chosen by the relay
  std::vector<std::uint8_t> payload;
};

// The whole frame as one block of bytes, so one write puts it on the stream as a unit.
Result<std::vector<std::uint8_t>> EncodeUDPFrame(std::string_view address, asio::const_buffer payload);

// Reads exactly buffer.size() bytes; the reader's own error when it ends first.
template <class Reader>
asio::awaitable<Result<void>> readFull(Reader& reader, asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    auto n = co_await reader.read(buffer);
    if (!n) co_return n.error();
    buffer += *n;
  }
  co_return Result<void>{};
}

// Reads one frame: its four parts in turn, each completely. Any failure is returned unchanged.
template <class Reader>
asio::awaitable<Result<UDPFrame>> ReadUDPFrame(Reader& reader) {
  UDPFrame frame;
  std::uint8_t addressLength = 0;
  if (auto r = co_await readFull(reader, asio::buffer(&addressLength, 1)); !r) co_return r.error();
  frame.address.resize(addressLength);
  if (auto r = co_await readFull(reader, asio::buffer(frame.address)); !r) co_return r.error();
  std::uint8_t length[2];
  if (auto r = co_await readFull(reader, asio::buffer(length)); !r) co_return r.error();
  frame.payload.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
  if (auto r = co_await readFull(reader, asio::buffer(frame.payload)); !r) co_return r.error();
  co_return frame;
}

// Writes one frame with a single write, so frames from several writers never interleave.
template <class Writer>
asio::awaitable<Result<void>> WriteUDPFrame(Writer& writer, std::string_view address, asio::const_buffer payload) {
  auto frame = EncodeUDPFrame(address, payload);
  if (!frame) co_return frame.error();
  auto written = co_await writer.write(asio::buffer(*frame));
  if (!written) co_return written.error();
  co_return Result<void>{};
}

}  // namespace protocol
