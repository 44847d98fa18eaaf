// Text at the Windows API boundary: UTF-16 for the system, UTF-8 everywhere else. Built only
// for Windows.
#pragma once

#include <string>
#include <string_view>

namespace protocol::windows {

// UTF-8 text as the UTF-16 that Windows calls take.
std::wstring widen(std::string_view text);
// UTF-16 text from Windows as UTF-8.
std::string narrow(std::wstring_view text);
// The system's text for a Windows error code, without the line break it ends with.
std::string errorText(unsigned long code);

}  // namespace protocol::windows
