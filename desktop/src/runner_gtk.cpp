/*
 * Starts side programs through GSubprocess and reports their output and their end through
 * callbacks on the main loop. A program from spawn gets a heap-allocated Child that is freed once
 * its exit and the end of both pipes have been seen, in whatever order they come. A program from
 * execute is collected whole by GLib and answered once. mutex_ guards the two tables of running
 * processes and is released before a caller's callback runs.
 */
#include "desktop/src/runner_gtk.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <memory>

namespace vandrel::desktop {

struct GtkRunner::Pipe {
  // Points back to the Child that contains this Pipe. The Pipe's address is the callback data of a
  // pending read, so the Child must not move or be freed while one is outstanding.
  Child* child;
  ChildEvent::Kind kind;
  GDataInputStream* stream;
};

struct GtkRunner::Child {
  GtkRunner* runner;
  GSubprocess* process;
  int pid;
  std::function<void(const ChildEvent&)> onEvent;
  Pipe out, err;
  // Counts down as stdout and stderr end. finishIfDone waits for 0 and for exited.
  int openPipes = 2;
  bool exited = false;
  std::optional<int> code, signal;
};

namespace {

// A child dies with the window program even when that ends without running its exit step.
void dieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

GSubprocessLauncher* newLauncher() {
  // Standard input stays unset: the child reads from /dev/null.
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  // The setup function runs in the child between fork and exec, and the death signal it sets
  // remains in force for the program started.
  g_subprocess_launcher_set_child_setup(launcher, dieWithParent, nullptr, nullptr);
  return launcher;
}

// Starts path with args, never through a shell.
Result<GSubprocess*> start(const std::string& path, const std::vector<std::string>& args) {
  // By convention the first argument is the program itself, and the list ends with a null. The
  // pointers are borrowed from path and args, which outlive the call.
  std::vector<const gchar*> argv{path.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher = newLauncher();
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) {
    Error e(error->message);
    g_error_free(error);
    return e;
  }
  return process;
}

// Fills at most one of the two: exit(3) gives code 3 and no signal, death by SIGKILL gives signal
// 9 and no code.
void exitStatus(GSubprocess* process, std::optional<int>& code, std::optional<int>& signal) {
  if (g_subprocess_get_if_exited(process))
    code = g_subprocess_get_exit_status(process);
  else if (g_subprocess_get_if_signaled(process))
    signal = g_subprocess_get_term_sig(process);
}

// The line as valid UTF-8, without a carriage return before its end.
std::string cleanLine(const char* data, gsize length) {
  // The reader splits at "\n" only, so "done\r\n" arrives as "done\r", and its length of 5 becomes
  // 4 here.
  if (length > 0 && data[length - 1] == '\r') --length;
  gchar* valid = g_utf8_make_valid(data, static_cast<gssize>(length));
  std::string line(valid);
  g_free(valid);
  return line;
}

}  // namespace

Result<int> GtkRunner::spawn(const std::string& path, const std::vector<std::string>& args,
                             std::function<void(const ChildEvent&)> onEvent) {
  auto process = start(path, args);
  if (!process) return process.error();
  auto* child = new Child{};
  child->runner = this;
  child->process = process.value();
  child->pid = std::atoi(g_subprocess_get_identifier(process.value()));
  child->onEvent = std::move(onEvent);
  child->out = {child, ChildEvent::Kind::Stdout,
                g_data_input_stream_new(g_subprocess_get_stdout_pipe(child->process))};
  child->err = {child, ChildEvent::Kind::Stderr,
                g_data_input_stream_new(g_subprocess_get_stderr_pipe(child->process))};
  {
    // Entered before the reads and the wait begin, so finishIfDone always finds the entry it has
    // to erase.
    std::lock_guard lock(mutex_);
    spawned_[child->pid] = child;
  }
  readNext(&child->out);
  readNext(&child->err);
  g_subprocess_wait_async(child->process, nullptr, onExit, child);
  return child->pid;
}

// A stream allows one pending read at a time. Each onLine starts the next, which also keeps the
// lines of a pipe in order.
void GtkRunner::readNext(Pipe* pipe) {
  g_data_input_stream_read_line_async(pipe->stream, G_PRIORITY_DEFAULT, nullptr, onLine, pipe);
}

void GtkRunner::onLine(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pipe = static_cast<Pipe*>(data);
  Child* child = pipe->child;
  GError* error = nullptr;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
  if (line != nullptr) {
    child->onEvent(ChildEvent{pipe->kind, child->pid, cleanLine(line, length), {}, {}});
    g_free(line);
    child->runner->readNext(pipe);
    return;
  }
  // A null line means the end of the stream, or a failure when error is set. Either way this pipe
  // is finished and is counted down once.
  if (error != nullptr) {
    child->onEvent(ChildEvent{ChildEvent::Kind::Error, child->pid, error->message, {}, {}});
    g_error_free(error);
  }
  --child->openPipes;
  child->runner->finishIfDone(child);
}

void GtkRunner::onExit(GObject* source, GAsyncResult* result, gpointer data) {
  auto* child = static_cast<Child*>(data);
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  exitStatus(child->process, child->code, child->signal);
  child->exited = true;
  child->runner->finishIfDone(child);
}

// Sends the termination event once the child has ended and both pipes are drained.
void GtkRunner::finishIfDone(Child* child) {
  // Called after each of the three endings, and only the last passes. If the child exits while
  // output is still buffered, openPipes goes 2, 1, 0 and the second pipe's end completes it, so no
  // line follows Terminated.
  if (!child->exited || child->openPipes > 0) return;
  {
    // Removed from the table before the event and before the delete, so kill and killAll cannot
    // reach a Child that is being freed.
    std::lock_guard lock(mutex_);
    spawned_.erase(child->pid);
  }
  child->onEvent(ChildEvent{ChildEvent::Kind::Terminated, child->pid, {}, child->code, child->signal});
  g_object_unref(child->out.stream);
  g_object_unref(child->err.stream);
  g_object_unref(child->process);
  delete child;
}

namespace {
struct Execution {
  GtkRunner* runner;
  std::function<void(Result<ExecResult>)> done;
};
}  // namespace

void GtkRunner::execute(const std::string& path, const std::vector<std::string>& args,
                        std::function<void(Result<ExecResult>)> done) {
  auto process = start(path, args);
  // When the start fails, done runs before execute returns.
  if (!process) return done(process.error());
  {
    std::lock_guard lock(mutex_);
    // Only the key matters; the map is used as a set.
    executing_[process.value()] = 0;
  }
  g_subprocess_communicate_async(process.value(), nullptr, nullptr, onCommunicated,
                                 new Execution{this, std::move(done)});
}

void GtkRunner::onCommunicated(GObject* source, GAsyncResult* result, gpointer data) {
  // Owns the Execution from here, so it is freed on the error path as well.
  std::unique_ptr<Execution> execution(static_cast<Execution*>(data));
  GSubprocess* process = G_SUBPROCESS(source);
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GError* error = nullptr;
  bool ok = g_subprocess_communicate_finish(process, result, &out, &err, &error);
  {
    // The entry goes before the reference is dropped, so killAll does not pick up a released
    // process.
    std::lock_guard lock(execution->runner->mutex_);
    execution->runner->executing_.erase(process);
  }
  if (!ok) {
    Error e(error->message);
    g_error_free(error);
    g_object_unref(process);
    return execution->done(e);
  }
  auto text = [](GBytes* bytes) {
    gsize size = 0;
    // GLib may return null for empty data. The size is then 0 and "" stands in, so empty output
    // becomes an empty string.
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    gchar* valid = g_utf8_make_valid(data ? data : "", static_cast<gssize>(size));
    std::string s(valid);
    g_free(valid);
    return s;
  };
  ExecResult r;
  r.stdoutText = text(out);
  r.stderrText = text(err);
  exitStatus(process, r.code, r.signal);
  if (out) g_bytes_unref(out);
  if (err) g_bytes_unref(err);
  g_object_unref(process);
  execution->done(std::move(r));
}

Result<void> GtkRunner::kill(int pid) {
  // Held through the forced exit: finishIfDone needs the same lock before it deletes, so the Child
  // stays valid. The entry stays in the table until the exit has been reported.
  std::lock_guard lock(mutex_);
  auto it = spawned_.find(pid);
  if (it == spawned_.end()) return Error("no running side program has process id " + std::to_string(pid));
  g_subprocess_force_exit(it->second->process);
  return {};
}

void GtkRunner::killAll() {
  std::map<int, Child*> children;
  std::map<GSubprocess*, int> executing;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties both tables under the lock, so the blocking waits below run without holding
    // it.
    children.swap(spawned_);
    executing.swap(executing_);
  }
  for (auto& [pid, child] : children) {
    g_subprocess_force_exit(child->process);
    // Waits until the process has really ended, so none of the listed programs is still running
    // when killAll returns.
    g_subprocess_wait(child->process, nullptr, nullptr);
  }
  for (auto& [process, unused] : executing) {
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
  }
}

}  // namespace vandrel::desktop
