// Lines for the user: each written whole with one system call, never buffered.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// Writes the line to standard output in one write; the caller includes the trailing newline.
void writeStdout(std::string_view text);
// Writes the text to standard error in one write.
void writeStderr(std::string_view text);
// The local date and time as "YYYY/MM/DD HH:MM:SS ", the prefix of fatal and diagnostic lines.
std::string timestampPrefix();
// Writes "<date time> <message>\n" to standard error in one write.
void logLine(std::string_view message);
// Writes a fatal line and ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace protocol
