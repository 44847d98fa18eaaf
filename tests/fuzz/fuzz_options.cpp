// The command line: the input is an argument vector, arguments separated by NUL bytes. It is
// scanned into keyword, port and options and the options are parsed, as the entry flow does.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/cli/entry.h"
#include "cmd/cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"vandrel-cli"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  cli::ScannedArgs scanned = cli::scanArguments(args);
  cli::Options options;
  cli::parseOptions(scanned.optionArgs, args[0], options);
  if (scanned.portText) {
    std::int64_t port = 0;
    cli::parseDecimalInt(*scanned.portText, port);
  }
  for (const auto& arg : args) {
    std::int64_t value = 0;
    cli::parseGoInt(arg, value);
    cli::goQuote(arg);
  }
  return 0;
}
