#include "pkg/protocol/udp_frame.h"

namespace protocol {

Result<std::vector<std::uint8_t>> EncodeUDPFrame(std::string_view address, asio::const_buffer payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(1 + address.size() + 2 + payload.size());
  if (auto appended = AppendUDPFrame(frame, address, payload); !appended) return appended.error();
  return frame;
}

Result<void> AppendUDPFrame(std::vector<std::uint8_t>& out, std::string_view address, asio::const_buffer payload) {
  if (address.size() > kMaxUdpAddress) return Error("address too long");
  if (payload.size() > kMaxUdpPayload) return Error("payload too long");
  out.push_back(static_cast<std::uint8_t>(address.size()));
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  auto* data = static_cast<const std::uint8_t*>(payload.data());
  out.insert(out.end(), data, data + payload.size());
  return Result<void>{};
}

}  // namespace protocol
