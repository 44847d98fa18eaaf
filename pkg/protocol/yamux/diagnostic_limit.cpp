/*
 * Counts diagnostic lines per kind and second, writes the first kLinesPerSecond of them and
 * replaces the rest with one line giving their number. log opens a kind's second with its first
 * line and, at the first line left out, spawns reportAt, which sleeps until that second is over.
 * That timer, a later log or flush, whichever comes first, reports the count and resets it, so no
 * count is reported twice. The coroutine shares State and may outlive the DiagnosticLimit.
 */
#include "pkg/protocol/yamux/diagnostic_limit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/protocol/output.h"

namespace protocol::yamux {

struct DiagnosticLimit::State {
  struct Kind {
    Clock::time_point secondStart;
    std::uint32_t written = 0;
    std::uint64_t leftOut = 0;
  };

  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

  // Writes the count of the lines of kind left out, if any, and starts its next second afresh.
  void report(const std::string& name, Kind& kind) {
    if (kind.leftOut > 0)
      logLine("[WARN] yamux: left out " + std::to_string(kind.leftOut) + " more \"" + name +
              "\" diagnostics in one second");
    kind = Kind{};
  }

  asio::any_io_executor executor;
  std::map<std::string, Kind, std::less<>> kinds;
};

namespace {

// Reports the lines of one kind left out once the second they fell in is over.
asio::awaitable<void> reportAt(std::shared_ptr<DiagnosticLimit::State> state, std::string name,
                               Clock::time_point at) {
  asio::steady_timer timer(state->executor, at);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto it = state->kinds.find(name);
  // A log call may have reported already and begun a newer second. With the timer set for 11.0 s
  // and a second begun at 11.2 s, 12.2 <= 11.0 is false and the new counts stay.
  if (it != state->kinds.end() && it->second.secondStart + std::chrono::seconds(1) <= at) state->report(name, it->second);
}

}  // namespace

DiagnosticLimit::DiagnosticLimit(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

DiagnosticLimit::~DiagnosticLimit() = default;

void DiagnosticLimit::log(std::string_view kind, std::string_view line) {
  auto now = Clock::now();
  auto it = state_->kinds.find(kind);
  if (it == state_->kinds.end()) it = state_->kinds.emplace(std::string(kind), State::Kind{}).first;
  State::Kind& k = it->second;
  if (k.written == 0 || now - k.secondStart >= std::chrono::seconds(1)) {
    if (k.written > 0) state_->report(it->first, k);
    k.secondStart = now;
  }
  if (k.written < kLinesPerSecond) {
    ++k.written;
    logLine(line);
    return;
  }
  // Of 250 lines in one second, 100 are written, the 101st spawns the report and the count ends at
  // 150.
  if (k.leftOut++ == 0)
    asio::co_spawn(state_->executor, reportAt(state_, it->first, k.secondStart + std::chrono::seconds(1)),
                   asio::detached);
}

void DiagnosticLimit::flush() {
  for (auto& [name, kind] : state_->kinds) state_->report(name, kind);
}

}  // namespace protocol::yamux
