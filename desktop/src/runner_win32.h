// The side-program runner on Windows: CreateProcessW with pipes read on background threads,
// every child in a job object that ends it when the window program ends, however it ends.
// Events reach the UI thread through the poster the platform gives.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/platform.h"

namespace vandrel::desktop {

// Runs a task on the UI thread, in the order the tasks were posted.
using UiPoster = std::function<void(std::function<void()>)>;

class WinRunner {
 public:
  explicit WinRunner(UiPoster post);
  ~WinRunner();
  WinRunner(const WinRunner&) = delete;
  WinRunner& operator=(const WinRunner&) = delete;

  Result<int> spawn(const std::string& path, const std::vector<std::string>& args,
                    std::function<void(const ChildEvent&)> onEvent);
  void execute(const std::string& path, const std::vector<std::string>& args,
               std::function<void(Result<ExecResult>)> done);
  Result<void> kill(int pid);
  void killAll();

 private:
  struct Child;
  struct State;

  std::shared_ptr<State> state_;
  HANDLE job_ = nullptr;
};

// The command line that hands args to a C runtime's argv unchanged (the quoting rules of
// CommandLineToArgvW), program first.
std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace vandrel::desktop
