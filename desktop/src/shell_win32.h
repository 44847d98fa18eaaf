// The system's shell on behalf of the page: opening an address with its default handler and
// showing a file in its folder.
#pragma once

#include <windows.h>

#include <string>

#include "pkg/protocol/error.h"

namespace vandrel::desktop {

// An HRESULT as the system words it, with its code.
std::string hresultText(HRESULT hr);
// Opens an address with the system's default handler; the error says why it could not.
protocol::Result<void> openWithDefaultHandler(HWND owner, const std::string& address);
// Shows a file selected in its folder; only a full path on a local drive is accepted.
protocol::Result<void> showInFolder(const std::string& path);

}  // namespace vandrel::desktop
