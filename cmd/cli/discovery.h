// Choosing a relay: the director's shard list, probed one by one for the fastest TLS handshake.
#pragma once

#include <string>

#include "pkg/protocol/error.h"

namespace cli {

struct ShardInfo {
  std::string Region;
  std::string ControlAddr;
  std::string HTTPAddr;
};

// The control address of the shard whose relay completed a TLS handshake fastest.
protocol::Result<std::string> discoverBestShard(const std::string& director);

}  // namespace cli
