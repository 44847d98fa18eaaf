// A bound on diagnostics a relay can provoke over and over: frames for streams that are gone,
// payloads to discard, refused streams, stray flags. Each one is a line on standard error that
// the desktop window shows in red; a relay sending such frames in a loop must not turn a few
// bytes into many more bytes of log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/protocol/yamux/wait.h"

namespace protocol::yamux {

class DiagnosticLimit {
 public:
  // Lines of one kind written per second; the rest are counted.
  static constexpr std::uint32_t kLinesPerSecond = 100;

  explicit DiagnosticLimit(asio::any_io_executor executor);
  ~DiagnosticLimit();
  DiagnosticLimit(const DiagnosticLimit&) = delete;
  DiagnosticLimit& operator=(const DiagnosticLimit&) = delete;

  // Writes "[WARN] yamux: " or "[ERR] yamux: " line unless lines of its kind (the fixed text of
  // the diagnostic, such as "frame for missing stream") have had their share of this second.
  // Once one is left out, a line at the end of the second says how many were.
  void log(std::string_view kind, std::string_view line);
  // Says now how many lines of each kind were left out (the session is ending).
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the coroutine that reports at the second's end
};

}  // namespace protocol::yamux
