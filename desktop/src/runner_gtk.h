// The side-program runner on GLib: GSubprocess with one line reader per pipe, all on the
// GTK main loop. Children started by spawn are kept in a table that kill and killAll use.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/src/platform.h"

namespace vandrel::desktop {

class GtkRunner {
 public:
  GtkRunner() = default;
  GtkRunner(const GtkRunner&) = delete;
  GtkRunner& operator=(const GtkRunner&) = delete;

  Result<int> spawn(const std::string& path, const std::vector<std::string>& args,
                    std::function<void(const ChildEvent&)> onEvent);
  void execute(const std::string& path, const std::vector<std::string>& args,
               std::function<void(Result<ExecResult>)> done);
  Result<void> kill(int pid);
  void killAll();

 private:
  struct Child;
  struct Pipe;
  static void onLine(GObject* source, GAsyncResult* result, gpointer data);
  static void onExit(GObject* source, GAsyncResult* result, gpointer data);
  static void onCommunicated(GObject* source, GAsyncResult* result, gpointer data);
  void readNext(Pipe* pipe);
  void finishIfDone(Child* child);

  std::mutex mutex_;
  std::map<int, Child*> spawned_;       // children of spawn that have not ended
  std::map<GSubprocess*, int> executing_;  // children of execute, killed too at exit
};

}  // namespace vandrel::desktop
