/*
 * Hands lines from the threads that push them to a writer, under one mutex. push() makes room or
 * drops the line, and take() blocks until there is one. written() must follow each take(), or
 * waitDrained() goes on waiting until its deadline.
 */
#include "pkg/protocol/line_queue.h"

namespace protocol {

void LineQueue::push(console::Stream stream, std::string text, LineKind kind) {
  std::lock_guard lock(mutex_);
  std::size_t needed = text.size();
  bool room = fits(needed) || evict(LineKind::stats, needed);
  if (!room && kind == LineKind::kept) room = evict(LineKind::repeated, needed);
  if (!room && kind != LineKind::kept) {
    ++dropped_;
    return;
  }
  // A kept line gets here even without room, so bytes_ can pass limit_.
  bytes_ += needed;
  ++count_[static_cast<int>(kind)];
  lines_.push_back(Line{stream, std::move(text), kind});
  ready_.notify_one();
}

bool LineQueue::evict(LineKind kind, std::size_t needed) {
  auto& count = count_[static_cast<int>(kind)];
  // count > 0 ends the scan once no line of this kind is left.
  for (auto it = lines_.begin(); it != lines_.end() && count > 0 && !fits(needed);) {
    if (it->kind != kind) {
      ++it;
      continue;
    }
    bytes_ -= it->text.size();
    --count;
    ++dropped_;
    it = lines_.erase(it);
  }
  return fits(needed);
}

LineQueue::Line LineQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !lines_.empty(); });
  Line line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.text.size();
  --count_[static_cast<int>(line.kind)];
  // Set under the lock that removed the line, so waitDrained() cannot take an empty queue for a
  // drained one while this line is being written.
  writing_ = true;
  return line;
}

void LineQueue::written() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  if (lines_.empty()) drained_.notify_all();
}

bool LineQueue::waitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return drained_.wait_until(lock, deadline, [this] { return lines_.empty() && !writing_; });
}

std::size_t LineQueue::queuedBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t LineQueue::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace protocol
