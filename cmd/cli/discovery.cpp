#include "cmd/cli/discovery.h"

namespace cli {

protocol::Result<std::string> discoverBestShard(const std::string&) {
  return protocol::Error("could not reach discovery service");
}

}  // namespace cli
