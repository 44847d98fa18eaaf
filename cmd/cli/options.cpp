#include "cmd/cli/options.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "pkg/protocol/json_writer.h"

namespace cli {
namespace {

enum class Kind { text, integer };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
  // Null for integer options, so check kind before using it; their value goes to
  // Options::remotePort directly.
  std::string Options::*text;
};

// Alphabetical, the order of the help listing.
const std::array<OptionSpec, 9> kOptions{{
    {"director", Kind::text, "URL of the Director service for auto-discovery", &Options::director},
    {"key", Kind::text, "API Key for authentication", &Options::key},
    {"proxy-host", Kind::text, "Proxy host and port (e.g. 127.0.0.1:1080)", &Options::proxyHost},
    {"proxy-pass", Kind::text, "Proxy authentication password", &Options::proxyPass},
    {"proxy-type", Kind::text, "Proxy type: none, http, socks5", &Options::proxyType},
    {"proxy-user", Kind::text, "Proxy authentication username", &Options::proxyUser},
    {"remote-port", Kind::integer, "Requested public port (TCP mode, 0 for random)", nullptr},
    {"server", Kind::text, "Explicit Relay server address (bypasses director if set)", &Options::server},
    {"subdomain", Kind::text, "Requested subdomain (HTTP mode)", &Options::subdomain},
}};

const OptionSpec* findOption(const std::string& name) {
  for (const auto& spec : kOptions)
    if (name == spec.name) return &spec;
  return nullptr;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1f" passes while "_1" and "1__0" fail.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse with base detection; stops at the first overflow or bad digit, as Go does.
IntParseError parseGoUint(const std::string& whole, std::string s, std::uint64_t& out) {
  if (s.empty()) return IntParseError::syntax;
  unsigned base = 10;
  // A lone "0" takes the last branch: nothing is left to loop over and the result is 0. "0x"
  // without digits lands there too and fails on the 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s = s.substr(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s = s.substr(2);
    else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s = s.substr(2);
    else base = 8, s = s.substr(1);
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 that is 2^60.
  const std::uint64_t cutoff = max / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return IntParseError::syntax;
    if (d >= base) return IntParseError::syntax;
    if (n >= cutoff) return IntParseError::range;
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
    if (n1 < n) return IntParseError::range;
    n = n1;
  }
  // Needs the text with its prefix, which s has lost: "0x_1" is valid, but its remainder "_1"
  // alone would be refused.
  if (underscores && !underscoreOK(whole)) return IntParseError::syntax;
  out = n;
  return IntParseError::none;
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Writes value only on success; on a syntax or range error the caller's number stays as it was.
IntParseError parseGoInt(const std::string& text, std::int64_t& value) {
  if (text.empty()) return IntParseError::syntax;
  std::string s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s = s.substr(1);
  }
  std::uint64_t magnitude = 0;
  IntParseError err = parseGoUint(text, s, magnitude);
  if (err == IntParseError::syntax) return err;
  const std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64.
  if (err == IntParseError::range || (!negative && magnitude >= limit) || (negative && magnitude > limit))
    return IntParseError::range;
  // Negating while still unsigned avoids signed overflow for a magnitude of 2^63.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntParseError::none;
}

bool parseDecimalInt(const std::string& text, std::int64_t& value) {
  std::size_t first = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses empty text and a lone sign, which also guarantees that digits below is not empty.
  if (first == text.size()) return false;
  for (std::size_t i = first; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // Only signs and decimal digits remain, which parseGoInt reads as decimal unless a leading 0
  // would make it octal; strip leading zeros so "08080" is 8080.
  std::string digits = text.substr(first);
  // For all zeros the search returns npos, so the minimum keeps the last one: "000" becomes "0".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return parseGoInt(text.substr(0, first) + digits, value) == IntParseError::none;
}

namespace {

// Code points that are not shown as they are: space separators other than U+0020, the line and
// paragraph separators, format characters, private use and noncharacters. (Controls and
// invalid sequences are handled before.) Ranges are inclusive and sorted.
constexpr std::pair<char32_t, char32_t> kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// True when code is shown as it is inside a quoted text.
bool isPrintable(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
  if ((code & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF and their copies in each plane
  for (const auto& [first, last] : kUnprintable)
    if (code >= first && code <= last) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, char32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

// Appends the escape of a code point that is not shown as it is.
void appendEscaped(std::string& out, char32_t code) {
  switch (code) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (code < 0x20 || code == 0x7F) appendHex(out, "\\x", code, 2);
  else if (code < 0x10000) appendHex(out, "\\u", code, 4);
  else appendHex(out, "\\U", code, 8);
}

}  // namespace

std::string goQuote(const std::string& text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t len = protocol::validSequenceLength(rest);
    if (len == 0) {  // a byte that starts no valid sequence is shown as \xNN on its own
      appendHex(out, "\\x", static_cast<unsigned char>(rest[0]), 2);
      rest.remove_prefix(1);
      continue;
    }
    char32_t code = protocol::decodeSequence(rest, len);
    if (code == '"' || code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code));
    } else if (isPrintable(code)) {
      out.append(rest.substr(0, len));
    } else {
      appendEscaped(out, code);
    }
    rest.remove_prefix(len);
  }
  out += "\"";
  return out;
}

std::string helpListing(const std::string& programPath) {
  // A fresh Options supplies the defaults, so values already parsed never show up in the listing.
  const Options defaults;
  std::string out = "Usage of " + programPath + ":\n";
  for (const auto& spec : kOptions) {
    out += "  -";
    out += spec.name;
    out += spec.kind == Kind::text ? " string" : " int";
    out += "\n    \t";
    out += spec.help;
    if (spec.kind == Kind::text && !(defaults.*spec.text).empty())
      out += " (default " + goQuote(defaults.*spec.text) + ")";
    if (spec.kind == Kind::integer && defaults.remotePort != 0)
      out += " (default " + std::to_string(defaults.remotePort) + ")";
    out += "\n";
  }
  return out;
}

// Expects args without the program name, which as a non-option would end parsing at once. Options
// are stored as they are read: a repeated one overwrites the earlier value, and those before an
// error stay set.
ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& programPath, Options& options) {
  auto fail = [&](const std::string& message) {
    return ParseOutcome{ParseStatus::error, message + "\n" + helpListing(programPath)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option ends the options
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-key=a=b" gives "a=b". "-server=" sets an empty value and,
    // thanks to hasValue, does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionSpec* spec = findOption(name);
    if (!spec) {
      // Checked only after the table lookup fails, so help needs no entry there and is not listed.
      if (name == "h" || name == "help") return ParseOutcome{ParseStatus::help, helpListing(programPath)};
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-key -server" sets key to "-server".
      value = args[++i];
    }
    if (spec->kind == Kind::text) {
      options.*spec->text = value;
      continue;
    }
    std::int64_t number = 0;
    // Base prefixes apply here, so "0x50" gives 80 and "010" gives 8.
    switch (parseGoInt(value, number)) {
      case IntParseError::none: options.remotePort = number; break;
      case IntParseError::syntax:
        return fail("invalid value " + goQuote(value) + " for flag -" + name + ": parse error");
      case IntParseError::range:
        return fail("invalid value " + goQuote(value) + " for flag -" + name + ": value out of range");
    }
  }
  return {};
}

}  // namespace cli
