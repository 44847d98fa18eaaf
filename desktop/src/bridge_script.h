// The page side of the bridge, added to the page before its own scripts run. It offers
// window.__VANDREL__.invoke(command, args) -> Promise and listen/unlisten for native events,
// which arrive in batches through window.__vandrelEmit.
//
// Two transports carry it: WebKit's script message handler, whose postMessage returns the
// reply as a promise, and WebView2's chrome.webview messages, where a call carries an id and
// the host answers with {reply: id, value} or {reply: id, error}, and sends events as
// {events: [[name, payload], ...]}.
#pragma once

namespace vandrel::desktop {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__VANDREL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vandrel;
  const webview = !handler && window.chrome && window.chrome.webview;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  function post(message) {
    if (handler) return handler.postMessage(message);
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      webview.postMessage({ id, ...message });
    });
  }
  function invoke(command, args) {
    if (!handler && !webview) return Promise.reject(new Error("the native bridge is not available"));
    const message = { cmd: String(command), args: args === undefined ? {} : args };
    return post(message).catch((e) => { throw asError(e); });
  }
  function listen(event, fn) {
    const id = nextId++;
    listeners.set(id, { event, fn });
    return id;
  }
  function unlisten(id) { listeners.delete(id); }
  function emit(event, payload) {
    for (const l of Array.from(listeners.values())) {
      if (l.event !== event) continue;
      try { l.fn(payload); } catch (e) { console.error(e); }
    }
  }
  const emitBatch = (batch) => { for (const [event, payload] of batch) emit(event, payload); };
  Object.defineProperty(window, "__vandrelEmit", { value: emitBatch });
  if (webview) {
    webview.addEventListener("message", (e) => {
      const m = e.data;
      if (!m || typeof m !== "object") return;
      if (Array.isArray(m.events)) return emitBatch(m.events);
      const call = pending.get(m.reply);
      if (!call) return;
      pending.delete(m.reply);
      if ("error" in m) call.reject(new Error(String(m.error))); else call.resolve(m.value);
    });
  }
  Object.defineProperty(window, "__VANDREL__", {
    value: Object.freeze({ invoke, listen, unlisten, emit }),
  });
})();)JS";

}  // namespace vandrel::desktop
