#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cli/entry.h"
#include "cmd/cli/platform.h"
#include "pkg/protocol/console.h"
#include "pkg/protocol/output.h"

int main(int argc, char** argv) {
  cli::platform::initTls();
  protocol::console::prepare();
  std::vector<std::string> args = cli::platform::commandLine(argc, argv);
  if (args.empty()) args.emplace_back("vandrel-cli");
  // Leave at once: tasks still forwarding streams are not waited for.
  protocol::exitProcess(cli::runCli(args));
}
