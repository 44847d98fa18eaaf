#include "cmd/cli/login.h"

#include <cstdlib>

#include "pkg/protocol/output.h"

namespace cli {

void handleLoginCommand(const std::string&) {
  protocol::writeStdout("Login failed.\n");
  std::exit(1);
}

}  // namespace cli
