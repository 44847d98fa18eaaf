// The few console facilities that differ between operating systems: whole writes to the
// standard streams and the local time. One implementation file per system.
#pragma once

#include <ctime>
#include <string_view>

namespace protocol::console {

enum class Stream { out, err };

// Prepares the process's standard streams: a closed pipe must never end the process, and a
// console shows the UTF-8 bytes we write as text.
void prepare();
// Undoes what prepare changed in a console that outlives the process (its output code page);
// called as the process ends.
void restore();
// Writes all of text to the stream, retrying short and interrupted writes; false when the
// stream is gone (a closed pipe is not an error anyone could report).
bool writeAll(Stream stream, std::string_view text);
// The broken-down local time of t.
std::tm localTime(std::time_t t);

}  // namespace protocol::console
