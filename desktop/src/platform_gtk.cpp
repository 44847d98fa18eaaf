// The platform on Linux: GTK 3 window, WebKitGTK 4.1 web view, a custom scheme for the assets,
// a script message handler with replies for commands, and JavaScript calls for events.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "desktop/src/app.h"
#include "desktop/src/bridge_script.h"
#include "desktop/src/runner_gtk.h"
#include "desktop/src/web_extension_message.h"

namespace json = boost::json;

namespace vandrel::desktop {

namespace {

constexpr const char* kScheme = "vandrel";
constexpr const char* kHandlerName = "vandrel";

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(PlatformOptions options) : options_(std::move(options)) {}

  Result<void> createWindow(const WindowConfig& config, Host& host) override;
  int run() override;
  void emit(std::string_view event, const json::value& payload) override;
  std::string executableDir() const override;
  std::string_view executableSuffix() const override { return ""; }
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
  void toggleMaximize() override;

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static gboolean flushEvents(gpointer self);
  static gboolean onQuiet(gpointer self);
  void noteOutput();
  void collectGarbage();

  PlatformOptions options_;
  Host* host_ = nullptr;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkRunner runner_;
  std::string pendingEvents_;  // JSON array elements, comma separated
  guint flushSource_ = 0;
  guint quietSource_ = 0;
  gint64 lastCollection_ = 0;  // monotonic µs
};

// The page's script engine is asked for a full collection once output has stopped for this long,
// and at most this often while output keeps coming (see web_extension_gtk.cpp).
constexpr guint kQuietMs = 3000;
constexpr gint64 kBusyCollectionEveryUs = 30 * G_USEC_PER_SEC;

// A web context for one page served from memory: no page cache, and a web process that frees
// its caches and collects its garbage as soon as it holds more than this page needs.
WebKitWebContext* newWebContext(const std::string& extensionsDir) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // The process is ended only far above what the page uses; the thresholds are 150 and 200 MB.
  webkit_memory_pressure_settings_set_memory_limit(memory, 1000);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.15);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.2);
  webkit_memory_pressure_settings_set_poll_interval(memory, 2.0);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  if (context == nullptr) return nullptr;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Without the extension the window works the same; the page's memory is then given back only
  // when the engine collects of its own accord.
  if (std::filesystem::is_directory(extensionsDir))
    webkit_web_context_set_web_extensions_directory(context, extensionsDir.c_str());
  return context;
}

Result<void> GtkPlatform::createWindow(const WindowConfig& config, Host& host) {
  host_ = &host;
  label_ = config.label;
  WebKitWebContext* context = newWebContext(executableDir() + "/web-extensions");
  if (context == nullptr) return Error("the web view runtime could not be started");
  lastCollection_ = g_get_monotonic_time();
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler lives in a script world of its own, so only the relay script can post to it.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld))
    return Error("the command bridge could not be registered");
  g_signal_connect(content, "script-message-with-reply-received::vandrel", G_CALLBACK(onScriptMessage), this);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  for (WebKitUserScript* script : {relay, bridge}) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  // The page is text and a few small pictures, painted as fast without compositing layers. With
  // them (the engine's on-demand policy composites this page all the time) the web process held
  // about 95 MiB more at idle and 3 to 4 times the CPU while output streamed, under software GL
  // as in virtual machines, remote desktops and Xvfb. The one loss: the settings dialog's
  // backdrop is dimmed but not blurred.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkPlatform*>(self)->view_ = nullptr;
                   }), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorated);
  if (config.iconRgba != nullptr) {
    GBytes* pixels = g_bytes_new_static(config.iconRgba, static_cast<gsize>(config.iconSize) * config.iconSize * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, config.iconSize,
                                                config.iconSize, config.iconSize * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string start = std::string(kScheme) + "://localhost" + config.startPath;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

int GtkPlatform::run() {
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGHUP, quit, nullptr);
  gtk_main();
  killAll();
  return 0;
}

void GtkPlatform::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset = platform->host_->asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)),
                                   asset->contentType.c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean GtkPlatform::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  Command command;
  command.window = platform->label_;
  const char* uri = webkit_web_view_get_uri(platform->view_);
  command.origin = uri ? uri : "";
  char* text = jsc_value_to_json(value, 0);
  json::error_code ec;
  json::value message = json::parse(text ? text : "null", ec);
  g_free(text);
  if (ec || !message.is_object() || !message.as_object().contains("cmd") ||
      !message.as_object().at("cmd").is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a command needs a name");
    return TRUE;
  }
  command.name = message.as_object().at("cmd").as_string();
  if (const json::value* args = message.as_object().if_contains("args"); args && args->is_object())
    command.args = args->as_object();

  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  platform->host_->command(command, [reply, context](Result<json::value> result) {
    if (result) {
      std::string out = json::serialize(result.value());
      JSCValue* answer = jsc_value_new_from_json(context, out.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().text().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// Every frame's navigation passes the shared rule: embedded pages load, links the user followed
// (in a new window, with ctrl or shift, or out of the embedded pages) go to the default handler.
gboolean GtkPlatform::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri ? uri : "";
  bool linkClicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool external = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  (linkClicked && (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
  switch (decideNavigation(address, linkClicked, external)) {
    case Navigation::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::OpenExternally:
      (void)static_cast<GtkPlatform*>(self)->openDefault(std::string(address));
      break;
    case Navigation::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkPlatform::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, platform->options_.appName.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                     return static_cast<GtkPlatform*>(p)->view_;
                   }),
                   platform);
}

void GtkPlatform::emit(std::string_view event, const json::value& payload) {
  json::array entry{json::string(event), payload};
  if (!pendingEvents_.empty()) pendingEvents_ += ',';
  pendingEvents_ += json::serialize(entry);
  // Lines arrive one by one; hand them to the page in batches, at most 50 ms late (the page
  // shows them at most every 100 ms, so smaller batches would only add calls).
  if (flushSource_ == 0) flushSource_ = g_timeout_add(50, flushEvents, this);
}

gboolean GtkPlatform::flushEvents(gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  platform->flushSource_ = 0;
  if (platform->pendingEvents_.empty() || platform->view_ == nullptr) return G_SOURCE_REMOVE;
  // The batch travels as the argument of one fixed function, compiled once: a script with the
  // batch written into it is compiled anew for every batch, and the web process held some 70 MiB
  // more after three minutes of 1000 lines a second.
  static constexpr char kBody[] = "if (window.__vandrelEmit) window.__vandrelEmit(JSON.parse(batch));";
  std::string batch = "[" + platform->pendingEvents_ + "]";
  platform->pendingEvents_.clear();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // Lines reach this point as UTF-8 already; a text that is not would be refused as an argument.
  gchar* text = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_take_string(text));
  // Held here and let go after the call, however the call treats a floating reference: handed
  // over floating, the window process grew by about the output's size (0.15 MiB/s).
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(platform->view_, kBody, -1, arguments, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(arguments);
  platform->noteOutput();
  return G_SOURCE_REMOVE;
}

// After each batch: a collection now if output has kept coming since the last one long enough,
// otherwise one when the output has stopped for kQuietMs.
void GtkPlatform::noteOutput() {
  if (g_get_monotonic_time() - lastCollection_ >= kBusyCollectionEveryUs) collectGarbage();
  if (quietSource_ != 0) g_source_remove(quietSource_);
  quietSource_ = g_timeout_add(kQuietMs, onQuiet, this);
}

gboolean GtkPlatform::onQuiet(gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  platform->quietSource_ = 0;
  platform->collectGarbage();
  return G_SOURCE_REMOVE;
}

// Asks the web process's extension for a full collection of the page's script objects.
void GtkPlatform::collectGarbage() {
  lastCollection_ = g_get_monotonic_time();
  if (view_ == nullptr) return;
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kCollectGarbageMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

std::string GtkPlatform::executableDir() const {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().string();
}

Result<void> GtkPlatform::openDefault(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    Error e(error->message);
    g_error_free(error);
    return e;
  }
  return {};
}

Result<void> GtkPlatform::revealFile(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* folder = g_file_get_parent(file);
  char* uri = g_file_get_uri(folder ? folder : file);
  auto result = openDefault(uri);
  g_free(uri);
  if (folder) g_object_unref(folder);
  g_object_unref(file);
  return result;
}

json::object GtkPlatform::windowState() const {
  GtkWindow* window = GTK_WINDOW(window_);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  return json::object{{"label", label_},
                      {"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
                      {"innerWidth", width},
                      {"innerHeight", height},
                      {"x", x},
                      {"y", y},
                      {"scaleFactor", gtk_widget_get_scale_factor(window_)},
                      {"maximized", static_cast<bool>(gtk_window_is_maximized(window))},
                      {"focused", static_cast<bool>(gtk_window_is_active(window))},
                      {"visible", static_cast<bool>(gtk_widget_get_visible(window_))},
                      {"decorated", static_cast<bool>(gtk_window_get_decorated(window))},
                      {"resizable", static_cast<bool>(gtk_window_get_resizable(window))}};
}

void GtkPlatform::toggleMaximize() {
  GtkWindow* window = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
}

}  // namespace

Result<std::unique_ptr<Platform>> Platform::create(const PlatformOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open a display (is DISPLAY set?)");
  return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>(options));
}

void Platform::reportFailure(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vandrel::desktop
