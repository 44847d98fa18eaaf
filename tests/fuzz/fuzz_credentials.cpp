// The credentials file's content. A record that decodes, once written, must read back as the
// very record it was written from. The writer turns bytes that are not UTF-8 into U+FFFD, so
// the check starts from the record as read back after its first write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/cli/credentials.h"

namespace {

cli::Credentials writeAndRead(const cli::Credentials& record) {
  auto read = cli::decodeCredentials(cli::encodeCredentials(record));
  if (!read) std::abort();
  return *read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = cli::decodeCredentials(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  cli::Credentials stored = writeAndRead(*decoded);
  cli::Credentials again = writeAndRead(stored);
  if (again.Token != stored.Token || again.APIKey != stored.APIKey) std::abort();
  return 0;
}
