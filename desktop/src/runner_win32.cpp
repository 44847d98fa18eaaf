#include "desktop/src/runner_win32.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/protocol/windows_text.h"

namespace vandrel::desktop {

// Shared by the table, the waiting thread and the posted tasks; the process handle closes when the
// last of them lets go. While it is open Windows does not reuse the pid, so a table entry cannot
// come to mean another process. Only spawn sets onEvent and only execute sets done, which is how
// kill tells them apart.
struct WinRunner::Child {
  HANDLE process = nullptr;
  int pid = 0;
  std::atomic<bool> killed = false;  // ended by kill or killAll, reported like a POSIX SIGKILL
  std::function<void(const ChildEvent&)> onEvent;  // spawn: one event per line and the end
  std::function<void(Result<ExecResult>)> done;     // execute: everything at the end
  std::string stdoutText, stderrText;               // execute: what the child wrote
  ~Child() {
    if (process) CloseHandle(process);
  }
};

// The table of running children, shared with the threads that wait for them.
struct WinRunner::State {
  UiPoster post;
  std::mutex mutex;
  std::map<int, std::shared_ptr<Child>> children;  // spawned or executing, not yet ended

  // Does nothing if killAll has already emptied the table.
  void forget(int pid) {
    std::lock_guard lock(mutex);
    children.erase(pid);
  }
};

namespace {

using protocol::windows::errorText;
using protocol::windows::widen;

constexpr int kKilledSignal = 9;

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) or anything from
    // 0xF8 up gives 0 and is replaced.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
      // AC starts as 2, becomes 0x82, then 0x20AC.
      unsigned cp = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below the
      // minimum 0x80 for two bytes, so it fails.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // found; C0 80 therefore yields two replacement characters.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// The child's ends of its pipes and the parent's read ends.
struct Pipes {
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr, input = nullptr;
  // Each handle is nulled as it is closed, so closeAll may follow this without closing anything
  // twice.
  void closeChildEnds() {
    for (HANDLE* h : {&outWrite, &errWrite, &input})
      if (*h) CloseHandle(std::exchange(*h, nullptr));
  }
  void closeAll() {
    closeChildEnds();
    for (HANDLE* h : {&outRead, &errRead})
      if (*h) CloseHandle(std::exchange(*h, nullptr));
  }
};

// A pipe whose write end the child inherits and whose read end stays ours alone.
bool makePipe(HANDLE& read, HANDLE& write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read, &write, &inherit, 0)) return false;
  // CreatePipe made both ends inheritable. A child holding a read end would keep its own pipe open
  // after we stopped reading.
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Starts path suspended, puts it in the job, then lets it run: it can start nothing of its own
// before the job holds it. Standard input is the NUL device.
Result<PROCESS_INFORMATION> start(const std::string& path, const std::vector<std::string>& args, HANDLE job,
                                  Pipes& pipes) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipes.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  if (pipes.input == INVALID_HANDLE_VALUE) pipes.input = nullptr;
  if (!makePipe(pipes.outRead, pipes.outWrite) || !makePipe(pipes.errRead, pipes.errWrite)) {
    DWORD err = GetLastError();
    pipes.closeAll();
    return Error("cannot create the pipes: " + errorText(err));
  }
  std::wstring program = widen(path);
  for (auto& c : program)
    if (c == L'/') c = L'\\';
  std::vector<std::wstring> wideArgs;
  for (const auto& a : args) wideArgs.push_back(widen(a));
  std::wstring commandLine = buildCommandLine(program, wideArgs);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipes.input;
  startup.hStdOutput = pipes.outWrite;
  startup.hStdError = pipes.errWrite;
  PROCESS_INFORMATION process{};
  BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                           &startup, &process);
  DWORD err = GetLastError();
  pipes.closeChildEnds();  // the child holds them now; EOF comes when it closes its copies
  if (!ok) {
    pipes.closeAll();
    return Error("failed to start " + path + ": " + errorText(err));
  }
  // A child outside the job would outlive the window, so one the job cannot take is not run.
  if (!job || !AssignProcessToJobObject(job, process.hProcess)) {
    DWORD why = job ? GetLastError() : ERROR_INVALID_HANDLE;
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    pipes.closeAll();
    return Error("failed to start " + path + ": it cannot be tied to the window: " + errorText(why));
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  return process;
}

// Reads a pipe to its end, handing over each line without its line break (and a carriage
// return before it); a last line without a line break is handed over too.
void readLines(HANDLE pipe, const std::function<void(std::string)>& onLine,
               const std::function<void(std::string)>& onError) {
  std::string pending;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      // A broken pipe is the normal end: every copy of the write end has been closed.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) onError(errorText(err));
      break;
    }
    if (n == 0) break;
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The nl > start test keeps an empty line from looking at the byte before it, which belongs
      // to the previous line.
      std::size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      onLine(validUtf8(std::string_view(pending).substr(start, end - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    onLine(validUtf8(pending));
  }
  CloseHandle(pipe);
}

// Reads a pipe to its end: the bytes exactly as the child wrote them.
void readAll(HANDLE pipe, std::string& text) {
  char buf[8192];
  for (DWORD n = 0; ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0;) text.append(buf, n);
  CloseHandle(pipe);
}

// The exit status of an ended process, as the page knows it from POSIX systems.
void exitStatus(HANDLE process, bool killed, std::optional<int>& code, std::optional<int>& signal) {
  if (killed) {
    signal = kKilledSignal;
    return;
  }
  DWORD status = 0;
  if (GetExitCodeProcess(process, &status)) code = static_cast<int>(status);
}

}  // namespace

std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  auto quote = [](const std::wstring& arg, std::wstring& out) {
    // An empty argument must be quoted, or it would vanish from the child's argv.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += arg;
      return;
    }
    out += L'"';
    // A run of backslashes is held back until the next character shows whether it needs doubling.
    // The argument a\"b is written as "a\\\"b": two backslashes for the one, plus one to escape
    // the quote.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them: then each is doubled.
      out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
  };
  std::wstring line;
  quote(program, line);
  for (const auto& a : args) {
    line += L' ';
    quote(a, line);
  }
  return line;
}

WinRunner::WinRunner(UiPoster post) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
  job_ = CreateJobObjectW(nullptr, nullptr);
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Only the side programs belong to the job: what they start (the browser that login opens)
    // breaks away, or closing the window would end it with all its tabs.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job_);
      job_ = nullptr;
    }
  }
}

WinRunner::~WinRunner() {
  killAll();
  if (job_) CloseHandle(job_);
}

Result<int> WinRunner::spawn(const std::string& path, const std::vector<std::string>& args,
                             std::function<void(const ChildEvent&)> onEvent) {
  Pipes pipes;
  auto started = start(path, args, job_, pipes);
  if (!started) return started.error();
  auto child = std::make_shared<Child>();
  child->process = started.value().hProcess;
  child->pid = static_cast<int>(started.value().dwProcessId);
  child->onEvent = std::move(onEvent);
  {
    std::lock_guard lock(state_->mutex);
    // Registered before the threads start, so forget cannot run ahead of the insertion and leave a
    // dead entry behind.
    state_->children[child->pid] = child;
  }
  int pid = child->pid;
  auto deliver = [state = state_, child](ChildEvent event) {
    event.pid = child->pid;
    // The task keeps child alive, so onEvent still exists when the UI thread gets to it.
    state->post([child, event = std::move(event)] { child->onEvent(event); });
  };
  auto reader = [deliver](HANDLE pipe, ChildEvent::Kind kind) {
    return std::thread(readLines, pipe,
                       [deliver, kind](std::string line) { deliver(ChildEvent{kind, 0, std::move(line), {}, {}}); },
                       [deliver](std::string error) {
                         deliver(ChildEvent{ChildEvent::Kind::Error, 0, std::move(error), {}, {}});
                       });
  };
  // The end is reported after the last line of both pipes.
  std::thread([state = state_, child, deliver, out = reader(pipes.outRead, ChildEvent::Kind::Stdout),
               err = reader(pipes.errRead, ChildEvent::Kind::Stderr)]() mutable {
    out.join();
    err.join();
    // A child can close its outputs and go on running, so the end of both pipes does not prove
    // that it has exited.
    WaitForSingleObject(child->process, INFINITE);
    ChildEvent end{ChildEvent::Kind::Terminated, 0, {}, {}, {}};
    exitStatus(child->process, child->killed, end.code, end.signal);
    // Removed before the end is posted, so a kill issued from the Terminated handler finds no such
    // child.
    state->forget(child->pid);
    deliver(std::move(end));
  }).detach();
  return pid;
}

void WinRunner::execute(const std::string& path, const std::vector<std::string>& args,
                        std::function<void(Result<ExecResult>)> done) {
  Pipes pipes;
  auto started = start(path, args, job_, pipes);
  if (!started) {
    state_->post([done = std::move(done), error = started.error()] { done(error); });
    return;
  }
  auto child = std::make_shared<Child>();
  child->process = started.value().hProcess;
  child->pid = static_cast<int>(started.value().dwProcessId);
  child->done = std::move(done);
  {
    std::lock_guard lock(state_->mutex);
    state_->children[child->pid] = child;
  }
  auto collect = [](HANDLE pipe, std::string& text) { return std::thread(readAll, pipe, std::ref(text)); };
  std::thread([state = state_, child, out = collect(pipes.outRead, child->stdoutText),
               err = collect(pipes.errRead, child->stderrText)]() mutable {
    out.join();
    err.join();
    WaitForSingleObject(child->process, INFINITE);
    ExecResult result;
    exitStatus(child->process, child->killed, result.code, result.signal);
    result.stdoutText = validUtf8(child->stdoutText);
    result.stderrText = validUtf8(child->stderrText);
    state->forget(child->pid);
    state->post([child, result = std::move(result)]() mutable { child->done(std::move(result)); });
  }).detach();
}

Result<void> WinRunner::kill(int pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->children.find(pid);
  if (it == state_->children.end() || !it->second->onEvent) return Error("no running child with id " + std::to_string(pid));
  Child& child = *it->second;
  // A child that has ended already is left to report its own exit status.
  if (WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) return {};
  child.killed = true;
  if (!TerminateProcess(child.process, 1)) {
    DWORD err = GetLastError();
    if (WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) {
      child.killed = false;
      return {};
    }
    return Error("kill failed: " + errorText(err));
  }
  return {};
}

void WinRunner::killAll() {
  std::lock_guard lock(state_->mutex);
  for (auto& [pid, child] : state_->children) {
    child->killed = true;
    TerminateProcess(child->process, 1);
  }
  // The waiting threads hold their own references and still report each end.
  state_->children.clear();
}

}  // namespace vandrel::desktop
