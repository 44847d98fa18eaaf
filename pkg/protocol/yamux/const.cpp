/*
 * Turns frame headers into their wire bytes and back by shifting, so the host's own byte order
 * does not matter, and makes and compares errors by their text.
 */
#include "pkg/protocol/yamux/const.h"

#include <cstdio>

namespace protocol::yamux {
namespace {

void putBig16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putBig32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t getBig16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The bytes are widened before the shift: as a signed int, a top byte of 128 or more would be
// shifted into the sign bit.
std::uint32_t getBig32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

Error yamuxError(std::string_view text) { return Error(std::string(text)); }

bool isYamuxError(const Error& err, std::string_view text) { return !err.cause() && err.text() == text; }

// A length of 262144 (0x00040000) goes out as 0, 4, 0, 0 at offsets 8 to 11.
void encodeHeader(const Header& header, std::uint8_t* out) {
  out[0] = header.version;
  out[1] = header.type;
  putBig16(out + 2, header.flags);
  putBig32(out + 4, header.streamId);
  putBig32(out + 8, header.length);
}

Header decodeHeader(const std::uint8_t* in) {
  return Header{in[0], in[1], getBig16(in + 2), getBig32(in + 4), getBig32(in + 8)};
}

std::string headerText(const Header& header) {
  // The longest possible text has 66 characters, with every field at its maximum, so nothing is
  // cut off.
  char text[96];
  std::snprintf(text, sizeof text, "Vsn:%u Type:%u Flags:%u StreamID:%u Length:%u", unsigned{header.version},
                unsigned{header.type}, unsigned{header.flags}, unsigned{header.streamId}, unsigned{header.length});
  return text;
}

}  // namespace protocol::yamux
