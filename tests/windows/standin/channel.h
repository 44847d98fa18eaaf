// The stand-in loader's line to the test: one JSON object per line over loopback TCP, both ways.
// Lines from the test run on the host's UI thread, through a message-only window made on the
// thread that created the environment, as the runtime calls its host back.
#pragma once

#include <windows.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

namespace standin {

// Connects to the port in VANDREL_STANDIN_PORT and makes the message-only window on this thread.
// Fails with the HRESULT of what went wrong.
HRESULT openChannel(std::function<void(const boost::json::object&)> onCommand);
// Sends one event to the test; any thread.
void send(const boost::json::object& event);
// Runs task on the UI thread, later; any thread.
void post(std::function<void()> task);

// UTF-16 to UTF-8 and back.
std::string utf8(const wchar_t* text);
std::wstring wide(const std::string& text);
// A copy the caller frees with CoTaskMemFree, as the runtime hands out its strings.
LPWSTR taskString(const std::wstring& text);

}  // namespace standin
