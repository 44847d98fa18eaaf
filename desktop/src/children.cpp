/*
 * Keeps one entry per process id, which `started` must add before `record` can stamp events for
 * it. `record` numbers each known child's events and stores its output or its end; `takeOver`
 * copies the entries into JSON and drops the ended ones.
 */
#include "desktop/src/children.h"

namespace json = boost::json;

namespace vandrel::desktop {

void ChildTable::started(int pid, std::vector<std::string> args, std::string tag) {
  // A process id used again replaces the old entry, so its lines are gone and numbering restarts
  // at 0.
  children_[pid] = Child{.args = std::move(args), .tag = std::move(tag)};
}

void ChildTable::record(json::object& event) {
  const json::value* pid = event.if_contains("pid");
  auto it = pid && pid->is_int64() ? children_.find(static_cast<int>(pid->get_int64())) : children_.end();
  // An event for an unknown child passes through without "seq".
  if (it == children_.end()) return;
  Child& child = it->second;
  event["seq"] = child.next++;
  if (event.at("kind") != "terminated") {
    // Stored after stamping, so replayed lines carry their numbers; after 501 lines the deque
    // holds 1 to 500.
    child.lines.push_back(event);
    if (child.lines.size() > kRecentLines) child.lines.pop_front();
    return;
  }
  child.running = false;
  child.code = event.at("code");
  child.signal = event.at("signal");
  child.endedOrder = ++ends_;
  // A window that runs for days must not keep every ended child: the oldest ends go first.
  std::size_t ended = 0;
  for (auto& [id, c] : children_) ended += c.running ? 0 : 1;
  // With 17 ended children, 17 > 16 removes one and 16 > 16 stops.
  while (ended-- > kEndedKept) {
    auto oldest = children_.end();
    for (auto c = children_.begin(); c != children_.end(); ++c)
      if (!c->second.running && (oldest == children_.end() || c->second.endedOrder < oldest->second.endedOrder))
        oldest = c;
    children_.erase(oldest);
  }
}

json::array ChildTable::takeOver() {
  json::array out;
  for (auto it = children_.begin(); it != children_.end();) {
    const Child& child = it->second;
    json::array args, lines;
    for (const auto& a : child.args) args.emplace_back(a);
    for (const auto& l : child.lines) lines.push_back(l);
    out.push_back(json::object{{"pid", it->first},
                               {"tag", child.tag},
                               {"args", std::move(args)},
                               {"running", child.running},
                               {"code", child.code},
                               {"signal", child.signal},
                               {"lines", std::move(lines)},
                               {"next", child.next}});
    it = child.running ? std::next(it) : children_.erase(it);
  }
  return out;
}

}  // namespace vandrel::desktop
