// A client session against a scripted relay on an in-memory connection: the fixture of the tests
// for what a correct relay never sends and for what a hostile one can make the client hold.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/protocol/yamux/session.h"
#include "tests/unit/yamux_test_util.h"

namespace yamux_test {

// Settings without keepalive, so only the script's frames are on the connection.
inline Config rawConfig() {
  Config c;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = std::chrono::seconds(2);
  return c;
}

class ScriptedRelayTest : public ::testing::Test {
 protected:
  void start(Config config = rawConfig(), std::size_t capacity = 0) {
    auto [client, relay] = makeMemoryStreamPair(io.get_executor(), capacity);
    clientEnd = client.get();
    relayPeer.emplace(std::move(relay));
    auto started = NewYamuxClient(std::move(client), config);
    ASSERT_TRUE(started.ok());
    session = *started;
    impl = static_cast<protocol::yamux::SessionImpl*>(session.get());
  }
  // Runs the scripted exchange, then hangs up so everything the session started finishes.
  void run(std::function<asio::awaitable<void>()> body,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    runTest(io, [&]() -> asio::awaitable<void> {
      co_await body();
      relayPeer->end().close();
    }, limit);
  }
  ScriptedRelay& relay() { return *relayPeer; }
  // Opens stream id from the relay and accepts it; checks the ACK the client sends.
  asio::awaitable<std::shared_ptr<Stream>> openAndAccept(std::uint32_t id) {
    co_await relay().send(hdr(kTypeWindowUpdate, kFlagSYN, id, 0));
    auto accepted = co_await session->accept();
    EXPECT_TRUE(accepted.ok());
    auto ack = co_await relay().read();
    EXPECT_TRUE(ack && sameHeader(ack->header, hdr(kTypeWindowUpdate, kFlagACK, id, 0)));
    co_return accepted.ok() ? *accepted : nullptr;
  }

  StderrCapture capture;
  asio::io_context io;
  std::optional<ScriptedRelay> relayPeer;
  MemoryStream* clientEnd = nullptr;
  std::shared_ptr<Session> session;
  protocol::yamux::SessionImpl* impl = nullptr;
};

}  // namespace yamux_test
