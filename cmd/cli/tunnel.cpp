#include "cmd/cli/tunnel.h"

#include "pkg/protocol/messages.h"

namespace cli {

asio::awaitable<protocol::Result<void>> startTunnel(TlsStream& conn, const TunnelRequest& request) {
  protocol::AsioByteStream stream(conn, {}, [&conn] {
    boost::system::error_code ignored;
    conn.lowest_layer().close(ignored);
  });
  protocol::AuthRequestPayload auth{request.key, request.protocol, request.remotePort, request.subdomain};
  auto result = co_await protocol::authenticate(stream, auth);
  if (!result) co_return result.error();
  co_return protocol::Error("failed to start yamux client: the multiplexer is not part of this build");
}

}  // namespace cli
