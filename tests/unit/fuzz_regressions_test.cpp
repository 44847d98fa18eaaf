// Faults the fuzz targets in tests/fuzz found, kept as plain tests of the normal build. Their
// reproducers also stay in the seed corpus of the target that found them.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "pkg/protocol/yamux/api.h"
#include "tests/unit/yamux_test_util.h"

namespace {

using namespace yamux_test;

// fuzz_yamux_session (corpus file leak-backlog-at-session-end): the relay opens a stream and
// then sends a frame of an unknown version. The session ends with the stream still waiting to
// be accepted; the stream and the session held each other and neither was ever freed.
TEST(FuzzRegressions, SessionEndingWithStreamsInTheBacklogIsFreed) {
  StderrCapture diagnostics;
  asio::io_context context;
  auto [client, relay] = makeMemoryStreamPair(context.get_executor());
  std::weak_ptr<protocol::yamux::Session> weak;
  {
    Config config;
    config.enableKeepAlive = false;
    auto session = NewYamuxClient(std::move(client), config);
    ASSERT_TRUE(session);
    weak = *session;
  }
  std::array<std::uint8_t, 2 * kHeaderSize> frames{};
  encodeHeader(hdr(kTypeWindowUpdate, kFlagSYN, 2, 0), frames.data());
  encodeHeader(Header{1, kTypeData, 0, 2, 0}, frames.data() + kHeaderSize);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    protocol::ErrorCode ec;
    std::array<asio::const_buffer, 1> out{asio::buffer(frames)};
    co_await relay->writeAll(out, ec);
  }, asio::detached);
  context.run();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{"[ERR] yamux: Invalid protocol version: 1"});
}

}  // namespace
