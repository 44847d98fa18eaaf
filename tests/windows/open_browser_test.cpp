// The login's default browser: cli::platform::openBrowser, from the real platform file, run on
// threads set up as callers may have them. The shell may reach an address's handler through COM,
// which needs the calling thread to be a single-threaded apartment when the address is handed
// over; afterwards the thread is to be as it was. ShellExecuteW itself is recorded, not run
// (shell_probe.h), so no browser starts.
//
//   open_browser_test      runs the checks; prints "ok" and ends with 0, else what failed and 1
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cmd/cli/platform.h"

namespace {

struct Handover {
  int calls = 0;
  std::wstring verb;
  std::wstring file;
  std::string apartment;
};
Handover handover;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

// The calling thread's COM apartment: "none", "sta" or "mta" (joined or implicit).
std::string apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (hr == CO_E_NOTINITIALIZED) return "none";
  if (FAILED(hr)) return "unknown";
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "sta";
  if (type == APTTYPE_MTA) return qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? "implicit mta" : "mta";
  return "other";
}

struct Case {
  const char* thread;
  std::optional<DWORD> model;  // the COM the thread sets up for itself first, if any
  const char* during;          // its apartment when the shell gets the address
  const char* after;           // and once openBrowser has returned
};

void runCase(const Case& c, const std::string& url) {
  handover = {};
  std::string after;
  std::thread([&] {
    bool own = c.model && SUCCEEDED(CoInitializeEx(nullptr, *c.model));
    cli::platform::openBrowser(url);
    after = apartment();
    if (own) CoUninitialize();
  }).join();
  std::string name = c.thread;
  check(handover.calls == 1, name + ": the shell was asked " + std::to_string(handover.calls) + " times");
  check(handover.verb == L"open" && handover.file == std::wstring(url.begin(), url.end()),
        name + ": the shell was not asked to open the address as given");
  check(handover.apartment == c.during, name + ": the shell was called in apartment " + handover.apartment);
  check(after == c.after, name + ": the thread was left in apartment " + after);
}

}  // namespace

HINSTANCE recordShellExecute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT) {
  ++handover.calls;
  handover.verb = verb ? verb : L"";
  handover.file = file ? file : L"";
  handover.apartment = apartment();
  return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));  // above 32: success
}

int main() {
  _wputenv(L"VANDREL_BROWSER=");  // the default browser, not a named opener
  const std::string url = "http://localhost:8989/login?cli_redirect=x";
  // The thread that joins the multithreaded apartment runs last: while it is in, every thread
  // without COM of its own counts as in it.
  for (const Case& c : {Case{"a thread without COM", std::nullopt, "sta", "none"},
                        Case{"a single-threaded apartment", COINIT_APARTMENTTHREADED, "sta", "sta"},
                        Case{"the multithreaded apartment", COINIT_MULTITHREADED, "mta", "mta"}})
    runCase(c, url);
  if (failures) return 1;
  std::printf("ok\n");
  return 0;
}
