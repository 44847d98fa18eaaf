// The director's shard list, as the body arrives in pieces whose size the input's first byte
// chooses.
#include <cstdint>

#include "cmd/cli/discovery.h"
#include "tests/fuzz/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Feed feed(data, size);
  cli::ShardListReader reader;
  for (;;) {
    auto piece = feed.take(feed.bytes.size());
    if (piece.empty() || !reader.feed(piece)) break;
  }
  auto shards = reader.finish();
  (void)shards;
  return 0;
}
