// The nine options of vandrel-cli and a parser that behaves like Go's flag package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kKeyPlaceholder = "placeholder-0000";

struct Options {
  std::string director = VANDREL_DEFAULT_DIRECTOR;
  std::string server;
  std::string key = kKeyPlaceholder;
  std::string subdomain;
  std::int64_t remotePort = 0;
  std::string proxyType = "none";
  std::string proxyHost;
  std::string proxyUser;
  std::string proxyPass;
};

enum class ParseStatus { ok, help, error };

struct ParseOutcome {
  ParseStatus status = ParseStatus::ok;
  std::string stderrText;  // what the parser prints: a message and the help listing
};

// Parses option arguments into options. Parsing stops at "--" or the first non-option.
ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& programPath, Options& options);

// The help listing: "Usage of <program>:" and one entry per option, alphabetically.
std::string helpListing(const std::string& programPath);

// Go's strconv.ParseInt(text, 0, 64): sign, base prefixes 0x 0o 0b or a bare 0, underscores.
enum class IntParseError { none, syntax, range };
IntParseError parseGoInt(const std::string& text, std::int64_t& value);
// A decimal integer with an optional sign and nothing else, as the local port is written.
bool parseDecimalInt(const std::string& text, std::int64_t& value);

// Text in double quotes with backslash escapes, as Go's %q prints it.
std::string goQuote(const std::string& text);

}  // namespace cli
