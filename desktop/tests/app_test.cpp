// The platform-independent part of the window program: greet, the permission set, the side-program
// scope, the opener scopes and the asset table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/src/app.h"
#include "desktop/src/assets.h"

namespace json = boost::json;
using namespace vandrel::desktop;

namespace {

// A platform that starts nothing: it records what the application asked of it.
class RecordingPlatform final : public Platform {
 public:
  std::vector<std::string> spawned;
  std::vector<std::string> opened;
  std::function<void(const ChildEvent&)> lastChild;  // the events of the last spawned child
  std::vector<json::value> emitted;
  Result<void> createWindow(const WindowConfig&, Host&) override { return {}; }
  int run() override { return 0; }
  void emit(std::string_view, const json::value& payload) override { emitted.push_back(payload); }
  std::string executableDir() const override { return "/opt/vandrel"; }
  std::string_view executableSuffix() const override { return ""; }
  Result<int> spawn(const std::string& path, const std::vector<std::string>&,
                    std::function<void(const ChildEvent&)> onEvent) override {
    spawned.push_back(path);
    lastChild = std::move(onEvent);
    return 42;
  }
  void execute(const std::string& path, const std::vector<std::string>&,
               std::function<void(Result<ExecResult>)> done) override {
    spawned.push_back(path);
    done(ExecResult{0, {}, "", ""});
  }
  Result<void> kill(int) override { return {}; }
  void killAll() override {}
  Result<void> openDefault(const std::string& address) override {
    opened.push_back(address);
    return {};
  }
  Result<void> revealFile(const std::string&) override { return {}; }
  json::object windowState() const override { return {}; }
  void toggleMaximize() override {}
};

// Runs one command and returns its answer (or error text with a leading "!").
std::string call(App& app, std::string name, json::object args, std::string origin = "vandrel://localhost/index.html",
                 std::string window = "main") {
  // Stays in place if the command never answers. It does not start with "!", so a lost reply
  // cannot pass for a refusal.
  std::string out = "(no reply)";
  // The reply writes into a local by reference, so it has to arrive before command returns. Values
  // are serialized as JSON: a text comes back inside quotes, and a success without a value as
  // null.
  app.command(Command{std::move(name), std::move(args), std::move(window), std::move(origin)},
              [&](Result<json::value> r) { out = r ? json::serialize(r.value()) : "!" + r.error().text(); });
  return out;
}

TEST(Greet, AnswersWithTheNameAndTheFixedSentence) {
  EXPECT_EQ(greet(json::object{{"name", "World"}}).value(),
            "Hello, World! This greeting comes from the native side of Vandrel.");
  // An empty name is still a text and is greeted; only a missing or non-text one is an error.
  EXPECT_EQ(greet(json::object{{"name", ""}}).value(), "Hello, ! This greeting comes from the native side of Vandrel.");
}

TEST(Greet, MissingOrNonTextNameNamesTheArgumentAndTheCommand) {
  // Covers the three ways to have no text: the key absent, a number, and an explicit null.
  for (json::object args : {json::object{}, json::object{{"name", 5}}, json::object{{"name", nullptr}}}) {
    auto r = greet(args);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("name"), std::string::npos);
    EXPECT_NE(r.error().text().find("greet"), std::string::npos);
  }
}

TEST(SideProgram, OnlyTheExactNameRequestedAsSideProgramIsResolved) {
  // The bin/ prefix is only part of the requested name. It is dropped and the program directory
  // put in its place, giving /opt/vandrel/vandrel-cli.
  auto ok = resolveSideProgram(json::object{{"program", "bin/vandrel-cli"}, {"sidecar", true}}, "/opt/vandrel", "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "/opt/vandrel/vandrel-cli");
  // The suffix goes on the end and the join uses a forward slash even for a Windows directory; the
  // Windows runner converts the slashes when it starts the program.
  EXPECT_EQ(resolveSideProgram(json::object{{"program", "bin/vandrel-cli"}, {"sidecar", true}}, "C:/V", ".exe").value(),
            "C:/V/vandrel-cli.exe");

  struct Case {
    json::object args;
    const char* reason;
  } refused[] = {
      {{{"program", "vandrel-cli"}, {"sidecar", true}}, "without bin/"},
      {{{"program", "bin/sh"}, {"sidecar", true}}, "another program"},
      {{{"program", "bin/vandrel-cli "}, {"sidecar", true}}, "trailing space"},
      {{{"program", "bin/../bin/vandrel-cli"}, {"sidecar", true}}, "path games"},
      {{{"program", "/usr/bin/vandrel-cli"}, {"sidecar", true}}, "absolute path"},
      {{{"program", "bin/vandrel-cli"}, {"sidecar", false}}, "not as a side program"},
      {{{"program", "bin/vandrel-cli"}}, "sidecar flag missing"},
      {{{"sidecar", true}}, "no name"},
  };
  // Each request differs from the accepted one in a single respect, so a failure printed with its
  // reason points at the check that let it through.
  for (const auto& c : refused) EXPECT_FALSE(resolveSideProgram(c.args, "/opt/vandrel", "").ok()) << c.reason;
}

TEST(SideProgram, ArgumentsPassUnexamined) {
  // Shell characters, option-like words and the empty string must all come out unchanged and in
  // order.
  json::object request{{"args", json::array{"tcp", "8080", "--rm", "-rf", "; ls", "$(id)", ""}}};
  auto args = sideProgramArgs(request);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value(), (std::vector<std::string>{"tcp", "8080", "--rm", "-rf", "; ls", "$(id)", ""}));
  // One element that is not a text fails the whole list; it is neither converted nor skipped.
  EXPECT_FALSE(sideProgramArgs(json::object{{"args", json::array{"tcp", 1}}}).ok());
  // A single text is not split at its spaces into arguments.
  EXPECT_FALSE(sideProgramArgs(json::object{{"args", "tcp 8080"}}).ok());
}

TEST(Opener, LinkPatternAndScope) {
  struct Case {
    const char* address;
    bool pattern, scope;
  } cases[] = {
      {"https://example.com/x", true, true},
      {"http://a", false, true},  // the pattern wants at least one character after the word
      {"http://ab", true, true},
      {"mailto:someone@example.com", true, true},
      {"tel:5551234", true, true},
      {"ftp://example.com/file", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https://", false, true},
      {"HTTPS://example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesLinkPattern(c.address), c.pattern) << c.address;
    EXPECT_EQ(inOpenerScope(c.address), c.scope) << c.address;
  }
}

TEST(Navigation, OnlyEmbeddedPagesLoadAndFollowedLinksGoOut) {
  constexpr auto Load = Navigation::Load, Out = Navigation::OpenExternally, No = Navigation::Refuse;
  struct Case {
    const char* url;
    // The verdict depends on how the navigation came about, not just on the address: index.html
    // loads with neither flag set but is refused when external is, and a web address goes out only
    // with one of the flags set.
    bool linkClicked, external;
    Navigation verdict;
  } cases[] = {
      {"vandrel://localhost/index.html", false, false, Load},
      {"vandrel://localhost", false, false, Load},
      {"vandrel://localhost/index.html#x", true, false, Load},
      {"vandrel://localhost.evil.example/", false, false, No},
      {"vandrel://localhost@evil.example/", false, false, No},
      {"vandrel://localhost:8088/", false, false, No},
      {"http://127.0.0.1:8088/", false, false, No},  // a frame's src, a script's location change
      {"https://example.com/", true, false, Out},    // a plain link leaves for the browser
      {"https://example.com/", false, true, Out},    // target _blank, ctrl or shift
      {"vandrel://localhost/index.html", true, true, No},  // never a second window
      {"mailto:me@example.com", true, false, Out},
      {"ftp://example.com/", true, false, No},
      {"file:///etc/passwd", true, true, No},
      {"about:blank", false, false, No},
      {"about:srcdoc", false, false, No},
      {"data:text/html,<script>1</script>", false, false, No},
      {"blob:vandrel://localhost/0f3a", false, false, No},
      {"javascript:alert(1)", true, false, No},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decideNavigation(c.url, c.linkClicked, c.external), c.verdict) << c.url << " " << c.linkClicked << c.external;
}

TEST(Permissions, OnlyGrantedOperationsFromTheEmbeddedPagesOfMain) {
  RecordingPlatform platform;
  App app(platform);
  EXPECT_EQ(call(app, "greet", {{"name", "A"}}), "\"Hello, A! This greeting comes from the native side of Vandrel.\"");
  // Only the leading "!" is checked here, so the wording of the refusal is free to change.
  EXPECT_EQ(call(app, "greet", {{"name", "A"}}, "https://evil.example/index.html")[0], '!');
  EXPECT_EQ(call(app, "greet", {{"name", "A"}}, "vandrel://localhost.evil.example/")[0], '!');
  // The origin is right this time; the window name alone causes the refusal.
  EXPECT_EQ(call(app, "greet", {{"name", "A"}}, "vandrel://localhost/", "other")[0], '!');
  // An operation that is known but not granted answers "not allowed", while an unknown name such
  // as fs.readFile below answers "not found". The two must stay distinguishable.
  EXPECT_NE(call(app, "runner.write", {{"pid", 1}, {"data", "x"}}).find("not allowed"), std::string::npos);
  EXPECT_NE(call(app, "window.close", {}).find("not allowed"), std::string::npos);
  EXPECT_NE(call(app, "fs.readFile", {}).find("not found"), std::string::npos);
  // No command above, granted or refused, may have started a program.
  EXPECT_TRUE(platform.spawned.empty());
}

TEST(Permissions, RunnerStartsOnlyTheSideProgram) {
  RecordingPlatform platform;
  App app(platform);
  EXPECT_EQ(call(app, "runner.spawn", {{"program", "bin/vandrel-cli"}, {"sidecar", true}, {"args", json::array{"info"}}}), "42");
  EXPECT_EQ(call(app, "runner.spawn", {{"program", "bin/bash"}, {"sidecar", true}})[0], '!');
  EXPECT_EQ(call(app, "runner.execute", {{"program", "bin/vandrel-cli"}, {"sidecar", false}})[0], '!');
  // Exactly one entry: the two refused requests were stopped before they reached the platform, not
  // merely answered with an error.
  EXPECT_EQ(platform.spawned, std::vector<std::string>{"/opt/vandrel/vandrel-cli"});
}

TEST(Permissions, OpenersApplyTheirOwnRules) {
  RecordingPlatform platform;
  App app(platform);
  EXPECT_EQ(call(app, "opener.openUrl", {{"url", "https://example.com"}}), "null");
  EXPECT_EQ(call(app, "runner.open", {{"url", "mailto:me@example.com"}}), "null");
  EXPECT_EQ(call(app, "opener.openUrl", {{"url", "ftp://example.com"}})[0], '!');
  EXPECT_EQ(call(app, "runner.open", {{"url", "ftp://example.com"}})[0], '!');
  // Both commands end in the platform's openDefault, and the refused ftp addresses left no trace
  // there.
  EXPECT_EQ(platform.opened, (std::vector<std::string>{"https://example.com", "mailto:me@example.com"}));
}

TEST(Assets, ServedDecompressedWithTheirContentTypes) {
  // The table must hold these exact names, so a page build that renames its script or style sheet
  // needs this list changed too.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/", "text/html"},
      {"/assets/index-B9WzVU15.js", "text/javascript"},
      {"/assets/index-BU2G9Kyt.css", "text/css"},
      {"/icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto asset = findAsset(c.path);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->contentType, c.type) << c.path;
    EXPECT_FALSE(asset->bytes.empty());
  }
  // The query and the fragment are ignored in the lookup, so this finds the same page as
  // /index.html.
  auto page = findAsset("/index.html?x=1#top");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(findAsset("/icon.png")->bytes.substr(1, 3), "PNG");
  EXPECT_FALSE(findAsset("/missing.js"));
  // The path is not normalized: the .. is not resolved to the page that does exist.
  EXPECT_FALSE(findAsset("/../index.html"));
}

TEST(Assets, ContentTypeByExtension) {
  EXPECT_EQ(contentTypeFor("/a/b.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("/logo.svg"), "image/svg+xml");
  // The dot belongs to the directory, so the file has no extension and gets the fallback type.
  // Taking the last dot of the whole path would yield .dir/noext.
  EXPECT_EQ(contentTypeFor("/x.dir/noext"), "application/octet-stream");
}

TEST(Assets, WindowIconIsOpaqueSomewhere) {
  int opaque = 0;
  // Starts at 3 and steps by 4 to visit the alpha byte of each of the 32 * 32 = 1024 pixels,
  // ending at index 4095. The comparison adds 1 for each fully opaque one.
  for (int i = 3; i < 32 * 32 * 4; i += 4) opaque += kWindowIconRgba[i] == 255;
  // A loose lower bound: it catches an icon that is blank or has its channels in the wrong order
  // with alpha near zero, without pinning the drawing.
  EXPECT_GT(opaque, 100);
}

}  // namespace

// A page that loads while a side program runs gets it back: its tag, arguments, recent output
// with the sequence numbers the live events carried, and its end once it has ended, only once.
TEST(Children, APageThatLoadsTakesTheRunningChildrenOver) {
  RecordingPlatform platform;
  App app(platform);
  json::object spawn{{"program", "bin/vandrel-cli"}, {"sidecar", true}, {"args", json::array{"tcp", "8080"}}, {"tag", "t1"}};
  EXPECT_EQ(call(app, "runner.children", {}), "[]");
  EXPECT_EQ(call(app, "runner.spawn", spawn), "42");
  const std::size_t total = ChildTable::kRecentLines + 100;
  for (std::size_t i = 0; i < total; ++i)
    platform.lastChild(ChildEvent{ChildEvent::Kind::Stdout, 42, "line " + std::to_string(i), {}, {}});
  platform.lastChild(ChildEvent{ChildEvent::Kind::Stderr, 42, "warn", {}, {}});
  ASSERT_EQ(platform.emitted.size(), total + 1);
  EXPECT_EQ(platform.emitted.back().at("seq"), total);

  json::array children = json::parse(call(app, "runner.children", {})).as_array();
  ASSERT_EQ(children.size(), 1u);
  const json::object& child = children[0].as_object();
  EXPECT_EQ(child.at("pid"), 42);
  EXPECT_EQ(child.at("tag"), "t1");
  EXPECT_EQ(child.at("args"), (json::array{"tcp", "8080"}));
  EXPECT_EQ(child.at("running"), true);
  EXPECT_EQ(child.at("next"), total + 1);
  const json::array& lines = child.at("lines").as_array();
  ASSERT_EQ(lines.size(), ChildTable::kRecentLines);  // the oldest lines made room
  EXPECT_EQ(lines.front().at("line"), json::value("line " + std::to_string(total + 1 - ChildTable::kRecentLines)));
  EXPECT_EQ(lines.back(), (json::object{{"pid", 42}, {"kind", "stderr"}, {"line", "warn"}, {"seq", total}}));

  platform.lastChild(ChildEvent{ChildEvent::Kind::Terminated, 42, "", 0, {}});
  children = json::parse(call(app, "runner.children", {})).as_array();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].at("running"), false);
  EXPECT_EQ(children[0].at("code"), 0);
  EXPECT_EQ(call(app, "runner.children", {}), "[]");  // an end is handed over once

  spawn["tag"] = 7;
  EXPECT_EQ(call(app, "runner.spawn", spawn)[0], '!');
}

// A window that runs for days keeps the ends of only the last few children.
TEST(Children, EndedChildrenAreBounded) {
  ChildTable table;
  for (int pid = 1; pid <= static_cast<int>(ChildTable::kEndedKept) + 5; ++pid) {
    table.started(pid, {"info"}, "");
    json::object end{{"pid", pid}, {"kind", "terminated"}, {"code", 0}, {"signal", nullptr}};
    table.record(end);
  }
  json::array kept = table.takeOver();
  ASSERT_EQ(kept.size(), ChildTable::kEndedKept);
  EXPECT_EQ(kept.front().at("pid"), 6);  // the oldest ends went first
}
