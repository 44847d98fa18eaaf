// Control messages exchanged once, before the multiplexed session: AuthRequest and AuthResponse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "pkg/protocol/byte_stream.h"
#include "pkg/protocol/error.h"

namespace protocol {

using MessageType = std::string;
using ProtocolType = std::string;

inline constexpr std::string_view kAuthRequest = "AuthRequest";
inline constexpr std::string_view kAuthResponse = "AuthResponse";

// The envelope of every control message. Payload holds encoded JSON when present.
struct Message {
  MessageType Type;
  std::optional<std::string> Payload;
};

struct AuthRequestPayload {
  std::string APIKey;
  ProtocolType Protocol;
  std::int64_t RequestedPort = 0;
  std::string RequestedDomain;
};

struct AuthResponsePayload {
  bool Success = false;
  std::string ErrorMessage;
  std::int64_t AllocatedPort = 0;
  std::string AllocatedDomain;
};

// Compact JSON of a payload, keys in declared order, empty optional members left out.
std::string encodePayload(const AuthRequestPayload& payload);
std::string encodePayload(const AuthResponsePayload& payload);
// The message as one line: compact JSON followed by a line feed.
std::string encodeMessage(const Message& message);

// A decoded envelope: its type text and its payload as any JSON value (null when absent).
struct ReceivedMessage {
  MessageType Type;
  boost::json::value Payload;
};

// Decodes an envelope from a parsed JSON value: an object (or null) whose "type" is a string.
Result<ReceivedMessage> decodeMessage(const boost::json::value& json);
// Converts a payload member by member; members of the wrong JSON type stay at zero.
AuthResponsePayload decodeAuthResponse(const boost::json::value& payload);

// The most a response may take before it is refused as not a response at all.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;

// Reads one JSON value from the stream, then consumes the line feed after it. Bytes the peer
// sent beyond that line feed are returned in `rest` so they reach the multiplexer intact.
asio::awaitable<Result<boost::json::value>> readJsonValue(ByteStream& conn, std::string& rest);

struct AuthExchangeResult {
  AuthResponsePayload response;
  std::string rest;  // bytes received after the response, the start of the multiplexed session
};

// Sends the AuthRequest and reads the AuthResponse; fails unless the relay accepted the request.
asio::awaitable<Result<AuthExchangeResult>> authenticate(ByteStream& conn, const AuthRequestPayload& request);

}  // namespace protocol
