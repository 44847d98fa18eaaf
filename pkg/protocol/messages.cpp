#include "pkg/protocol/messages.h"

#include <array>
#include <cstring>

#include <boost/json/stream_parser.hpp>

#include "pkg/protocol/json_fields.h"
#include "pkg/protocol/json_surrogates.h"
#include "pkg/protocol/json_writer.h"
#include "pkg/protocol/output.h"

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
  // The payload is JSON already; string() would quote it a second time.
  if (m.Payload) w.raw("payload", *m.Payload);
  std::string line = std::move(w).finish();
  line.push_back('\n');
  return line;
}

Result<ReceivedMessage> decodeMessage(const json::value& v) {
  ReceivedMessage m;
  // The empty Type makes authenticate() refuse a null response.
  if (v.is_null()) return m;
  if (!v.is_object()) return Error("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into a message");
  static constexpr std::array<std::string_view, 2> fields{"type", "payload"};
  // Keys that differ only in letter case are separate members, and the later one wins:
  // {"type":"A","TYPE":"B"} gives B.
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
  // A missing payload arrives here as null and leaves Success false, so authenticate() reports a
  // failure.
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

asio::awaitable<Result<json::value>> readJsonValue(ByteStream& conn, std::string& rest, bool* lineFeedPending) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kJsonMaxDepth;
  json::stream_parser parser({}, options);
  LoneSurrogateFilter surrogates;
  std::string filtered;
  std::array<char, 4096> buf;
  std::size_t taken = 0;
  bool started = false;  // a byte other than white space has arrived
  rest.clear();
  if (lineFeedPending) *lineFeedPending = false;
  for (;;) {
    ErrorCode ec;
    std::size_t n = co_await conn.readSome(asio::buffer(buf), ec);
    if (ec) {
      if (isEndOfStream(ec)) co_return Error(started ? "unexpected EOF" : "EOF", ec);
      co_return ioError(ec);
    }
    std::string_view chunk(buf.data(), n);
    for (char c : chunk) started = started || !isJsonSpace(c);
    // A lone surrogate escape reads as U+FFFD. The filter keeps lengths and holds bytes back
    // only inside a string, so the value always ends within this chunk's own bytes.
    std::size_t heldBefore = surrogates.held();
    filtered.clear();
    surrogates.feed(chunk, filtered);
    json::error_code jec;
    std::size_t used = parser.write_some(filtered.data(), filtered.size(), jec);
    if (jec) co_return Error(jec.message());
    taken += used;
    if (!parser.done()) {
      if (taken > kMaxResponseBytes) co_return Error("response too large");
      continue;
    }
    used -= heldBefore;
    // The value is complete: the line feed after it is consumed only when it has already
    // arrived, so a relay that sends it late (or never) does not hold the session back.
    std::string_view tail = chunk.substr(0, used);
    bool sawLineFeed = false;
    while (!tail.empty() && isJsonSpace(tail.back())) {
      sawLineFeed = sawLineFeed || tail.back() == '\n';
      tail.remove_suffix(1);
    }
    chunk.remove_prefix(used);
    if (!sawLineFeed) {
      while (!chunk.empty() && (chunk[0] == ' ' || chunk[0] == '\t' || chunk[0] == '\r')) chunk.remove_prefix(1);
      if (!chunk.empty() && chunk[0] == '\n') {
        chunk.remove_prefix(1);
        sawLineFeed = true;
      }
    }
    rest.assign(chunk);
    if (lineFeedPending) *lineFeedPending = !sawLineFeed && rest.empty();
    co_return parser.release();
  }
}

namespace {

// The session's byte stream with one late line feed (and a carriage return before it) removed
// from its start. A frame begins with the version byte 0, so the two cannot be confused.
class LateLineFeedSkipper final : public ByteStream {
 public:
  explicit LateLineFeedSkipper(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, ErrorCode& ec) override {
    for (;;) {
      std::size_t n = co_await inner_->readSome(buffer, ec);
      // An empty read must return here, before bytes[0] is looked at.
      if (!skipping_ || n == 0) co_return n;
      auto* bytes = static_cast<char*>(buffer.data());
      std::size_t skip = 0;
      // One carriage return is dropped at most. If it fills a read by itself, skipping_ stays set
      // and the next read is checked for the line feed: "\r" and then "\n\0" gives the caller only
      // the 0 byte.
      if (!sawCarriageReturn_ && bytes[0] == '\r') sawCarriageReturn_ = true, skip = 1;
      if (skip < n) {
        if (bytes[skip] == '\n') ++skip;
        skipping_ = false;
      }
      if (skip == n) {
        // The read held nothing but the line ending, so another follows instead of a return of 0
        // bytes without an error.
        if (ec) co_return 0;
        continue;
      }
      // Source and target overlap, which memcpy does not allow.
      std::memmove(bytes, bytes + skip, n - skip);
      co_return n - skip;
    }
  }
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) override {
    co_await inner_->writeAll(buffers, ec);
  }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  bool skipping_ = true;
  bool sawCarriageReturn_ = false;
};

}  // namespace

// Takes over the session; a stream that starts with neither a carriage return nor a line feed
// passes through unchanged.
std::unique_ptr<ByteStream> skipLateLineFeed(std::unique_ptr<ByteStream> session) {
  return std::make_unique<LateLineFeedSkipper>(std::move(session));
}

asio::awaitable<Result<AuthExchangeResult>> authenticate(ByteStream& conn, const AuthRequestPayload& request) {
  std::string line = encodeMessage(Message{std::string(kAuthRequest), encodePayload(request)});
  ErrorCode ec;
  // Refers to the bytes of line without copying them, so line must stay alive and unchanged until
  // the write is done.
  std::array<asio::const_buffer, 1> out{asio::buffer(line)};
  co_await conn.writeAll(out, ec);
  if (ec) co_return Error::wrap("failed to send auth request", ioError(ec));

  AuthExchangeResult result;
  auto json = co_await readJsonValue(conn, result.rest, &result.lineFeedPending);
  if (!json) co_return Error::wrap("failed to read auth response", json.error());
  auto message = decodeMessage(*json);
  if (!message) co_return Error::wrap("failed to read auth response", message.error());
  // The relay's texts end up in a line we print: they must not be able to break it.
  if (message->Type != kAuthResponse) co_return Error("expected AuthResponse, got " + printable(message->Type));
  result.response = decodeAuthResponse(message->Payload);
  if (!result.response.Success) co_return Error("authentication failed: " + printable(result.response.ErrorMessage));
  co_return result;
}

}  // namespace protocol
