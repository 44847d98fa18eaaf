#include "cmd/cli/credentials.h"

#include "pkg/protocol/output.h"

namespace cli {

std::string getCredentialsPath() { return "credentials.json"; }
protocol::Result<void> saveCredentials(const std::string&, const std::string&) {
  return protocol::Error("credentials store not built");
}
protocol::Result<Credentials> loadCredentials() { return protocol::Error("credentials store not built"); }
void handleInfoCommand() { protocol::writeStdout("{\"error\": \"not logged in\"}\n"); }
void handleLogoutCommand() { protocol::writeStdout("{\"success\": true}\n"); }

}  // namespace cli
