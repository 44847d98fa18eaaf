// The narrow boundary between the window program and the system: one window with a web view,
// assets served from memory, commands in, events out, the side-program runner and the URL
// opener. platform_gtk.cpp implements it with GTK 3 and WebKitGTK, platform_win32.cpp with
// WebView2.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/protocol/error.h"

namespace vandrel::desktop {

using protocol::Error;
using protocol::Result;

// One decompressed asset and the content type it is answered with.
struct Asset {
  std::string bytes;
  std::string contentType;
};

// A page-to-native call: the command name, its argument record, and where it came from.
struct Command {
  std::string name;
  boost::json::object args;
  std::string window;  // label of the window that sent it
  std::string origin;  // URL of the page that sent it
};

// Answers one command exactly once: a JSON value resolves the page's promise, an error rejects it.
using Reply = std::function<void(Result<boost::json::value>)>;

// What the platform asks of the application.
class Host {
 public:
  virtual ~Host() = default;
  // The asset for a request path ("/index.html"), or nothing when there is none.
  virtual std::optional<Asset> asset(std::string_view path) = 0;
  // Handles one command from the page.
  virtual void command(const Command& command, Reply reply) = 0;
};

// The window to create at start.
struct WindowConfig {
  std::string label;
  std::string title;
  double width = 0;
  double height = 0;
  bool resizable = true;
  bool decorated = true;
  const unsigned char* iconRgba = nullptr;  // iconSize * iconSize * 4 bytes
  int iconSize = 0;
  std::string startPath;  // asset path loaded first, e.g. "/index.html"
};

// The whole text a finished side program wrote, and how it ended.
struct ExecResult {
  std::optional<int> code;    // exit code, or nothing when a signal ended it
  std::optional<int> signal;  // the signal that ended it, if any
  std::string stdoutText;
  std::string stderrText;
};

// The events the runner delivers for a spawned child. Lines come without their line break.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated } kind;
  int pid = 0;
  std::string text;           // the line, or the read error
  std::optional<int> code;    // Terminated: exit code, or nothing when a signal ended it
  std::optional<int> signal;  // Terminated: the signal, if any
};

struct PlatformOptions {
  bool automation = false;  // let a WebDriver client control the window
  std::string appName;
  std::string appVersion;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Makes the platform for this system; fails when no display or web-view runtime is available.
  static Result<std::unique_ptr<Platform>> create(const PlatformOptions& options);
  // Tells the user why the program cannot run: a line on standard error, or where a program
  // has none, whatever the system shows instead.
  static void reportFailure(std::string_view text);

  // Creates the window and loads its start page through the host's assets.
  virtual Result<void> createWindow(const WindowConfig& config, Host& host) = 0;
  // Runs the event loop until the window is closed; returns the program's exit status.
  virtual int run() = 0;
  // Sends an event to the page.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;

  // The folder that holds the running executable.
  virtual std::string executableDir() const = 0;
  // The executable file name suffix of this system ("" or ".exe").
  virtual std::string_view executableSuffix() const = 0;

  // Starts a program with an argument vector (no shell, no standard input) and returns its
  // process id; each output line, read failure and the termination reach onEvent on the UI thread.
  virtual Result<int> spawn(const std::string& path, const std::vector<std::string>& args,
                            std::function<void(const ChildEvent&)> onEvent) = 0;
  // Runs a program to its end and hands over everything it wrote.
  virtual void execute(const std::string& path, const std::vector<std::string>& args,
                       std::function<void(Result<ExecResult>)> done) = 0;
  // Ends a spawned child at once.
  virtual Result<void> kill(int pid) = 0;
  // Takes the table of spawned children, leaves it empty and kills each child.
  virtual void killAll() = 0;

  // Opens an address with the system's default handler.
  virtual Result<void> openDefault(const std::string& address) = 0;
  // Shows a file in the system's file manager.
  virtual Result<void> revealFile(const std::string& path) = 0;

  // Read-only window queries and the one granted window action.
  virtual boost::json::object windowState() const = 0;
  virtual void toggleMaximize() = 0;
};

}  // namespace vandrel::desktop
