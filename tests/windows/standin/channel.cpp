/*
 * Carries JSON lines between the test and the host's UI thread. openChannel stores the command
 * handler, makes the message window, connects, and then starts a detached reader thread. That
 * thread cuts the byte stream into lines and posts each parsed command as a boxed task, which
 * messageProc runs when the UI thread pumps its messages. Answers go back through send, where a
 * mutex keeps lines from different threads apart.
 */
#include "channel.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <objbase.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace standin {

namespace {

constexpr UINT kTask = WM_APP + 7;
// Also the mark that openChannel has already run.
SOCKET channel = INVALID_SOCKET;
std::mutex writing;
HWND messages = nullptr;
std::function<void(const boost::json::object&)> handler;

LRESULT CALLBACK messageProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kTask) return DefWindowProcW(window, message, wparam, lparam);
  // Takes over the box that post allocated, so it is freed once the task has run.
  std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
  (*task)();
  return 0;
}

// Reads lines from the test and hands each to the UI thread; the end of the line ends nothing
// here (the program under test decides when it ends).
void readCommands() {
  // TCP keeps no message borders, so an unfinished line waits here. If one read ends in the middle
  // of a command, the next read completes it.
  std::string pending;
  char buf[65536];
  for (;;) {
    int n = recv(channel, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error; either one ends the reader thread.
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(line, ec);
      // A line that is not a JSON object is dropped without an answer.
      if (ec || !parsed.is_object()) continue;
      post([command = parsed.as_object()] { handler(command); });
    }
  }
}

}  // namespace

HRESULT openChannel(std::function<void(const boost::json::object&)> onCommand) {
  // A second environment shares the first connection, and its onCommand is ignored.
  if (channel != INVALID_SOCKET) return S_OK;
  const char* port = std::getenv("VANDREL_STANDIN_PORT");
  if (!port || !*port) return HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND);
  // Must be set before the reader thread starts, since tasks posted from there call it.
  handler = std::move(onCommand);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = messageProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"VandrelStandInMessages";
  RegisterClassExW(&windowClass);
  messages = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             windowClass.hInstance, nullptr);
  if (!messages) return HRESULT_FROM_WIN32(GetLastError());
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return E_FAIL;
  // The program's children must not inherit the line to the test.
  channel = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (channel == INVALID_SOCKET || connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return HRESULT_FROM_WIN32(WSAGetLastError());
  std::thread(readCommands).detach();
  return S_OK;
}

void send(const boost::json::object& event) {
  std::string line = boost::json::serialize(event) + "\n";
  std::lock_guard lock(writing);
  // A socket may accept just part of the buffer, so the loop carries on from what was sent.
  for (std::size_t sent = 0; sent < line.size();) {
    int n = ::send(channel, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  // A message that was not queued never reaches messageProc, so the box is freed here.
  if (!PostMessageW(messages, kTask, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  // Length -1 counts the terminator: "abc" gives n = 4 and a string of 3.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  // The explicit length leaves out the terminator, so n is the exact size; empty text gives 0.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

LPWSTR taskString(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::wcscpy(out, text.c_str());
  return out;
}

}  // namespace standin
