#include "desktop/src/shell_win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cwctype>

#include "pkg/protocol/windows_text.h"

namespace vandrel::desktop {

using protocol::Error;
using protocol::Result;
using protocol::windows::errorText;
using protocol::windows::widen;

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return errorText(static_cast<unsigned long>(hr)) + " (" + code + ")";
}

Result<void> openWithDefaultHandler(HWND owner, const std::string& address) {
  std::wstring target = widen(address);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = owner;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  // ShellExecuteExW, unlike ShellExecuteW, leaves its reason in the thread's last error.
  if (!ShellExecuteExW(&info)) return Error("cannot open " + address + ": " + errorText(GetLastError()));
  return {};
}

Result<void> showInFolder(const std::string& path) {
  // The page chooses the path: only a full path on a local drive is shown, never a share
  // (\\server\...), a device path or anything a command line could read as a switch.
  std::wstring file = widen(path);
  for (auto& c : file)
    if (c == L'/') c = L'\\';
  bool local = file.size() >= 3 && iswalpha(file[0]) && file[1] == L':' && file[2] == L'\\' &&
               GetDriveTypeW(file.substr(0, 3).c_str()) != DRIVE_REMOTE;
  if (!local) return Error("cannot show " + path + ": only a full path on a local drive can be shown");
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(hr)) hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  CoTaskMemFree(item);
  if (FAILED(hr)) return Error("cannot show " + path + ": " + hresultText(hr));
  return {};
}

}  // namespace vandrel::desktop
