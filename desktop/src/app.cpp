#include "desktop/src/app.h"

#include <regex>

#include "desktop/src/assets.h"

namespace json = boost::json;

namespace vandrel::desktop {

namespace {

const char* const kGreetingSentence = "This greeting comes from the native side of Vandrel.";

// Operation names the page uses. Runner, opener, app information and window queries.
constexpr std::string_view kGreet = "greet";
constexpr std::string_view kExecute = "runner.execute";
constexpr std::string_view kSpawn = "runner.spawn";
constexpr std::string_view kKill = "runner.kill";
constexpr std::string_view kChildren = "runner.children";
constexpr std::string_view kRunnerOpen = "runner.open";
constexpr std::string_view kStdinWrite = "runner.write";
constexpr std::string_view kOpenUrl = "opener.openUrl";
constexpr std::string_view kReveal = "opener.revealItem";
constexpr std::string_view kAppInfo = "app.info";
constexpr std::string_view kWindowState = "window.state";
constexpr std::string_view kToggleMaximize = "window.toggleMaximize";
constexpr std::string_view kWindowClose = "window.close";
constexpr std::string_view kWindowSetTitle = "window.setTitle";

// Serializing as a JSON string adds the quotes and escapes quotes and control characters inside,
// so text sent by the page cannot break up the error message it is put in.
std::string quoted(std::string_view s) { return json::serialize(json::string(s)); }

}  // namespace

Result<std::string> greet(const json::object& args) {
  const json::value* name = args.if_contains("name");
  if (name == nullptr || !name->is_string())
    return Error("invalid args `name` for command `greet`: expected a text value for key \"name\"");
  return "Hello, " + std::string(name->get_string()) + "! " + kGreetingSentence;
}

Result<std::string> resolveSideProgram(const json::object& args, std::string_view exeDir,
                                       std::string_view exeSuffix) {
  const json::value* program = args.if_contains("program");
  if (program == nullptr || !program->is_string())
    return Error("a runner request needs the program name as text");
  std::string_view name = program->get_string();
  if (name != kSideProgram)
    return Error("program " + quoted(name) + " is not allowed: only the side program " +
                 quoted(kSideProgram) + " may be started");
  // The flag must be present and a true boolean; a missing value, false or the text "true" is
  // refused.
  const json::value* sidecar = args.if_contains("sidecar");
  if (sidecar == nullptr || !sidecar->is_bool() || !sidecar->get_bool())
    return Error("program " + quoted(name) + " must be requested as a side program");
  // Only kSideProgram gets this far, so "bin/vandrel-cli" is cut after the slash at index 3,
  // leaving "vandrel-cli"; with exeDir "/opt/app" and suffix ".exe" the result is
  // "/opt/app/vandrel-cli.exe". A name without a slash would be kept whole, because npos + 1 wraps
  // to 0.
  std::string_view base = name.substr(name.rfind('/') + 1);
  std::string path(exeDir);
  path += '/';
  path += base;
  path += exeSuffix;
  return path;
}

Result<std::vector<std::string>> sideProgramArgs(const json::object& args) {
  std::vector<std::string> out;
  const json::value* list = args.if_contains("args");
  // A missing or null list means no arguments. In a list that is given, a single element that is
  // not text fails the whole request.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Error("runner arguments must be a list of texts");
  for (const json::value& a : list->get_array()) {
    if (!a.is_string()) return Error("runner arguments must be a list of texts");
    out.emplace_back(a.get_string());
  }
  return out;
}

// The pattern needs at least two characters after the scheme, one for \w+ and one for the final
// .+: "tel:1" fails, while "tel:12" passes because \w+ gives back the "2".
bool matchesLinkPattern(std::string_view address) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address.begin(), address.end(), pattern);
}

// Compares the start only, with case: "mailto:" alone is accepted, "MAILTO:" is not.
bool inOpenerScope(std::string_view address) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (address.starts_with(prefix)) return true;
  return false;
}

// The character after the origin must be a slash or the end of the address. Without that test a
// longer host name that merely begins with the origin's text would count as embedded.
bool isEmbeddedOrigin(std::string_view url) {
  return url.starts_with(kAppOrigin) &&
         (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

// An embedded address requested with external set skips the first test, and since its scheme is
// outside the opener's scope it ends as Refuse, not Load.
Navigation decideNavigation(std::string_view url, bool linkClicked, bool external) {
  if (!external && isEmbeddedOrigin(url)) return Navigation::Load;
  if ((external || linkClicked) && inOpenerScope(url)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

// Only a reference is kept, so the platform must outlive the App.
App::App(Platform& platform) : platform_(platform) {}

App::~App() = default;

const std::set<std::string, std::less<>>& App::grantedOperations() {
  static const std::set<std::string, std::less<>> granted{
      std::string(kGreet),    std::string(kExecute), std::string(kSpawn),
      std::string(kKill),     std::string(kRunnerOpen), std::string(kOpenUrl),
      std::string(kReveal),   std::string(kAppInfo), std::string(kWindowState),
      std::string(kToggleMaximize), std::string(kChildren)};
  return granted;
}

// Starts from a copy of the granted set, so a granted operation is always known too. The three
// names added here are those that command() answers with "not allowed" where an unknown name gets
// "not found".
const std::set<std::string, std::less<>>& App::knownOperations() {
  static const std::set<std::string, std::less<>> known = [] {
    auto all = grantedOperations();
    all.emplace(kStdinWrite);
    all.emplace(kWindowClose);
    all.emplace(kWindowSetTitle);
    return all;
  }();
  return known;
}

std::optional<Asset> App::asset(std::string_view path) { return findAsset(path); }

void App::command(const Command& command, Reply reply) {
  // The sender is checked before the name, so a foreign page gets the same refusal whether or not
  // the operation exists.
  if (command.window != kWindowLabel || !isEmbeddedOrigin(command.origin)) {
    reply(Error("command " + quoted(command.name) + " refused: only the embedded pages of window \"main\" may call it"));
    return;
  }
  if (!knownOperations().contains(command.name)) {
    reply(Error("command " + quoted(command.name) + " not found"));
    return;
  }
  if (!grantedOperations().contains(command.name)) {
    reply(Error("command " + quoted(command.name) + " not allowed by the permission set"));
    return;
  }
  dispatch(command, std::move(reply));
}

void App::dispatch(const Command& command, Reply reply) {
  const std::string& name = command.name;
  const json::object& args = command.args;
  if (name == kGreet) {
    auto text = greet(args);
    if (!text) return reply(text.error());
    return reply(json::value(text.value()));
  }
  if (name == kExecute) return runnerExecute(args, std::move(reply));
  if (name == kSpawn) return runnerSpawn(args, std::move(reply));
  if (name == kKill) return runnerKill(args, std::move(reply));
  if (name == kChildren) return reply(json::value(children_.takeOver()));
  if (name == kRunnerOpen) return open(args, matchesLinkPattern, std::move(reply));
  if (name == kOpenUrl) return open(args, inOpenerScope, std::move(reply));
  if (name == kReveal) {
    const json::value* path = args.if_contains("path");
    if (path == nullptr || !path->is_string()) return reply(Error("reveal needs a path"));
    auto done = platform_.revealFile(std::string(path->get_string()));
    if (!done) return reply(done.error());
    return reply(json::value(nullptr));
  }
  if (name == kAppInfo) {
    return reply(json::value(json::object{{"name", kProductName},
                                          {"version", kVersion},
                                          {"identifier", kIdentifier},
                                          {"bundleType", "executable"},
                                          {"multipleWindows", false}}));
  }
  if (name == kWindowState) return reply(json::value(platform_.windowState()));
  if (name == kToggleMaximize) {
    platform_.toggleMaximize();
    return reply(json::value(nullptr));
  }
  reply(Error("command " + quoted(name) + " not found"));
}

void App::runnerExecute(const json::object& args, Reply reply) {
  auto path = resolveSideProgram(args, platform_.executableDir(), platform_.executableSuffix());
  if (!path) return reply(path.error());
  auto argv = sideProgramArgs(args);
  if (!argv) return reply(argv.error());
  // The callback holds its own copy of reply, so it does not depend on this call's locals. A
  // program that ran and returned a nonzero code is still a successful reply, with the code
  // inside; code and signal are both present, null when they have no value.
  platform_.execute(path.value(), argv.value(), [reply](Result<ExecResult> result) {
    if (!result) return reply(result.error());
    const ExecResult& r = result.value();
    json::object out{{"stdout", r.stdoutText}, {"stderr", r.stderrText}};
    out["code"] = r.code ? json::value(*r.code) : json::value(nullptr);
    out["signal"] = r.signal ? json::value(*r.signal) : json::value(nullptr);
    reply(json::value(std::move(out)));
  });
}

void App::runnerSpawn(const json::object& args, Reply reply) {
  auto path = resolveSideProgram(args, platform_.executableDir(), platform_.executableSuffix());
  if (!path) return reply(path.error());
  auto argv = sideProgramArgs(args);
  if (!argv) return reply(argv.error());
  // The page may tag a child (with the tunnel it runs, say) to know it again after a reload.
  const json::value* tag = args.if_contains("tag");
  if (tag != nullptr && !tag->is_string() && !tag->is_null()) return reply(Error("a child's tag must be text"));
  auto pid = platform_.spawn(path.value(), argv.value(), [this](const ChildEvent& e) {
    static const char* const kinds[] = {"stdout", "stderr", "error", "terminated"};
    json::object payload{{"pid", e.pid}, {"kind", kinds[static_cast<int>(e.kind)]}};
    if (e.kind == ChildEvent::Kind::Terminated) {
      payload["code"] = e.code ? json::value(*e.code) : json::value(nullptr);
      payload["signal"] = e.signal ? json::value(*e.signal) : json::value(nullptr);
    } else {
      payload["line"] = e.text;
    }
    children_.record(payload);
    platform_.emit(kChildEvent, payload);
  });
  if (!pid) return reply(pid.error());
  children_.started(pid.value(), argv.value(), tag != nullptr && tag->is_string() ? std::string(tag->get_string()) : "");
  reply(json::value(pid.value()));
}

void App::runnerKill(const json::object& args, Reply reply) {
  const json::value* pid = args.if_contains("pid");
  // The id must be a JSON integer; 12.0 is held as a double and is refused, as is the text "12".
  if (pid == nullptr || !pid->is_int64()) return reply(Error("kill needs the process id of a spawned child"));
  auto done = platform_.kill(static_cast<int>(pid->get_int64()));
  if (!done) return reply(done.error());
  reply(json::value(nullptr));
}

// Shared by two operations that differ only in the rule passed as allowed: the link pattern for
// runner.open, the prefix list for opener.openUrl.
void App::open(const json::object& args, bool (*allowed)(std::string_view), Reply reply) {
  const json::value* address = args.if_contains("url");
  if (address == nullptr || !address->is_string()) return reply(Error("open needs an address as text"));
  std::string_view url = address->get_string();
  if (!allowed(url)) return reply(Error("address " + quoted(url) + " is not allowed to be opened"));
  auto done = platform_.openDefault(std::string(url));
  if (!done) return reply(done.error());
  reply(json::value(nullptr));
}

}  // namespace vandrel::desktop
