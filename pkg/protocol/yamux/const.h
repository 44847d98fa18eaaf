// Wire constants of the multiplexer: frame header layout, frame types, flags, go-away codes and
// the error texts callers see.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protocol/error.h"

namespace protocol::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// The window every stream starts with; the relay may send this much before it needs credit.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum FrameType : std::uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum Flag : std::uint16_t {
  kFlagSYN = 0x0001,
  kFlagACK = 0x0002,
  kFlagFIN = 0x0004,
  kFlagRST = 0x0008,
};

enum GoAwayCode : std::uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

// Stream states; the numbers show up in a diagnostic and are fixed.
enum class StreamState : std::uint8_t {
  kInit = 0,
  kSynSent = 1,
  kSynReceived = 2,
  kEstablished = 3,
  kLocalClose = 4,
  kRemoteClose = 5,
  kClosed = 6,
  kReset = 7,
};

// Error texts, exactly as the calling code and the user see them.
inline constexpr std::string_view kErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kErrConnectionWriteTimeout = "connection write timeout";
inline constexpr std::string_view kErrConnectionReset = "connection reset";
inline constexpr std::string_view kErrStreamClosed = "stream closed";
inline constexpr std::string_view kErrInvalidVersion = "invalid protocol version";
inline constexpr std::string_view kErrInvalidMsgType = "invalid msg type";
inline constexpr std::string_view kErrDuplicateStream = "duplicate stream initiated";
inline constexpr std::string_view kErrRecvWindowExceeded = "recv window exceeded";
inline constexpr std::string_view kErrUnexpectedFlag = "unexpected flag";
inline constexpr std::string_view kErrRemoteGoAway = "yamux protocol error";  // go-away code 1
inline constexpr std::string_view kErrRemoteInternal = "remote yamux internal error";
inline constexpr std::string_view kErrUnexpectedGoAway = "unexpected go away received";
inline constexpr std::string_view kErrTimeout = "i/o deadline reached";  // only inside a diagnostic

// An Error carrying one of the texts above.
Error yamuxError(std::string_view text);
// True when err is the error with that text (and no wrapped cause).
bool isYamuxError(const Error& err, std::string_view text);

// The 12-byte frame header, fields in host order.
struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = kTypeData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Writes the header in network order into out (kHeaderSize bytes).
void encodeHeader(const Header& header, std::uint8_t* out);
// Reads a header in network order from in (kHeaderSize bytes).
Header decodeHeader(const std::uint8_t* in);
// The header as "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d" for diagnostics.
std::string headerText(const Header& header);

}  // namespace protocol::yamux
