// The side programs the window has spawned, kept by the host so that a page that loads while
// they run (a reload, a renderer that crashed) can take them over again: their process ids, the
// tag the page gave them, their arguments, whether they still run, and their recent output.
// Used on the UI thread only.
#pragma once

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vandrel::desktop {

class ChildTable {
 public:
  // Output lines kept per child for a page that takes it over.
  static constexpr std::size_t kRecentLines = 500;
  // Ended children kept until a page has seen their end.
  static constexpr std::size_t kEndedKept = 16;

  // A child spawn has just started.
  void started(int pid, std::vector<std::string> args, std::string tag);
  // Records one runner event (as the page receives it) and stamps it with the child's next
  // sequence number ("seq"), which lets a page that took the child over skip what it has seen.
  void record(boost::json::object& event);
  // Every child running, and every ended child whose end no page has been given yet: pid, tag,
  // args, running, code, signal, lines (the recent output as runner events) and next (the
  // sequence number of the next event). Ended children leave the table once they are handed over.
  boost::json::array takeOver();

 private:
  struct Child {
    std::vector<std::string> args;
    std::string tag;
    bool running = true;
    boost::json::value code, signal;
    std::deque<boost::json::object> lines;
    std::int64_t next = 0;
    std::uint64_t endedOrder = 0;
  };
  std::map<int, Child> children_;
  std::uint64_t ends_ = 0;
};

}  // namespace vandrel::desktop
