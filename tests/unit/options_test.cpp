#include <gtest/gtest.h>

#include "cmd/cli/entry.h"
#include "cmd/cli/options.h"

namespace cli {
namespace {

// Puts a program name in front, which scanArguments expects; the literal lists given straight to
// parseOptions have none.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"prog"};
  v.insert(v.end(), rest);
  return v;
}

TEST(ScanArguments, OptionsMayStandOnEitherSideOfTheKeyword) {
  for (const auto& args : {argv({"-server", "X", "tcp", "8080"}), argv({"tcp", "8080", "-server", "X"}),
                           argv({"-server", "X", "tcp", "8080", "-subdomain", "Y"})}) {
    ScannedArgs s = scanArguments(args);
    Options o;
    ASSERT_EQ(parseOptions(s.optionArgs, "prog", o).status, ParseStatus::ok);
    EXPECT_EQ(s.keyword, "tcp");
    EXPECT_EQ(s.portText, "8080");
    EXPECT_EQ(o.server, "X");
  }
}

TEST(ScanArguments, KeywordAndPortTextRules) {
  struct Case {
    std::vector<std::string> args;
    std::string keyword;
    std::optional<std::string> port;
  };
  // The scan does not know which options take a value: in "-subdomain http tcp 8080" it takes http
  // as the keyword and tcp as the port text. Keywords are case-sensitive, and an argument starting
  // with a dash is not a port text. An empty argument is one, and stays distinct from a missing
  // one.
  const Case cases[] = {
      {argv({}), "", std::nullopt},
      {argv({"-h"}), "", std::nullopt},
      {argv({"TCP", "8080"}), "", std::nullopt},
      {argv({"tcp", "-5"}), "tcp", std::nullopt},
      {argv({"tcp"}), "tcp", std::nullopt},
      {argv({"tcp", ""}), "tcp", std::string()},
      {argv({"-subdomain", "http", "tcp", "8080"}), "http", std::string("tcp")},
      {argv({"login", "8080", "-director", "X"}), "login", std::string("8080")},
  };
  for (const auto& c : cases) {
    ScannedArgs s = scanArguments(c.args);
    EXPECT_EQ(s.keyword, c.keyword);
    EXPECT_EQ(s.portText, c.port);
  }
}

TEST(ParseOptions, NonOptionEndsParsingSilently) {
  // The stray word ends parsing before -server is reached, so the server stays empty although the
  // status is ok.
  ScannedArgs s = scanArguments(argv({"tcp", "8080", "extra", "-server", "X"}));
  Options o;
  EXPECT_EQ(parseOptions(s.optionArgs, "prog", o).status, ParseStatus::ok);
  EXPECT_EQ(o.server, "");
  Options o2;
  // A double or a single dash ends parsing too; otherwise -bogus would be reported as an undefined
  // flag.
  EXPECT_EQ(parseOptions({"--", "-bogus"}, "prog", o2).status, ParseStatus::ok);
  EXPECT_EQ(parseOptions({"-", "-bogus"}, "prog", o2).status, ParseStatus::ok);
}

TEST(ParseOptions, FormsAndLastValueWins) {
  Options o;
  // One or two dashes mean the same, and a value may follow an equals sign or be the next
  // argument. That next argument is taken even when it starts with a dash, as -k- does. The second
  // -server replaces a:1, and 0x1F is read as 31.
  ASSERT_EQ(parseOptions({"--server=a:1", "-key", "-k-", "-server", "b:2", "-subdomain=", "-remote-port=0x1F"}, "p", o)
                .status,
            ParseStatus::ok);
  EXPECT_EQ(o.server, "b:2");
  EXPECT_EQ(o.key, "-k-");
  EXPECT_EQ(o.subdomain, "");
  EXPECT_EQ(o.remotePort, 31);
}

TEST(ParseOptions, ErrorsCarryMessageThenHelpListing) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string firstLine;
  };
  // Here -5 is read as a flag named 5, not as a number. A real tab in a bad value is shown as \t,
  // which keeps the message on one line. Help is recognised even with a value attached, and its
  // first line is the head of the listing itself.
  const Case cases[] = {
      {{"-5"}, ParseStatus::error, "flag provided but not defined: -5"},
      {{"-bogus=1"}, ParseStatus::error, "flag provided but not defined: -bogus"},
      {{"---x"}, ParseStatus::error, "bad flag syntax: ---x"},
      {{"-=x"}, ParseStatus::error, "bad flag syntax: -=x"},
      {{"-server"}, ParseStatus::error, "flag needs an argument: -server"},
      {{"-remote-port", "abc"}, ParseStatus::error, "invalid value \"abc\" for flag -remote-port: parse error"},
      {{"-remote-port=99999999999999999999"}, ParseStatus::error,
       "invalid value \"99999999999999999999\" for flag -remote-port: value out of range"},
      {{"-remote-port", "a\tb"}, ParseStatus::error, "invalid value \"a\\tb\" for flag -remote-port: parse error"},
      {{"-h"}, ParseStatus::help, "Usage of p:"},
      {{"--help"}, ParseStatus::help, "Usage of p:"},
      {{"-help=1"}, ParseStatus::help, "Usage of p:"},
  };
  for (const auto& c : cases) {
    Options o;
    ParseOutcome out = parseOptions(c.args, "p", o);
    EXPECT_EQ(out.status, c.status) << c.args[0];
    EXPECT_EQ(out.stderrText.substr(0, out.stderrText.find('\n')), c.firstLine);
    // Holds for the errors as well as for help: the listing follows each message.
    EXPECT_NE(out.stderrText.find(helpListing("p")), std::string::npos);
  }
}

TEST(GoQuote, EscapesWhatIsNotShownAsItIs) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"abc \"x\" \\", R"("abc \"x\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},  // printable letters and symbols stay
      {"\u0085\u009b", R"("\u0085\u009b")"},                 // C1 controls
      {"\u00a0\u2028\u2029\u3000", R"("\u00a0\u2028\u2029\u3000")"},  // separators
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},       // format characters
      {"\ue000\U000F0000", R"("\ue000\U000f0000")"},           // private use
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // an encoded surrogate is invalid
      {"\xc0\xaf\xff a\xe6\x97", R"("\xc0\xaf\xff a\xe6\x97")"},  // overlong, stray, cut short
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.text), c.quoted) << c.quoted;
}

TEST(HelpListing, MatchesByteForByte) {
  // The default Director URL is spliced in from the macro, so the expected text follows the value
  // this build uses. Options are listed in alphabetical order.
  const std::string expected =
      "Usage of ./vandrel-cli:\n"
      "  -director string\n    \tURL of the Director service for auto-discovery (default \"" VANDREL_DEFAULT_DIRECTOR "\")\n"
      "  -key string\n    \tAPI Key for authentication (default \"placeholder-0000\")\n"
      "  -proxy-host string\n    \tProxy host and port (e.g. 127.0.0.1:1080)\n"
      "  -proxy-pass string\n    \tProxy authentication password\n"
      "  -proxy-type string\n    \tProxy type: none, http, socks5 (default \"none\")\n"
      "  -proxy-user string\n    \tProxy authentication username\n"
      "  -remote-port int\n    \tRequested public port (TCP mode, 0 for random)\n"
      "  -server string\n    \tExplicit Relay server address (bypasses director if set)\n"
      "  -subdomain string\n    \tRequested subdomain (HTTP mode)\n";
  EXPECT_EQ(helpListing("./vandrel-cli"), expected);
}

TEST(ParseGoInt, AcceptsGoIntegerSyntax) {
  struct Case {
    const char* text;
    IntParseError err;
    std::int64_t value;
  };
  // An underscore may stand between digits or right after a base prefix, but not first, last or
  // doubled. A leading zero means octal, so 017 is 15 and 08 is a syntax error. The range check
  // takes the sign into account: 0x8000000000000000 fits only when negative.
  const Case cases[] = {
      {"31", IntParseError::none, 31},       {"0x1F", IntParseError::none, 31},
      {"0X1f", IntParseError::none, 31},     {"0o17", IntParseError::none, 15},
      {"017", IntParseError::none, 15},      {"0b101", IntParseError::none, 5},
      {"-3", IntParseError::none, -3},       {"+7", IntParseError::none, 7},
      {"1_000", IntParseError::none, 1000},  {"0x_1F", IntParseError::none, 31},
      {"0", IntParseError::none, 0},         {"-0x8000000000000000", IntParseError::none, INT64_MIN},
      {"9223372036854775807", IntParseError::none, INT64_MAX},
      {"9223372036854775808", IntParseError::range, 0},
      {"1__0", IntParseError::syntax, 0},    {"_1", IntParseError::syntax, 0},
      {"1_", IntParseError::syntax, 0},      {"08", IntParseError::syntax, 0},
      {"0x", IntParseError::syntax, 0},      {"", IntParseError::syntax, 0},
      {"1.5", IntParseError::syntax, 0},     {" 1", IntParseError::syntax, 0},
      {"--1", IntParseError::syntax, 0},     {"0b2", IntParseError::syntax, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(parseGoInt(c.text, v), c.err) << c.text;
    // On an error only the error code is checked; what v holds then is left open.
    if (c.err == IntParseError::none) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ParseDecimalInt, LocalPortText) {
  std::int64_t v = 0;
  EXPECT_TRUE(parseDecimalInt("+8080", v));
  EXPECT_EQ(v, 8080);
  EXPECT_TRUE(parseDecimalInt("08080", v));
  EXPECT_EQ(v, 8080);
  // No port range is applied at this level, so 70000 passes and a caller that needs a valid port
  // must check it. The leading zero above does not mean octal either.
  EXPECT_TRUE(parseDecimalInt("70000", v));
  EXPECT_EQ(v, 70000);
  EXPECT_TRUE(parseDecimalInt("-0", v));
  EXPECT_EQ(v, 0);
  for (const char* bad : {"abc", "80.5", "0x10", "1_000", "+", "", " 80", "9223372036854775808"})
    EXPECT_FALSE(parseDecimalInt(bad, v)) << bad;
}

}  // namespace
}  // namespace cli
