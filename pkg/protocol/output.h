// Lines for the user: each written whole with one system call, never buffered by the program
// beyond the moment it takes to write them. Writing happens on a thread of its own, so a reader
// that stops reading never holds up the caller (the event loop of a tunnel).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/protocol/line_queue.h"

namespace protocol {

// The most the output may hold back for a slow reader before it drops lines.
inline constexpr std::size_t kOutputQueueLimit = 1024 * 1024;
// How long the end of the process waits for a reader to take the last lines.
inline constexpr std::chrono::seconds kOutputFlushLimit{5};

// Queues the line for standard output; the caller includes the trailing newline.
void writeStdout(std::string_view text, LineKind kind = LineKind::kept);
// Queues the text for standard error.
void writeStderr(std::string_view text, LineKind kind = LineKind::kept);
// Text from a peer made safe to print inside one of our lines: control characters (C0, DEL
// and C1) and bytes that are not UTF-8 become visible escapes such as \n, \x1b or \u009b, so
// they can neither start a line of their own nor drive the terminal.
std::string printable(std::string_view text);
// The local date and time as "YYYY/MM/DD HH:MM:SS ", the prefix of fatal and diagnostic lines.
std::string timestampPrefix();
// Queues "<date time> <message>\n" for standard error.
void logLine(std::string_view message, LineKind kind = LineKind::repeated);
// Waits until every queued line is written, at most kOutputFlushLimit; called before the
// process ends.
void flushOutput();
// Ends the process with the status once the queued lines are out (or the flush limit has
// passed), giving the console back what the program changed in it; running tasks are not
// waited for.
[[noreturn]] void exitProcess(int status);
// Writes a fatal line and ends the process with status 1 once it is out (or the flush limit
// has passed).
[[noreturn]] void fatal(std::string_view message);

}  // namespace protocol
