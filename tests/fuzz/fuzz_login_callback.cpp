// The login callback's request target, as any local program may send it to the loopback server:
// split into path and query, and the token and API key read from the query.
#include <cstdint>
#include <string_view>

#include "cmd/cli/login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto split = cli::splitTarget(target);
  if (!split) return 0;
  auto token = cli::firstQueryValue(split->second, "token");
  auto apiKey = cli::firstQueryValue(split->second, "api_key");
  (void)token;
  (void)apiKey;
  return 0;
}
