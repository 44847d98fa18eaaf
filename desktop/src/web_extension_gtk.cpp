// The window's web-process extension (Linux): on the window program's word, the script engine of
// the page runs a full collection, so what the page let go of (cleared output, old batches) is
// given back instead of waiting for an allocation that never comes once output stops.
//
// The window program finds this module in the web-extensions folder beside it and sends the
// message kCollectGarbageMessage (see platform_gtk.cpp) when the page has been quiet for a while.
#include <dlfcn.h>
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "desktop/src/web_extension_message.h"

namespace {

// The engine's synchronous full collection. The public JSGarbageCollect only hints that garbage
// may exist and left the web process's memory where it was; this entry point is exported but not
// declared in the installed headers, so it is looked up and its absence is tolerated.
using FullCollection = void (*)(JSContextRef);

FullCollection fullCollection() {
  static FullCollection found =
      reinterpret_cast<FullCollection>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  return found;
}

// Runs a full collection on the script engine of the page's main frame.
void collectGarbage(WebKitWebPage* page) {
  FullCollection collect = fullCollection();
  if (collect == nullptr) return;
  // The frame accessors are deprecated in favour of script-world contexts, which do not give the
  // engine's context this call needs; they still work for the main frame.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) collect(context);
}

// Answers the window program's messages to a page; unknown messages are left to others.
gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kCollectGarbageMessage) != 0) return FALSE;
  collectGarbage(page);
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
