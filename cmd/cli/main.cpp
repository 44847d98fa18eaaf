#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vandrel-cli");
  // Leave at once: tasks still forwarding streams are not waited for.
  std::_Exit(cli::runCli(args));
}
