// Control messages exchanged once, before the multiplexed session: AuthRequest and AuthResponse.
#pragma once

#include <cstdint>
#include <memory>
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

// Reads one JSON value from the stream and returns as soon as it is complete, consuming the line
// feed after it when that has already arrived. Bytes the peer sent beyond it are returned in
// `rest` so they reach the multiplexer intact. *lineFeedPending (when given) tells that no line
// feed and no other byte followed the value yet.
asio::awaitable<Result<boost::json::value>> readJsonValue(ByteStream& conn, std::string& rest,
                                                          bool* lineFeedPending = nullptr);

// Wraps the session's stream so that a line feed ending the response, arriving after the
// response itself, is dropped before the first frame.
std::unique_ptr<ByteStream> skipLateLineFeed(std::unique_ptr<ByteStream> session);

struct AuthExchangeResult {
  AuthResponsePayload response;
  std::string rest;  // bytes received after the response, the start of the multiplexed session
  bool lineFeedPending = false;  // the response's line feed may still arrive before the first frame
};

// Sends the AuthRequest and reads the AuthResponse; fails unless the relay accepted the request.
asio::awaitable<Result<AuthExchangeResult>> authenticate(ByteStream& conn, const AuthRequestPayload& request);

}  // namespace protocol
