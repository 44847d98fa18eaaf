// The entry flow of vandrel-cli: scan the arguments, parse the options, dispatch one command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cli/options.h"

namespace cli {

inline constexpr const char* kUsageLine = "Usage: vandrel [flags] <tcp|http|udp|login> [local-port]\n";
inline constexpr const char* kTunnelUsageLine = "Usage: vandrel [flags] <tcp|http|udp> <local-port>\n";

// The argument vector split into the command keyword, the port text and the option arguments.
struct ScannedArgs {
  std::string keyword;                 // empty when no keyword was found
  std::optional<std::string> portText;  // the element after the keyword, unless it starts with "-"
  std::vector<std::string> optionArgs;
};

ScannedArgs scanArguments(const std::vector<std::string>& args);

// Runs the command the arguments name and returns the process's exit status.
int runCli(const std::vector<std::string>& argv);

}  // namespace cli
