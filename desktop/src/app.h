// The application: fixed configuration, the `greet` command, the permission set, the scopes of
// the side-program runner and the URL opener, and the asset table. Platform independent.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "children.h"
#include "platform.h"

namespace vandrel::desktop {

inline constexpr std::string_view kProductName = "Vandrel";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "dev.vandrel.desktop";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kAppOrigin = "vandrel://localhost";
inline constexpr std::string_view kSideProgram = "bin/vandrel-cli";
// Event carrying the output lines and the end of spawned side programs.
inline constexpr std::string_view kChildEvent = "runner://child";

// The answer to `greet`: "Hello, <name>! ..." or the argument error.
Result<std::string> greet(const boost::json::object& args);

// Checks an execute or spawn request against the side-program scope and returns the path of the
// program to start: the last component of the name plus the system's suffix, in exeDir.
Result<std::string> resolveSideProgram(const boost::json::object& args, std::string_view exeDir,
                                       std::string_view exeSuffix);
// The argument vector of a runner request, passed on unexamined (but it must be a list of texts).
Result<std::vector<std::string>> sideProgramArgs(const boost::json::object& args);

// True when the runner's link-opening pattern accepts the address.
bool matchesLinkPattern(std::string_view address);
// True when the URL opener's scope accepts the address.
bool inOpenerScope(std::string_view address);

// True when a page at this URL is one of the embedded pages.
bool isEmbeddedOrigin(std::string_view url);

// What a window does with a request to load an address in one of its frames.
enum class Navigation {
  Load,            // an embedded page: load it in the frame
  OpenExternally,  // hand the address to the system's default handler, load nothing
  Refuse,          // load nothing
};

// The navigation rule every host applies to the main frame and to every subframe. Only embedded
// pages load. A link the user followed (`linkClicked`), or a request for a new window or a link
// clicked with ctrl or shift (`external`), goes to the default handler when the URL opener
// accepts its address; everything else is refused.
Navigation decideNavigation(std::string_view url, bool linkClicked, bool external);

class App : public Host {
 public:
  explicit App(Platform& platform);
  ~App() override;

  std::optional<Asset> asset(std::string_view path) override;
  void command(const Command& command, Reply reply) override;

  // The operations the page may call; anything else known to the shell is refused.
  static const std::set<std::string, std::less<>>& grantedOperations();
  // Every operation the shell knows, granted or not.
  static const std::set<std::string, std::less<>>& knownOperations();

 private:
  void dispatch(const Command& command, Reply reply);
  void runnerExecute(const boost::json::object& args, Reply reply);
  void runnerSpawn(const boost::json::object& args, Reply reply);
  void runnerKill(const boost::json::object& args, Reply reply);
  void open(const boost::json::object& args, bool (*allowed)(std::string_view), Reply reply);

  Platform& platform_;
  ChildTable children_;  // what a page that loads while side programs run takes over
};

}  // namespace vandrel::desktop
