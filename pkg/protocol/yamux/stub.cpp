/*
 * Answers every request for a client session with a fixed error.
 */
#include "pkg/protocol/yamux/api.h"

namespace protocol::yamux {

Result<std::shared_ptr<Session>> NewYamuxClient(std::unique_ptr<ByteStream>, Config) {
  return Error("the multiplexer is not part of this build yet");
}

}  // namespace protocol::yamux
