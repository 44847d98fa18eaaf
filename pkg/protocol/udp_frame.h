// UDP frames: how datagrams travel on the one stream of a UDP tunnel.
//   address length (1 byte) | address (n bytes) | payload length (2 bytes, big-endian) | payload
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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
// The largest frame: both lengths and the longest address and payload.
inline constexpr std::size_t kMaxUdpFrame = 1 + kMaxUdpAddress + 2 + kMaxUdpPayload;

struct UDPFrame {
  std::string address;  // the peer's address text, an opaque key chosen by the relay
  std::vector<std::uint8_t> payload;
};

// The whole frame as one block of bytes, so one write puts it on the stream as a unit.
Result<std::vector<std::uint8_t>> EncodeUDPFrame(std::string_view address, asio::const_buffer payload);
// Appends the whole frame to out, so several frames can leave in one write; out is unchanged
// when the address or the payload is too long.
Result<void> AppendUDPFrame(std::vector<std::uint8_t>& out, std::string_view address, asio::const_buffer payload);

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

// Reads frames as ReadUDPFrame does, but takes from the reader as much as it holds at a time and
// hands the frames out one by one, each as a view into its own buffer: a datagram costs no
// allocation and no read call of its own. The buffer (large enough for the largest frame) is
// taken on the first read and reused; a view stays valid until the next call to next().
class UDPFrameReader {
 public:
  struct View {
    std::string_view address;
    asio::const_buffer payload;
  };

  template <class Reader>
  asio::awaitable<Result<View>> next(Reader& reader) {
    for (;;) {
      if (auto view = takeHeld()) co_return *view;
      makeRoom();
      auto n = co_await reader.read(asio::buffer(buffer_.get() + end_, kCapacity - end_));
      if (!n) co_return n.error();
      end_ += *n;
    }
  }

  // The next frame when all of it is held already, without reading (and without the cost of a
  // coroutine): most frames of a busy tunnel arrive behind others.
  std::optional<View> takeHeld() {
    std::size_t size = headFrameSize();
    if (size == 0) return std::nullopt;
    const std::uint8_t* frame = buffer_.get() + begin_;
    begin_ += size;
    std::size_t addressLength = frame[0];
    return View{{reinterpret_cast<const char*>(frame + 1), addressLength},
                asio::buffer(frame + 1 + addressLength + 2, size - 1 - addressLength - 2)};
  }

 private:
  static constexpr std::size_t kCapacity = 2 * kMaxUdpFrame;

  // The size of the frame at the head of the buffer once all of it is there, else 0.
  std::size_t headFrameSize() const {
    std::size_t held = end_ - begin_;
    if (held < 1) return 0;
    const std::uint8_t* frame = buffer_.get() + begin_;
    std::size_t header = 1 + frame[0] + 2;
    if (held < header) return 0;
    std::size_t size = header + (static_cast<std::size_t>(frame[header - 2]) << 8 | frame[header - 1]);
    return held < size ? 0 : size;
  }
  // Makes room for the rest of the head frame: the bytes held move to the front when they sit
  // too far back for the largest frame to fit.
  void makeRoom() {
    if (!buffer_) buffer_.reset(new std::uint8_t[kCapacity]);  // not zeroed: pages are touched as used
    if (begin_ == end_) begin_ = end_ = 0;
    if (kCapacity - begin_ >= kMaxUdpFrame) return;
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // the first byte not handed out
  std::size_t end_ = 0;    // the end of what was read
};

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
