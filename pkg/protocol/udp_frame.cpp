/*
 * Packs one datagram into a single block of bytes, refusing an address or payload too long for its
 * length field.
 */
#include "pkg/protocol/udp_frame.h"

namespace protocol {

Result<std::vector<std::uint8_t>> EncodeUDPFrame(std::string_view address, asio::const_buffer payload) {
  if (address.size() > kMaxUdpAddress) return Error("address too long");
  if (payload.size() > kMaxUdpPayload) return Error("payload too long");
  std::vector<std::uint8_t> frame;
  frame.reserve(1 + address.size() + 2 + payload.size());
  frame.push_back(static_cast<std::uint8_t>(address.size()));
  frame.insert(frame.end(), address.begin(), address.end());
  // High byte first: a payload of 300 bytes gives 1 and then 44, which ReadUDPFrame joins again as
  // 1 << 8 | 44.
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  auto* data = static_cast<const std::uint8_t*>(payload.data());
  frame.insert(frame.end(), data, data + payload.size());
  return frame;
}

}  // namespace protocol
