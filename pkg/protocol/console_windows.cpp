#include <atomic>

#include <windows.h>

#include "pkg/protocol/console.h"

namespace protocol::console {

namespace {

// The console's output code page before prepare changed it; 0 when it was not changed.
std::atomic<UINT> previousOutputCodePage{0};

// Ctrl+C, Ctrl+Break or a closing console end the process through the next handler (the
// default one); the console gets its code page back first.
BOOL WINAPI restoreOnConsoleEvent(DWORD) {
  restore();
  return FALSE;
}

}  // namespace

void prepare() {
  // Our lines are UTF-8; a console shows them as such only with this code page. The console
  // belongs to the shell that started us too, so its own code page is given back at the end.
  UINT current = GetConsoleOutputCP();
  if (current == 0 || current == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;  // 0: no console
  previousOutputCodePage = current;
  SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE);
}

void restore() {
  UINT previous = previousOutputCodePage.exchange(0);
  // Someone who set another code page meanwhile keeps it.
  if (previous && GetConsoleOutputCP() == CP_UTF8) SetConsoleOutputCP(previous);
}

bool writeAll(Stream stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD chunk = text.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace protocol::console
