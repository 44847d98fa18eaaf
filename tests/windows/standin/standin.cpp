// A stand-in WebView2Loader.dll for the window program's tests; never shipped. It exports the two
// functions the program takes from the loader and implements the few methods of the runtime's
// interfaces that the program calls (the rest answer E_NOTIMPL, from stubs.h). It has no browser:
// a test plays the page through the line in channel.h, asking for resources, sending bridge
// messages, navigations, new windows and process failures, and reading back every call the host
// made, in order. Host callbacks run on the host's UI thread, as with the runtime.
#include <shlwapi.h>

#include <map>
#include <string>
#include <vector>

#include "args.h"

namespace json = boost::json;

namespace standin {

namespace {

// Tells the test about one call the host made.
void logCall(const char* name, json::object details = {}) {
  // details is a private copy, so the two keys can be added here. They replace entries of the same
  // name, so callers must not use "ev" or "name" for their own data.
  details["ev"] = "call";
  details["name"] = name;
  send(details);
}

// The settings the window program may change, each with the runtime's default.
class Settings final : public Com<StubICoreWebView2Settings3> {
 public:
  Settings() : Com(nullptr, {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3}) {}

// The stringized name is the key into values_, so each setting listed below needs an entry of
// exactly that spelling in the table.
#define STANDIN_SETTING(Name)                                                                 \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return *value = get(#Name), S_OK; } \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return set(#Name, value), S_OK; }
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
  STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef STANDIN_SETTING

  json::object all() const {
    json::object out;
    for (auto& [name, value] : values_) out[name] = value;
    return out;
  }

 private:
  // at() throws for a name without an entry, which is why the table must cover every getter made
  // by the macro.
  bool get(const char* name) const { return values_.at(name); }
  // Any nonzero BOOL is stored and reported as true. Turning scripts off, for example, logs
  // "put_IsScriptEnabled" with value false.
  void set(const char* name, BOOL value) {
    values_[name] = value != FALSE;
    logCall((std::string("put_") + name).c_str(), {{"value", value != FALSE}});
  }
  std::map<std::string, bool> values_{
      {"IsScriptEnabled", true},       {"IsWebMessageEnabled", true},   {"AreDefaultScriptDialogsEnabled", true},
      {"IsStatusBarEnabled", true},    {"AreDevToolsEnabled", true},    {"AreDefaultContextMenusEnabled", true},
      {"AreHostObjectsAllowed", true}, {"IsZoomControlEnabled", true},  {"IsBuiltInErrorPageEnabled", true},
      {"AreBrowserAcceleratorKeysEnabled", true}};
};

// True when uri matches a filter with '*' wildcards.
bool matches(const wchar_t* filter, const wchar_t* uri) {
  // PathMatchSpecW takes the text first and the pattern second, the reverse of this function's
  // parameters. It also treats '?' in a filter as a wildcard for one character.
  return PathMatchSpecW(uri, filter) != FALSE;
}

// Response bodies may hold bytes that are not valid UTF-8, so they travel in the JSON line as
// base64.
std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign into the bits of its neighbours.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += digits[(n >> shift) & 63];
  }
  // One or two bytes are left over. "M" is 0x4D, so n is 0x4D0000 and its top sextets are 19 and
  // 16, giving "TQ=="; "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string readAll(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  // Whoever filled the stream may have left its position at the end, so reading starts from a
  // rewind.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buf[65536];
  // A short read may still report success, so the loop ends on zero bytes as well as on a failure.
  for (ULONG n = 0; SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0;) out.append(buf, n);
  return out;
}

class Controller;

// The web view: what the host registered, and the page's current address.
class View final : public Com<StubICoreWebView2> {
 public:
  // controller_ is a plain pointer without a reference. The controller owns the view, and a
  // counted pointer back would form a cycle that keeps both alive.
  explicit View(Controller* controller)
      : Com("view", {&IID_ICoreWebView2}), controller_(controller) {}
  ~View() override { settings_->Release(); }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
    if (gone()) return kGone;
    settings_->AddRef();
    return *value = settings_, S_OK;
  }
  // Answers even when the view is gone. The address is empty until a top-level navigation has gone
  // through.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return *value = taskString(source_), S_OK; }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    // The script is recorded for the "state" command and never run.
    if (gone()) return kGone;
    scripts_.push_back(utf8(script));
    logCall("AddScriptToExecuteOnDocumentCreated", {{"script", scripts_.back()}});
    if (done) {
      // Keeps the handler alive until the posted task has called it; the task releases it
      // afterwards.
      done->AddRef();
      // The id is the count after the push, so the first script gets "1".
      std::wstring id = std::to_wstring(scripts_.size());
      // Posted rather than called directly, so the host sees the completion after this method has
      // returned.
      post([done, id] {
        done->Invoke(S_OK, id.c_str());
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (gone()) return kGone;
    logCall("Navigate", {{"uri", utf8(uri)}});
    // The caller's buffer may be gone by the time the task runs, so the task gets a copy.
    std::wstring target = uri;
    // Holds the view until the task has finished, even if the host drops its last reference in the
    // meantime.
    AddRef();
    post([this, target] {
      navigate(target, false, false);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (gone()) return kGone;
    logCall("Reload", {{"uri", utf8(source_.c_str())}});
    AddRef();
    // source_ is read when the task runs, so a navigation queued earlier can change what is
    // reloaded, while the log above shows the address at the time of the call. Like Navigate, this
    // passes through the NavigationStarting handlers, which may cancel it.
    post([this] {
      navigate(source_, false, false);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (gone()) return kGone;
    filters_.push_back(uri);
    // The context is reported to the test but plays no part in matching; request looks at the
    // address alone.
    logCall("AddWebResourceRequestedFilter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    if (gone()) return kGone;
    // Sent as its own event, "post", rather than as a logged call, so the test can pick out
    // messages meant for the page.
    send({{"ev", "post"}, {"json", utf8(text)}});
    return S_OK;
  }

// Makes the add and remove pair for one event; STANDIN_EVENT(ProcessFailed, failures_) yields
// add_ProcessFailed and remove_ProcessFailed. Neither checks gone(), so a host can still take its
// handlers off after Close.
#define STANDIN_EVENT(Name, list)                                                                            \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler, EventRegistrationToken* token) \
      override {                                                                                            \
    logCall("add_" #Name);                                                                                  \
    return list.add(handler, token);                                                                        \
  }                                                                                                         \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                          \
    logCall("remove_" #Name);                                                                               \
    return list.remove(token);                                                                              \
  }
  STANDIN_EVENT(WebResourceRequested, resources_)
  STANDIN_EVENT(WebMessageReceived, messages_)
  STANDIN_EVENT(NavigationStarting, navigations_)
  STANDIN_EVENT(NewWindowRequested, newWindows_)
  STANDIN_EVENT(ProcessFailed, failures_)
#undef STANDIN_EVENT
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                        EventRegistrationToken* token) override {
    // Written out by hand because this event shares the handler type of NavigationStarting, which
    // the macro cannot derive from the event's name.
    logCall("add_FrameNavigationStarting");
    return frameNavigations_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override {
    logCall("remove_FrameNavigationStarting");
    return frameNavigations_.remove(token);
  }

  // Test commands, on the UI thread.
  json::object request(const std::wstring& uri) {
    // The handlers run only if at least one filter matches. Otherwise the test gets filtered =
    // false and the host never hears of the request.
    bool filtered = false;
    for (const auto& filter : filters_) filtered = filtered || matches(filter.c_str(), uri.c_str());
    if (!filtered) return {{"filtered", false}};
    auto* args = new ResourceArgs(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    // The handlers run inside this call and the response is read straight after it, so a handler
    // has to put its response before it returns.
    resources_.fire(this, args);
    json::object out{{"filtered", true}};
    // The cast gives null when no response was put; the answer then has filtered = true and no
    // status. The response is borrowed from args, so all reading must come before the Release
    // below.
    if (auto* response = dynamic_cast<Response*>(args->response)) {
      out["status"] = response->status;
      out["reason"] = utf8(response->reason.c_str());
      out["headers"] = utf8(response->headers.c_str());
      out["body"] = base64(readAll(response->content));
    }
    args->Release();
    return out;
  }
  void message(const std::wstring& source, const std::wstring& text) {
    auto* args = new MessageArgs(source, text);
    messages_.fire(this, args);
    args->Release();
  }
  // Used by the host's Navigate and Reload as well as by the test's command. The "navigation"
  // event goes out whether or not a handler cancelled, after source_ has its final value.
  bool navigate(const std::wstring& uri, bool byUser, bool frame) {
    // Frames and the top level share one counter, so ids start at 1 and do not repeat within a
    // view.
    auto* args = new NavigationArgs(uri, byUser, ++navigationId_);
    (frame ? frameNavigations_ : navigations_).fire(this, args);
    // Read before Release, which may delete args.
    bool cancelled = args->cancel != FALSE;
    args->Release();
    // A frame's navigation leaves the page's own address alone, and so does a cancelled one.
    if (!frame && !cancelled) source_ = uri;
    send({{"ev", "navigation"}, {"uri", utf8(uri.c_str())}, {"frame", frame}, {"cancelled", cancelled}});
    return cancelled;
  }
  bool newWindow(const std::wstring& uri, bool byUser) {
    auto* args = new NewWindowArgs(uri, byUser);
    newWindows_.fire(this, args);
    bool handled = args->handled != FALSE;
    args->Release();
    return handled;
  }
  void processFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    // Set before the handlers run, so calls the host makes on this view from inside its handler
    // already fail with kGone. Other kinds of failure leave the view usable.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) browserGone = true;
    auto* args = new ProcessFailedArgs(kind);
    failures_.fire(this, args);
    args->Release();
  }
  json::object state() const {
    json::array scripts;
    for (const auto& s : scripts_) scripts.emplace_back(s);
    return {{"settings", settings_->all()}, {"scripts", scripts}, {"source", utf8(source_.c_str())}};
  }

  // The controller is gone; a view the host still holds is dead.
  void detach() { controller_ = nullptr; }

  bool browserGone = false;

 private:
  static constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Defined after Controller, because it needs that class to be complete.
  bool gone() const;

  Controller* controller_;
  Settings* settings_ = new Settings;
  std::vector<std::string> scripts_;
  std::vector<std::wstring> filters_;
  std::wstring source_;
  UINT64 navigationId_ = 0;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigations_, frameNavigations_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindows_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failures_;
};

// The controller: bounds, scale, visibility and the view it holds.
class Controller final : public Com<StubICoreWebView2Controller3> {
 public:
  explicit Controller(HWND parent)
      : Com("controller", {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, &IID_ICoreWebView2Controller3}),
        parent_(parent), view_(new View(this)) {
    // GetDpiForWindow returns 0 for an invalid window, which is treated as 96, a scale of 1.0. At
    // 144 DPI the scale starts at 1.5.
    UINT dpi = GetDpiForWindow(parent);
    scale_ = (dpi ? dpi : 96) / 96.0;
  }
  ~Controller() override;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
    // A closed controller hands out null together with the error, so the caller's pointer is never
    // left unset.
    if (closed) return *value = nullptr, kClosed;
    view_->AddRef();
    return *value = view_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override { return *value = visible_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    if (closed) return kClosed;
    logCall("put_IsVisible", {{"value", value != FALSE}});
    return visible_ = value, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override { return *value = bounds_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    if (closed) return kClosed;
    bounds_ = value;
    logCall("put_Bounds", {{"rect", rect(value)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (closed) return kClosed;
    logCall("MoveFocus", {{"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override { return *value = parent_, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (closed) return kClosed;
    ++positionNotices_;
    logCall("NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // The runtime's controller must be closed while its parent window still exists.
    logCall("Close", {{"parentAlive", IsWindow(parent_) != FALSE}, {"again", closed}});
    // Closing releases nothing: the view lives on until the controller is destroyed, but its calls
    // now fail because gone() reads this flag.
    closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* value) override { return *value = scale_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double value) override {
    if (closed) return kClosed;
    logCall("put_RasterizationScale", {{"value", value}});
    return scale_ = value, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) override { return *value = detect_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override {
    // Logged and accepted even after Close, unlike the setters that return kClosed.
    logCall("put_ShouldDetectMonitorScaleChanges", {{"value", value != FALSE}});
    return detect_ = value, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* value) override { return *value = mode_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE value) override {
    logCall("put_BoundsMode", {{"value", static_cast<int>(value)}});
    return mode_ = value, S_OK;
  }

  // Borrowed, with no reference added; it is valid as long as the caller holds the controller.
  View* view() const { return view_; }
  bool detectsScale() const { return detect_ != FALSE; }
  // Plays the runtime's own adjustment, so it logs no call: 120 DPI gives a scale of 1.25.
  void followMonitor(UINT dpi) { scale_ = dpi / 96.0; }
  HWND parent() const { return parent_; }
  // What the page would see: its scale and its layout size in CSS pixels.
  json::object state() const {
    // In raw pixel mode the bounds are physical pixels, so 1200 pixels at scale 1.5 make a page
    // 800 wide. In the other mode the bounds already are the page's units and the factor is 1.
    double factor = mode_ == COREWEBVIEW2_BOUNDS_MODE_USE_RASTERIZATION_SCALE ? 1.0 : 1.0 / scale_;
    RECT window{}, client{};
    GetWindowRect(parent_, &window);
    GetClientRect(parent_, &client);
    return {{"bounds", rect(bounds_)},
            {"scale", scale_},
            {"pageWidth", (bounds_.right - bounds_.left) * factor},
            {"pageHeight", (bounds_.bottom - bounds_.top) * factor},
            {"visible", visible_ != FALSE},
            {"positionNotices", positionNotices_},
            {"parentWindow", rect(window)},
            {"parentClient", rect(client)},
            {"parentDpi", GetDpiForWindow(parent_)},
            {"dpiAwareness", static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()))},
            {"parentBackground", GetClassLongPtrW(parent_, GCLP_HBRBACKGROUND) != 0},
            {"closed", closed}};
  }
  static json::array rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

  bool closed = false;

 private:
  static constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  HWND parent_;
  View* view_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  double scale_ = 1.0;
  // While this is true, a "dpichanged" command updates scale_; once the host clears it, the scale
  // changes only through put_RasterizationScale.
  BOOL detect_ = TRUE;
  COREWEBVIEW2_BOUNDS_MODE mode_ = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
  int positionNotices_ = 0;
};

// A view is dead once its controller is destroyed or closed, or its browser process has exited.
// The null check has to come first.
bool View::gone() const { return !controller_ || controller_->closed || browserGone; }

Controller* current = nullptr;  // the last controller made, while it lives; the test talks to its view

Controller::~Controller() {
  // An older controller may die after a newer one was made, and must not clear the newer one's
  // entry.
  if (current == this) current = nullptr;
  // The host may still hold the view after the Release below, so the link back is cut first.
  view_->detach();
  view_->Release();
}

class Environment final : public Com<StubICoreWebView2Environment> {
 public:
  Environment() : Com("environment", {&IID_ICoreWebView2Environment}) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    logCall("CreateCoreWebView2Controller", {{"parentIsWindow", IsWindow(parent) != FALSE}});
    if (!done) return E_POINTER;
    // Held until the posted task has called the handler, since the host may release its own
    // pointer once this method returns.
    done->AddRef();
    post([parent, done] {
      auto* controller = new Controller(parent);
      // Set before Invoke, so the controller can already be found if the host pumps messages
      // inside its callback.
      current = controller;
      done->Invoke(S_OK, controller);
      done->Release();
      // Drops the creator's reference. If the host did not keep the controller, it is destroyed
      // here and current becomes null again.
      controller->Release();
    });
    return S_OK;
  }
  // The new object's first reference passes to the caller. Null reason or headers become empty
  // text, because a std::wstring must not be built from a null pointer.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
    return *value = taskString(L"0.0.0.0 stand-in"), S_OK;
  }
};

// Sends a message to the host's window as the system would, or moves it.
json::object windowCommand(Controller& controller, const json::object& command) {
  HWND parent = controller.parent();
  std::string_view what = command.at("msg").as_string();
  if (what == "dpichanged") {
    const json::array& r = command.at("rect").as_array();
    RECT suggested{static_cast<LONG>(r[0].to_number<int>()), static_cast<LONG>(r[1].to_number<int>()),
                   static_cast<LONG>(r[2].to_number<int>()), static_cast<LONG>(r[3].to_number<int>())};
    auto dpi = static_cast<WORD>(command.at("dpi").to_number<int>());
    // SendMessageW returns after the host has handled the message, so the rectangle may live on
    // this stack. It also means the check below sees any change the host made to scale detection
    // in its handler. Both halves of wparam carry the same DPI, for x and y.
    SendMessageW(parent, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    // The runtime follows its parent's monitor unless the host took the scale over.
    if (controller.detectsScale()) controller.followMonitor(dpi);
  } else if (what == "move") {
    // SWP_NOSIZE makes the two zero sizes ignored, so the window moves and keeps its size.
    SetWindowPos(parent, nullptr, command.at("x").to_number<int>(), command.at("y").to_number<int>(), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (what == "close") {
    // Posted, not sent, so this command is answered before the host begins to close its window.
    PostMessageW(parent, WM_CLOSE, 0, 0);
  } else {
    // The error goes back as the command's answer and nothing is sent to the window.
    return {{"error", "unknown window message"}};
  }
  return {};
}

std::wstring text(const json::object& command, const char* key) {
  // at() throws when the key is missing; onCommand turns that into an error answer.
  return wide(std::string(command.at(key).as_string()));
}

bool flag(const json::object& command, const char* key) {
  const json::value* v = command.if_contains(key);
  // A missing key or a value that is not a boolean counts as false, so the test can leave out
  // flags it does not need.
  return v && v->is_bool() && v->as_bool();
}

// Runs one command from the test on the UI thread and answers it with its id.
void onCommand(const json::object& command) {
  json::object answer;
  // The host may let go of the web view while a command runs (a failure that ends it).
  Controller* held = current;
  // Without this reference, a handler that drops the controller would destroy it, and perhaps its
  // view, while their methods are still running.
  if (held) held->AddRef();
  // A malformed command must not throw out through the window procedure that runs it, so
  // exceptions become an error answer.
  try {
    std::string_view op = command.at("op").as_string();
    if (!held) {
      // Every command gets this answer until a controller exists, and again after the last one
      // made is destroyed.
      answer = {{"error", "no web view yet"}};
    } else if (op == "request") {
      answer = held->view()->request(text(command, "uri"));
    } else if (op == "message") {
      held->view()->message(text(command, "source"), text(command, "json"));
    } else if (op == "navigate") {
      answer["cancelled"] = held->view()->navigate(text(command, "uri"), flag(command, "user"), flag(command, "frame"));
    } else if (op == "newwindow") {
      answer["handled"] = held->view()->newWindow(text(command, "uri"), flag(command, "user"));
    } else if (op == "processfailed") {
      held->view()->processFailed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.at("kind").to_number<int>()));
    } else if (op == "state") {
      answer = held->state();
      // Adds the view's settings, scripts and source beside the controller's values. The two
      // objects have no key in common, so nothing is overwritten.
      for (auto& [key, value] : held->view()->state()) answer[key] = value;
    } else if (op == "block") {
      // The UI thread busy for a while, as a slow page or a modal loop would keep it.
      Sleep(static_cast<DWORD>(command.at("ms").to_number<int>()));
    } else if (op == "window") {
      answer = windowCommand(*held, command);
    } else {
      answer = {{"error", "unknown command"}};
    }
  } catch (const std::exception& e) {
    answer = {{"error", e.what()}};
  }
  // May destroy the controller, so held is not used after this. Its "released" event then reaches
  // the test before "done".
  if (held) held->Release();
  answer["ev"] = "done";
  // The id is returned as it came, on errors too, so the test can match answers to commands. A
  // command without one is answered without one.
  if (const json::value* id = command.if_contains("id")) answer["id"] = *id;
  send(answer);
}

}  // namespace

}  // namespace standin

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  using namespace standin;
  // Must come first: logCall and post need the connection and the window it makes. A failure to
  // reach the test is returned to the host as a failed start.
  if (HRESULT hr = openChannel(onCommand); FAILED(hr)) return hr;
  // A null folder is reported as JSON null, which the test can tell apart from an empty path.
  logCall("CreateCoreWebView2EnvironmentWithOptions",
          {{"browserFolder", browserFolder ? json::value(utf8(browserFolder)) : json::value(nullptr)},
           {"userDataFolder", userDataFolder ? json::value(utf8(userDataFolder)) : json::value(nullptr)}});
  if (!done) return E_POINTER;
  done->AddRef();
  // The handler runs after this function has returned, once the host pumps messages. The
  // environment then belongs to whatever references the host took, since the creator's own is
  // released after Invoke.
  post([done] {
    auto* environment = new Environment;
    done->Invoke(S_OK, environment);
    done->Release();
    environment->Release();
  });
  return S_OK;
}

// Does not touch the channel, so it works before an environment exists and leaves no entry in the
// test's log. The caller frees the string with CoTaskMemFree.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                                    LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = standin::taskString(L"0.0.0.0 stand-in");
  return S_OK;
}
