// The platform on Windows: a Win32 window hosting WebView2. The assets are answered from memory
// on a fixed origin, commands arrive as web messages and their replies and the events go back
// the same way. WebView2Loader.dll is loaded from the program's own folder, so the program
// starts, and can say what is missing, without it.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "WebView2.h"

#include <atomic>

#include "desktop/src/app.h"
#include "desktop/src/bridge_script.h"
#include "desktop/src/handler_win32.h"
#include "desktop/src/runner_win32.h"
#include "desktop/src/shell_win32.h"
#include "desktop/src/ui_queue_win32.h"
#include "pkg/protocol/windows_text.h"

namespace json = boost::json;

namespace vandrel::desktop {

namespace {

using protocol::windows::errorText;
using protocol::windows::narrow;
using protocol::windows::widen;

// The embedded page's origin in WebView2: a name under .localhost never leaves the machine, and
// every request to it is answered from the asset table.
constexpr std::wstring_view kOrigin = L"https://vandrel.localhost";
// RegisterClassExW and CreateWindowExW must be given the same class name, or the window cannot be
// made.
constexpr const wchar_t* kWindowClass = L"VandrelWindow";
// Carries one boxed std::function in its lParam: post sends it and windowProc runs it. Numbers
// from WM_APP up are left to applications, so it cannot collide with a system message.
constexpr UINT kRunTask = WM_APP + 1;
constexpr UINT_PTR kFlushTimer = 1;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The folder of the running program.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  // A path that does not fit is cut and the call returns the full buffer size, so only n < size
  // proves that it is whole. Otherwise the buffer doubles: 260, 520, 1040. A failed call returns
  // 0, which also ends the loop, with an empty path.
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The last separator goes too, so callers add their own before a file name.
  return path.substr(0, path.find_last_of(L"\\/"));
}

// The address's path within the embedded origin ("/index.html"), or nothing for other addresses.
// The shared rules know the embedded pages by the application's own origin (kAppOrigin).
std::optional<std::string> embeddedPath(std::wstring_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::wstring_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest.front() != L'/') return std::nullopt;  // https://vandrel.localhost.evil
  // Assets are looked up by path alone: "/index.html?x=1#top" becomes "/index.html".
  rest = rest.substr(0, rest.find_first_of(L"?#"));
  // Empty here means that the address was the bare origin, which stands for the root "/".
  return rest.empty() ? std::string("/") : narrow(rest);
}

// The address as the shared rules name it: an embedded page under kAppOrigin, others as they are.
std::string sharedAddress(std::wstring_view uri) {
  std::optional<std::string> path = embeddedPath(uri);
  return path ? std::string(kAppOrigin) + *path : narrow(uri);
}

// Where the web view keeps its profile: the user's local application data, or the user's
// temporary folder when that cannot be found; never beside the program, which is read-only
// under Program Files.
std::wstring webDataFolder() {
  std::wstring base;
  PWSTR local = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local) == S_OK) base = local;
  CoTaskMemFree(local);
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    base.assign(temp, n > 0 && n <= MAX_PATH ? n : 0);
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  }
  return base + L"\\" + widen(kIdentifier);
}

// Takes over a string that a COM call allocated: copies it, then frees it, so the pointer must not
// be used afterwards. Null gives an empty string, which lets callers pass the result of a failed
// getter.
std::wstring takeString(LPWSTR text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

class Win32Platform final : public Platform {
 public:
  Win32Platform(PlatformOptions options, HMODULE loader)
      : options_(std::move(options)),
        loader_(loader),
        queue_(std::make_shared<UiQueue>(kRunTask)),
        runner_([queue = queue_](std::function<void()> task) { queue->push(std::move(task)); }) {}

  Result<void> createWindow(const WindowConfig& config, Host& host) override;
  int run() override;
  void emit(std::string_view event, const json::value& payload) override;
  std::string executableDir() const override { return narrow(programFolder()); }
  std::string_view executableSuffix() const override { return ".exe"; }
  Result<int> spawn(const std::string& path, const std::vector<std::string>& args,
                    std::function<void(const ChildEvent&)> onEvent) override {
    return runner_.spawn(path, args, std::move(onEvent));
  }
  void execute(const std::string& path, const std::vector<std::string>& args,
               std::function<void(Result<ExecResult>)> done) override {
    runner_.execute(path, args, std::move(done));
  }
  Result<void> kill(int pid) override { return runner_.kill(pid); }
  void killAll() override { runner_.killAll(); }
  Result<void> openDefault(const std::string& address) override;
  Result<void> revealFile(const std::string& path) override;
  json::object windowState() const override;
  void toggleMaximize() override { ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE); }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void fail(const std::string& text);
  void closeView();
  void onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  void onDpiChanged(UINT dpi, const RECT& suggested);
  HRESULT onEnvironment(HRESULT status, ICoreWebView2Environment* environment);
  HRESULT onController(HRESULT status, ICoreWebView2Controller* controller);
  void subscribe();
  void onWebResource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  void onNavigation(ICoreWebView2NavigationStartingEventArgs* args);
  bool follow(const std::string& address, bool linkClicked, bool external);
  void reply(double id, Result<json::value> result);
  void flushEvents();
  void resizeView();

  PlatformOptions options_;
  HMODULE loader_;
  // Shared with the runner's threads, which may outlive the window and this object.
  std::shared_ptr<UiQueue> queue_;
  WinRunner runner_;
  Host* host_ = nullptr;
  std::string label_;
  std::string startPath_;
  HWND window_ = nullptr;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;  // the window's, from its monitor
  // Stays 0 for an ordinary close; fail sets it to 1, and run returns it.
  int exitStatus_ = 0;
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::string pendingEvents_;  // JSON array elements, comma separated
  // True while the flush timer is armed, so further events join the waiting batch instead of
  // starting the timer again.
  bool flushScheduled_ = false;
};

Result<void> Win32Platform::createWindow(const WindowConfig& config, Host& host) {
  host_ = &host;
  label_ = config.label;
  startPath_ = config.startPath;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Painted until the web view covers the window.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&windowClass)) return Error("cannot register the window class: " + errorText(GetLastError()));

  DWORD style = config.decorated ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (!config.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  window_ = CreateWindowExW(0, kWindowClass, widen(config.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
  if (!window_) return Error("cannot create the window: " + errorText(GetLastError()));
  queue_->attach(window_);
  // The configured size is in logical pixels: the window is sized at the scale of the monitor
  // the system placed it on.
  dpi_ = GetDpiForWindow(window_);
  if (dpi_ == 0) dpi_ = USER_DEFAULT_SCREEN_DPI;
  RECT frame{0, 0, MulDiv(static_cast<int>(config.width), static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI),
             MulDiv(static_cast<int>(config.height), static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi_);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return Error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  std::wstring dataFolder = webDataFolder();
  auto* done = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT status, ICoreWebView2Environment* environment) { return onEnvironment(status, environment); });
  HRESULT hr = create(nullptr, dataFolder.c_str(), nullptr, done);
  done->Release();
  if (FAILED(hr)) return Error("the WebView2 runtime could not be started: " + hresultText(hr));
  ShowWindow(window_, SW_SHOWDEFAULT);
  UpdateWindow(window_);
  return {};
}

int Win32Platform::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  closeView();
  queue_->close();
  killAll();
  return exitStatus_;
}

// Ends the program with the start-up failure line and status 1.
void Win32Platform::fail(const std::string& text) {
  Platform::reportFailure("Running the application failed: " + text);
  // Must be set before DestroyWindow: WM_DESTROY is handled inside that call and passes this
  // status to PostQuitMessage.
  exitStatus_ = 1;
  if (window_) DestroyWindow(window_);
}

HRESULT Win32Platform::onEnvironment(HRESULT status, ICoreWebView2Environment* environment) {
  if (FAILED(status) || !environment) {
    fail("the WebView2 runtime could not be started: " + hresultText(status));
    // The failure has already been reported by fail, so the callback itself counts as handled.
    return S_OK;
  }
  environment_ = environment;
  // The argument is lent for the length of the callback. The added reference keeps the environment
  // for onWebResource, which builds each response with it.
  environment_->AddRef();
  auto* done = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT result, ICoreWebView2Controller* controller) { return onController(result, controller); });
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, done);
  done->Release();
  if (FAILED(hr)) fail("the web view could not be created: " + hresultText(hr));
  return S_OK;
}

HRESULT Win32Platform::onController(HRESULT status, ICoreWebView2Controller* controller) {
  if (FAILED(status) || !controller) {
    fail("the web view could not be created: " + hresultText(status));
    return S_OK;
  }
  controller_ = controller;
  controller_->AddRef();
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) {
    fail("the web view could not be created");
    return S_OK;
  }
  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    // No browser menu and no browser keys: Reload, Back, Print, Find and the rest would act on
    // the page behind the application's back (a reload used to lose the running tunnels).
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    ICoreWebView2Settings3* keys = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&keys))) && keys) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      keys->Release();
    }
    settings->Release();
  }
  subscribe();
  // The page's half of the bridge first, then the relay to the host.
  view_->AddScriptToExecuteOnDocumentCreated(widen(kBridgeScript).c_str(), nullptr);
  view_->AddScriptToExecuteOnDocumentCreated(widen(kBridgeRelayScriptWebView2).c_str(), nullptr);
  resizeView();
  std::wstring start = std::wstring(kOrigin) + widen(startPath_);
  view_->Navigate(start.c_str());
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return S_OK;
}

// Connects the asset server, the command bridge and the navigation rules.
void Win32Platform::subscribe() {
  EventRegistrationToken token{};
  std::wstring filter = std::wstring(kOrigin) + L"/*";
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  auto* resources = makeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        onWebResource(args);
        return S_OK;
      });
  view_->add_WebResourceRequested(resources, &token);
  resources->Release();

  auto* messages = makeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        onWebMessage(args);
        return S_OK;
      });
  view_->add_WebMessageReceived(messages, &token);
  messages->Release();

  // The main frame and every subframe pass the same rule.
  auto* navigation = makeHandler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        onNavigation(args);
        return S_OK;
      });
  view_->add_NavigationStarting(navigation, &token);
  view_->add_FrameNavigationStarting(navigation, &token);
  navigation->Release();

  // The window never opens a second window; a followed link may go to its default handler.
  auto* windows = makeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        BOOL byUser = FALSE;
        args->get_IsUserInitiated(&byUser);
        if (SUCCEEDED(args->get_Uri(&uri))) (void)follow(sharedAddress(takeString(uri)), byUser, true);
        return S_OK;
      });
  view_->add_NewWindowRequested(windows, &token);
  windows->Release();

  auto* failures = makeHandler<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        onProcessFailed(args);
        return S_OK;
      });
  view_->add_ProcessFailed(failures, &token);
  failures->Release();
}

// A page whose renderer died is loaded again, and takes the running side programs over; without
// its browser process the web view is dead, so the program says so and ends.
void Win32Platform::onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
      kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    if (view_) view_->Reload();
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    Platform::reportFailure("The web view's browser process ended unexpectedly: Vandrel closes and ends its tunnels.");
    exitStatus_ = 1;
    if (window_) DestroyWindow(window_);
  }
  // The runtime brings its other processes back by itself.
}

// Closes the web view while its window still exists, and lets go of the runtime's objects.
void Win32Platform::closeView() {
  if (controller_) controller_->Close();
  for (IUnknown** object : {reinterpret_cast<IUnknown**>(&view_), reinterpret_cast<IUnknown**>(&controller_),
                            reinterpret_cast<IUnknown**>(&environment_)})
    if (*object) std::exchange(*object, nullptr)->Release();
}

// Answers a request from the host's assets with status 200 and the asset's type. An address
// outside the origin or an unknown path gets 404 with no body.
void Win32Platform::onWebResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ICoreWebView2WebResourceRequest* request = nullptr;
  if (FAILED(args->get_Request(&request))) return;
  LPWSTR uri = nullptr;
  // If this fails uri stays null, takeString makes it empty, embeddedPath finds no origin in it
  // and the request ends as a 404.
  request->get_Uri(&uri);
  request->Release();
  std::optional<std::string> path = embeddedPath(takeString(uri));
  std::optional<Asset> asset = path ? host_->asset(*path) : std::nullopt;
  IStream* body = nullptr;
  int status = 404;
  std::wstring headers = L"Content-Type: text/plain";
  if (asset) {
    // The stream copies the bytes, so it does not depend on how long asset lives.
    body = SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()), static_cast<UINT>(asset->bytes.size()));
    status = 200;
    headers = L"Content-Type: " + widen(asset->contentType);
  }
  ICoreWebView2WebResourceResponse* response = nullptr;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body, status, status == 200 ? L"OK" : L"Not Found",
                                                        headers.c_str(), &response))) {
    args->put_Response(response);
    response->Release();
  }
  // The response holds its own reference to the stream. The pointer is null for a 404.
  if (body) body->Release();
}

// Turns a page's message {"id": 7, "cmd": "name", "args": {...}} into a Command for the host. The
// checks run in order: until a numeric id is known a bad message is dropped silently, since no
// reply could be matched to it; after that an error is sent back.
void Win32Platform::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the top-level embedded document may call; anything else gets no answer at all.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  std::optional<std::string> path = embeddedPath(takeString(source));
  if (!path) return;
  LPWSTR text = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&text))) return;
  json::error_code ec;
  // Parsing with an error code keeps malformed text from throwing out of a COM callback.
  json::value message = json::parse(narrow(takeString(text)), ec);
  if (ec || !message.is_object()) return;
  const json::object& fields = message.as_object();
  const json::value* id = fields.if_contains("id");
  if (!id || !id->is_number()) return;
  // The number may be stored as an integer or a double; both convert. Whole numbers are exact up
  // to 2^53, the same limit as in JavaScript.
  double callId = id->to_number<double>();
  const json::value* name = fields.if_contains("cmd");
  if (!name || !name->is_string()) return reply(callId, Error("a command needs a name"));
  Command command;
  command.name = name->as_string();
  command.window = label_;
  // Built from the address that WebView2 reports for the sender, not from a field of the message,
  // so the page cannot choose it.
  command.origin = std::string(kAppOrigin) + *path;
  // Missing arguments, or arguments that are not an object, leave command.args as it was
  // constructed.
  if (const json::value* a = fields.if_contains("args"); a && a->is_object()) command.args = a->as_object();
  // The id is captured by value, so the host may answer after this method and its parsed message
  // are gone.
  host_->command(command, [this, callId](Result<json::value> result) { reply(callId, std::move(result)); });
}

void Win32Platform::reply(double id, Result<json::value> result) {
  if (!view_) return;
  // Events that happened before the answer reach the page before it.
  flushEvents();
  json::object answer{{"reply", id}};
  if (result)
    answer["value"] = std::move(result.value());
  else
    answer["error"] = result.error().text();
  view_->PostWebMessageAsJson(widen(json::serialize(answer)).c_str());
}

// Only the embedded pages load, in the window and in its frames (the shared rule decides).
void Win32Platform::onNavigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return;
  BOOL byUser = FALSE;
  args->get_IsUserInitiated(&byUser);
  // The cancel has to be set before the handler returns. Passing false for external tells the rule
  // that this is a load in the view and not a request for a new window.
  if (!follow(sharedAddress(takeString(uri)), byUser, false)) args->put_Cancel(TRUE);
}

// Applies the shared navigation rule: true when the address may load in the view.
bool Win32Platform::follow(const std::string& address, bool linkClicked, bool external) {
  switch (decideNavigation(address, linkClicked, external)) {
    case Navigation::Load:
      return true;
    case Navigation::OpenExternally:
      (void)openDefault(address);
      // False keeps the address out of the view; it has already gone to its default handler.
      return false;
    case Navigation::Refuse:
      return false;
  }
  // Reached only for a value outside the three cases, which is refused.
  return false;
}

// Adds one [name, payload] pair to the waiting text. Two events give ["a",1],["b",2], which
// flushEvents only has to wrap in an array.
void Win32Platform::emit(std::string_view event, const json::value& payload) {
  json::array entry{json::string(event), payload};
  if (!pendingEvents_.empty()) pendingEvents_ += ',';
  pendingEvents_ += json::serialize(entry);
  // Lines arrive one by one; hand them to the page in batches, at most 16 ms late.
  if (!flushScheduled_ && window_) flushScheduled_ = SetTimer(window_, kFlushTimer, 16, nullptr) != 0;
}

void Win32Platform::flushEvents() {
  // A window timer repeats until it is killed, so this makes it fire once for each batch.
  KillTimer(window_, kFlushTimer);
  flushScheduled_ = false;
  // Without a view the text is kept and leaves with a later batch, after another emit has armed
  // the timer.
  if (pendingEvents_.empty() || !view_) return;
  std::string message = "{\"events\":[" + pendingEvents_ + "]}";
  // message already holds its copy; clearing here lets the next emit start without a leading
  // comma.
  pendingEvents_.clear();
  view_->PostWebMessageAsJson(widen(message).c_str());
}

// Takes the monitor's new scale: the suggested rectangle keeps the window's logical size, and the
// web view follows the monitor's scale itself.
void Win32Platform::onDpiChanged(UINT dpi, const RECT& suggested) {
  dpi_ = dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  resizeView();
}

void Win32Platform::resizeView() {
  // Creating the window can already send WM_SIZE, long before there is a controller to resize.
  if (!controller_) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

LRESULT CALLBACK Win32Platform::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Platform*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case kRunTask:
      self->queue_->drain();
      return 0;
    case WM_TIMER:
      if (wparam == kFlushTimer) self->flushEvents();
      return 0;
    case WM_SIZE:
      self->resizeView();
      return 0;
    case WM_MOVE:
      // Drop-downs and other pop-ups of the page open where the window is now.
      if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED:
      self->onDpiChanged(LOWORD(wparam), *reinterpret_cast<RECT*>(lparam));
      return 0;
    case WM_DESTROY:
      self->closeView();
      self->queue_->close();
      self->window_ = nullptr;
      PostQuitMessage(self->exitStatus_);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

Result<void> Win32Platform::openDefault(const std::string& address) { return openWithDefaultHandler(window_, address); }

Result<void> Win32Platform::revealFile(const std::string& path) { return showInFolder(path); }

json::object Win32Platform::windowState() const {
  RECT client{}, outer{};
  GetClientRect(window_, &client);
  GetWindowRect(window_, &outer);
  double scale = static_cast<double>(dpi_) / USER_DEFAULT_SCREEN_DPI;
  int length = GetWindowTextLengthW(window_);
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  title.resize(static_cast<std::size_t>(GetWindowTextW(window_, title.data(), length + 1)));
  LONG style = GetWindowLongW(window_, GWL_STYLE);
  return json::object{{"label", label_},
                      {"title", narrow(title)},
                      {"innerWidth", static_cast<int>((client.right - client.left) / scale)},
                      {"innerHeight", static_cast<int>((client.bottom - client.top) / scale)},
                      {"x", static_cast<int>(outer.left)},
                      {"y", static_cast<int>(outer.top)},
                      {"scaleFactor", scale},
                      {"maximized", IsZoomed(window_) != 0},
                      {"focused", GetForegroundWindow() == window_},
                      {"visible", IsWindowVisible(window_) != 0},
                      {"decorated", (style & WS_CAPTION) == WS_CAPTION},
                      {"resizable", (style & WS_THICKFRAME) != 0}};
}

}  // namespace

Result<std::unique_ptr<Platform>> Platform::create(const PlatformOptions& options) {
  // Each monitor's own scale, told through WM_DPICHANGED, before any window exists.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Error("cannot start COM: " + hresultText(hr));
  // Only the copy beside the program is loaded, never one found on the search path.
  std::wstring loaderPath = programFolder() + L"\\WebView2Loader.dll";
  HMODULE loader = LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) return Error("cannot load " + narrow(loaderPath) + ": " + errorText(GetLastError()));
  auto version = reinterpret_cast<AvailableVersion>(
      reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  LPWSTR found = nullptr;
  hr = version ? version(nullptr, &found) : E_NOINTERFACE;
  bool present = SUCCEEDED(hr) && found && *found;
  CoTaskMemFree(found);
  if (!present) return Error("the WebView2 runtime is not installed: " + hresultText(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  return std::unique_ptr<Platform>(std::make_unique<Win32Platform>(options, loader));
}

void Platform::reportFailure(std::string_view text) {
  // A program of the graphical subsystem has a standard error only when its starter gave it one
  // (a console or a pipe); otherwise the user would see nothing, so a message box says it.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = std::string(text) + "\n";
  DWORD written = 0;
  // A handle may exist and still not be writable, so only a successful write counts; any other
  // outcome falls through to the message box.
  if (err && err != INVALID_HANDLE_VALUE && WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
    return;
  MessageBoxW(nullptr, widen(text).c_str(), widen(kProductName).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace vandrel::desktop
