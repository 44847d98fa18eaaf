// Choosing a relay: the director's shard list, probed one by one for the fastest TLS handshake.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/stream_parser.hpp>

#include "cmd/cli/tls.h"
#include "pkg/protocol/error.h"
#include "pkg/protocol/json_surrogates.h"

namespace cli {

struct ShardInfo {
  std::string Region;
  std::string ControlAddr;
  std::string HTTPAddr;
};

// The director's list as discovery uses it: the entries that name a control address, in list
// order, and the number of entries in all (those without an address can never be chosen).
struct ShardList {
  std::vector<ShardInfo> candidates;
  std::size_t entries = 0;
};

// The most of the director's answer that is read while looking for its first JSON value.
inline constexpr std::size_t kMaxShardListBytes = 4 * 1024 * 1024;
// Connection and TLS handshake of one probe together.
inline constexpr std::chrono::seconds kProbeLimit{2};

// The control address of the shard whose relay completed a TLS handshake fastest.
protocol::Result<std::string> discoverBestShard(const std::string& director);

// The shard list in a parsed JSON value: an array of objects, or null for an empty list.
// Fails when it is anything else, or when a known key holds neither a string nor null.
protocol::Result<ShardList> decodeShardList(const boost::json::value& json);

// Takes the director's answer piece by piece and keeps only its first JSON value.
class ShardListReader {
 public:
  ShardListReader();
  // Parses the next piece of the body; false once nothing more is wanted (the first value is
  // complete, the body is not JSON, or it passed kMaxShardListBytes).
  bool feed(std::string_view piece);
  // The decoded list once the body has ended or feed() returned false.
  protocol::Result<ShardList> finish();

 private:
  // Writes text to the parser; false when it fails.
  bool parse(std::string_view text);

  boost::json::stream_parser parser_;
  protocol::LoneSurrogateFilter surrogates_;
  std::string filtered_;
  std::size_t taken_ = 0;
  bool failed_ = false;
};

// The hosts the director request goes to without a proxy, for libcurl's no-proxy list: those
// listed (NO_PROXY's value), then localhost and the loopback addresses; nothing to set when
// listed is "*", which already means every host.
std::optional<std::string> noProxyHosts(std::string_view listed);

// Connects to address ("host:port") and completes a TLS handshake that verifies the relay's
// certificate for the host, within kProbeLimit; then sends close_notify and closes.
// The context is shared by the probes of one discovery so that each one costs the same.
protocol::Result<void> probeShard(asio::ssl::context& tls, const std::string& address);

}  // namespace cli
