#include "pkg/protocol/messages.h"

#include <array>

#include <boost/json/stream_parser.hpp>

#include "pkg/protocol/json_fields.h"
#include "pkg/protocol/json_writer.h"

namespace protocol {
namespace json = boost::json;

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string encodePayload(const AuthRequestPayload& p) {
  JsonObjectWriter w;
  w.string("api_key", p.APIKey).string("protocol", p.Protocol);
  if (p.RequestedPort != 0) w.integer("requested_port", p.RequestedPort);
  if (!p.RequestedDomain.empty()) w.string("requested_domain", p.RequestedDomain);
  return std::move(w).finish();
}

std::string encodePayload(const AuthResponsePayload& p) {
  JsonObjectWriter w;
  w.boolean("success", p.Success);
  if (!p.ErrorMessage.empty()) w.string("error_message", p.ErrorMessage);
  if (p.AllocatedPort != 0) w.integer("allocated_port", p.AllocatedPort);
  if (!p.AllocatedDomain.empty()) w.string("allocated_domain", p.AllocatedDomain);
  return std::move(w).finish();
}

std::string encodeMessage(const Message& m) {
  JsonObjectWriter w;
  w.string("type", m.Type);
  if (m.Payload) w.raw("payload", *m.Payload);
  std::string line = std::move(w).finish();
  line.push_back('\n');
  return line;
}

Result<ReceivedMessage> decodeMessage(const json::value& v) {
  ReceivedMessage m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Error("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into a message");
  static constexpr std::array<std::string_view, 2> fields{"type", "payload"};
  for (const auto& member : v.as_object()) {
    int field = matchField(member.key(), fields);
    if (field == 0) {
      if (member.value().is_string()) m.Type = std::string(member.value().as_string());
      else if (!member.value().is_null())
        return Error("json: cannot unmarshal " + std::string(jsonKindName(member.value())) +
                     " into message field type of type string");
    } else if (field == 1) {
      m.Payload = member.value();
    }
  }
  return m;
}

AuthResponsePayload decodeAuthResponse(const json::value& payload) {
  AuthResponsePayload p;
  if (!payload.is_object()) return p;
  static constexpr std::array<std::string_view, 4> fields{"success", "error_message", "allocated_port",
                                                          "allocated_domain"};
  for (const auto& member : payload.as_object()) {
    const json::value& v = member.value();
    switch (matchField(member.key(), fields)) {
      case 0: if (v.is_bool()) p.Success = v.as_bool(); break;
      case 1: if (v.is_string()) p.ErrorMessage = std::string(v.as_string()); break;
      case 2: if (v.is_int64()) p.AllocatedPort = v.as_int64(); break;  // fractions and huge values stay 0
      case 3: if (v.is_string()) p.AllocatedDomain = std::string(v.as_string()); break;
      default: break;
    }
  }
  return p;
}

asio::awaitable<Result<json::value>> readJsonValue(ByteStream& conn, std::string& rest) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  std::array<char, 4096> buf;
  std::size_t taken = 0;
  bool started = false;  // a byte other than white space has arrived
  std::optional<json::value> value;
  rest.clear();
  for (;;) {
    ErrorCode ec;
    std::size_t n = co_await conn.readSome(asio::buffer(buf), ec);
    if (ec) {
      if (isEndOfStream(ec)) {
        if (value) co_return std::move(*value);  // the peer ended right after the value
        co_return Error(started ? "unexpected EOF" : "EOF", ec);
      }
      co_return ioError(ec);
    }
    std::string_view chunk(buf.data(), n);
    if (!value) {
      for (char c : chunk) started = started || !isJsonSpace(c);
      json::error_code jec;
      std::size_t used = parser.write_some(chunk.data(), chunk.size(), jec);
      if (jec) co_return Error(jec.message());
      taken += used;
      if (!parser.done()) {
        if (taken > kMaxResponseBytes) co_return Error("response too large");
        continue;
      }
      value = parser.release();
      // The parser also takes the white space after the value; the line feed may be among it.
      std::string_view tail = chunk.substr(0, used);
      bool sawLineFeed = false;
      while (!tail.empty() && isJsonSpace(tail.back())) {
        sawLineFeed = sawLineFeed || tail.back() == '\n';
        tail.remove_suffix(1);
      }
      chunk.remove_prefix(used);
      if (sawLineFeed) {
        rest.assign(chunk);
        co_return std::move(*value);
      }
    }
    // Consume the line feed that ends the message; anything else belongs to the session.
    while (!chunk.empty() && (chunk[0] == ' ' || chunk[0] == '\t' || chunk[0] == '\r')) chunk.remove_prefix(1);
    if (chunk.empty()) {
      if (++taken > kMaxResponseBytes) co_return Error("response too large");
      continue;
    }
    if (chunk[0] == '\n') chunk.remove_prefix(1);
    rest.assign(chunk);
    co_return std::move(*value);
  }
}

asio::awaitable<Result<AuthExchangeResult>> authenticate(ByteStream& conn, const AuthRequestPayload& request) {
  std::string line = encodeMessage(Message{std::string(kAuthRequest), encodePayload(request)});
  ErrorCode ec;
  std::array<asio::const_buffer, 1> out{asio::buffer(line)};
  co_await conn.writeAll(out, ec);
  if (ec) co_return Error::wrap("failed to send auth request", ioError(ec));

  AuthExchangeResult result;
  auto json = co_await readJsonValue(conn, result.rest);
  if (!json) co_return Error::wrap("failed to read auth response", json.error());
  auto message = decodeMessage(*json);
  if (!message) co_return Error::wrap("failed to read auth response", message.error());
  if (message->Type != kAuthResponse) co_return Error("expected AuthResponse, got " + message->Type);
  result.response = decodeAuthResponse(message->Payload);
  if (!result.response.Success) co_return Error("authentication failed: " + result.response.ErrorMessage);
  co_return result;
}

}  // namespace protocol
