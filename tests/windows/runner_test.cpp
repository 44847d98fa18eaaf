// The window program's side-program runner on Windows, driven as the window drives it: events
// handed to a message loop, one per line and in order, arguments that arrive unchanged, kill,
// and a job object that ends every child when the program ends without cleaning up.
//
//   runner_test <vandrel-cli.exe> <marker>   runs the checks; prints "ok" and ends with 0
//   runner_test child-echo <args...>        (a child) prints each argument on a line
//   runner_test child-sleep <marker>        (a child) prints "ready", then waits a minute
//   runner_test child-write <text>          (a child) writes the text as it is, nothing more
//   runner_test child-lines <n> <ms>        (a child) waits ms milliseconds, then prints the
//                                           lines "line 0" to "line n-1" as fast as it can
//   runner_test child-orphan <marker>       (a child) starts a sleeper that keeps its output
//                                           open, prints "orphaned <its pid>" and ends
//
// At its end the test starts a sleeping child with the marker and leaves at once; the caller
// checks that no process with the marker is left.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/src/runner_win32.h"
#include "pkg/protocol/windows_text.h"

using namespace vandrel::desktop;

namespace {

constexpr UINT kTask = WM_APP + 1;
DWORD uiThread = 0;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

void postToUi(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  if (!PostThreadMessageW(uiThread, kTask, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

// Runs the message loop until done() is true.
template <class Done>
void pump(Done done) {
  MSG message;
  while (!done() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == kTask) {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(message.lParam));
      (*task)();
    }
  }
}

std::string self() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return protocol::windows::narrow(path);
}

// Spawns and collects every event until the child ends.
std::vector<ChildEvent> spawnAndCollect(WinRunner& runner, const std::string& program,
                                        const std::vector<std::string>& args) {
  std::vector<ChildEvent> events;
  bool ended = false;
  auto pid = runner.spawn(program, args, [&](const ChildEvent& e) {
    events.push_back(e);
    ended = ended || e.kind == ChildEvent::Kind::Terminated;
  });
  check(static_cast<bool>(pid), "spawn " + program);
  if (pid) pump([&] { return ended; });
  return events;
}

void linesAndTheEndInOrder(WinRunner& runner, const std::string& cli) {
  auto events = spawnAndCollect(runner, cli, {"tcp", "abc"});
  check(events.size() == 2, "a usage error is one line and the end");
  if (events.size() != 2) return;
  check(events[0].kind == ChildEvent::Kind::Stdout && events[0].text == "Invalid local port", "the stdout line");
  check(events[1].kind == ChildEvent::Kind::Terminated && events[1].code == 1 && !events[1].signal, "exit 1");

  events = spawnAndCollect(runner, cli, {"tcp", "8080", "-server", "127.0.0.1:1"});
  check(events.size() == 2 && events[0].kind == ChildEvent::Kind::Stderr &&
            events[0].text.ends_with(" Failed to connect to server.") && events[1].code == 1,
        "a fatal line on stderr, then exit 1");
}

void argumentsArriveUnchanged(WinRunner& runner) {
  std::vector<std::string> args{"a b", "q\"uote", "back\\slash\\", "tail\\\\\"", "", "ü東"};
  std::vector<std::string> sent{"child-echo"};
  sent.insert(sent.end(), args.begin(), args.end());
  auto events = spawnAndCollect(runner, self(), sent);
  std::vector<std::string> got;
  for (const auto& e : events)
    if (e.kind == ChildEvent::Kind::Stdout) got.push_back(e.text);
  check(got == args, "arguments arrive unchanged");
}

void executeCollectsEverything(WinRunner& runner, const std::string& cli) {
  bool done = false;
  runner.execute(cli, {"tcp", "abc"}, [&](Result<ExecResult> result) {
    check(static_cast<bool>(result) && result.value().code == 1 && result.value().stdoutText == "Invalid local port\n" &&
              result.value().stderrText.empty(),
          "execute hands over the output and the status");
    done = true;
  });
  pump([&] { return done; });
}

void killEndsAChild(WinRunner& runner) {
  std::vector<ChildEvent> events;
  bool ended = false;
  int pid = 0;
  auto spawned = runner.spawn(self(), {"child-sleep", "kill-me"}, [&](const ChildEvent& e) {
    events.push_back(e);
    if (e.kind == ChildEvent::Kind::Stdout && e.text == "ready") check(static_cast<bool>(runner.kill(pid)), "kill");
    ended = ended || e.kind == ChildEvent::Kind::Terminated;
  });
  check(static_cast<bool>(spawned), "spawn a sleeper");
  if (!spawned) return;
  pid = spawned.value();
  pump([&] { return ended; });
  check(!events.empty() && events.back().signal == 9 && !events.back().code, "a killed child ends as killed");
  check(!runner.kill(pid), "an ended child cannot be killed again");
}

// execute hands over exactly what the child wrote: no line feed of its own at the end.
void executeAddsNothing(WinRunner& runner) {
  bool done = false;
  runner.execute(self(), {"child-write", "one\ntwo"}, [&](Result<ExecResult> result) {
    check(static_cast<bool>(result) && result.value().stdoutText == "one\ntwo", "execute adds no line feed");
    done = true;
  });
  pump([&] { return done; });
}

// A child that has ended while its output is still open (a process it started holds it) is not
// killed: kill succeeds without effect and the end carries the child's own exit status.
void killAfterTheEnd(WinRunner& runner) {
  std::vector<ChildEvent> events;
  bool ended = false;
  DWORD sleeper = 0;
  auto pid = runner.spawn(self(), {"child-orphan", "orphan-sleeper"}, [&](const ChildEvent& e) {
    events.push_back(e);
    if (e.kind == ChildEvent::Kind::Stdout && e.text.starts_with("orphaned "))
      sleeper = static_cast<DWORD>(std::atol(e.text.c_str() + 9));
    ended = ended || e.kind == ChildEvent::Kind::Terminated;
  });
  check(static_cast<bool>(pid), "spawn the orphan maker");
  if (!pid) return;
  pump([&] { return sleeper != 0; });
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid.value()));
  if (child) {
    WaitForSingleObject(child, 30000);
    CloseHandle(child);
  }
  auto killed = runner.kill(pid.value());
  check(static_cast<bool>(killed), "kill after the end is no error: " + (killed ? std::string() : killed.error().text()));
  if (HANDLE orphan = OpenProcess(PROCESS_TERMINATE, FALSE, sleeper)) {
    TerminateProcess(orphan, 0);
    CloseHandle(orphan);
  }
  pump([&] { return ended; });
  check(!events.empty() && events.back().code == 0 && !events.back().signal, "the end carries the child's own status");
}

// The orphan maker: a sleeper inherits its standard output, and it ends at once.
int makeOrphan(const std::string& marker) {
  std::wstring command = L"\"" + protocol::windows::widen(self()) + L"\" child-sleep " + protocol::windows::widen(marker);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process))
    return 1;
  std::printf("orphaned %lu\n", process.dwProcessId);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(protocol::windows::narrow(argv[i]));
  if (args.size() >= 2 && args[1] == "child-echo") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (args.size() == 3 && args[1] == "child-write") {
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(args[2].data(), 1, args[2].size(), stdout);
    return 0;
  }
  if (args.size() == 3 && args[1] == "child-orphan") return makeOrphan(args[2]);
  if (args.size() == 4 && args[1] == "child-lines") {
    Sleep(static_cast<DWORD>(std::atoi(args[3].c_str())));
    for (int i = 0, n = std::atoi(args[2].c_str()); i < n; ++i) std::printf("line %d\n", i);
    return 0;
  }
  if (args.size() == 3 && args[1] == "child-sleep") {
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: runner_test <vandrel-cli.exe> <marker>\n");
    return 2;
  }
  uiThread = GetCurrentThreadId();
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on

  auto* runner = new WinRunner(postToUi);  // never destroyed: the end below must not clean up
  linesAndTheEndInOrder(*runner, args[1]);
  argumentsArriveUnchanged(*runner);
  executeCollectsEverything(*runner, args[1]);
  killEndsAChild(*runner);
  executeAddsNothing(*runner);
  killAfterTheEnd(*runner);

  bool ready = false;
  auto left = runner->spawn(self(), {"child-sleep", args[2]}, [&](const ChildEvent& e) {
    ready = ready || (e.kind == ChildEvent::Kind::Stdout && e.text == "ready");
  });
  check(static_cast<bool>(left), "spawn the child left behind");
  if (left) pump([&] { return ready; });
  std::printf("%s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  // Leave as a crash would: no killAll, no destructor; the job ends the child.
  TerminateProcess(GetCurrentProcess(), failures ? 1 : 0);
  return 1;
}
