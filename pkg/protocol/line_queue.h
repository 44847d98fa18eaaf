// The lines waiting for the output writer, bounded in bytes: under pressure the lines that a
// later line makes redundant go first, the lines a reader must see never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/protocol/console.h"

namespace protocol {

// How much a line matters when the reader falls behind.
enum class LineKind {
  kept,      // announcements, closing and fatal lines, command results: never dropped
  repeated,  // one of many alike (local connection failures, diagnostics): dropped after stats
  stats,     // "[STATS]": the next one carries the totals, so these go first
};

class LineQueue {
 public:
  struct Line {
    console::Stream stream;
    std::string text;
    LineKind kind;
  };

  explicit LineQueue(std::size_t limitBytes) : limit_(limitBytes) {}

  // Adds a line. Past the limit, queued stats lines are dropped (oldest first), then, for a
  // kept line, queued repeated lines; a stats or repeated line that still does not fit is
  // dropped itself. Kept lines are always queued.
  void push(console::Stream stream, std::string text, LineKind kind);
  // Waits for the next line and takes it; the writer calls written() once it is out.
  Line take();
  void written();
  // Waits until every queued line is written, or the deadline passes; true when drained.
  bool waitDrained(std::chrono::steady_clock::time_point deadline);

  std::size_t queuedBytes() const;
  std::size_t droppedLines() const;

 private:
  // Drops queued lines of kind until `needed` more bytes fit; false when they still do not.
  bool evict(LineKind kind, std::size_t needed);
  bool fits(std::size_t needed) const { return bytes_ + needed <= limit_; }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<Line> lines_;
  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::size_t count_[3] = {0, 0, 0};  // queued lines of each kind
  std::size_t dropped_ = 0;
  bool writing_ = false;
};

}  // namespace protocol
