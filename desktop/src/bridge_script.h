// The page side of the bridge, in two scripts added to the top frame only, before the page's own
// scripts run. The command handler exists only in a script world of its own, which no page script
// and no subframe can reach: there the relay script passes the top document's requests to it.
// The page script offers window.__VANDREL__.invoke(command, args) -> Promise and listen/unlisten
// for native events, which arrive in batches through window.__vandrelEmit; it reaches the relay
// through DOM events on the top document carrying JSON text.
#pragma once

namespace vandrel::desktop {

// The script world that holds the command handler and the relay.
inline constexpr const char* kBridgeWorld = "vandrel-bridge";

inline constexpr const char* kBridgeRelayScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vandrel;
  if (!handler) return;
  const answer = (reply) =>
    document.dispatchEvent(new CustomEvent("vandrel:reply", { detail: JSON.stringify(reply) }));
  document.addEventListener("vandrel:invoke", (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try { m = JSON.parse(e.detail); } catch { return; }
    e.preventDefault();
    handler.postMessage({ cmd: m.cmd, args: m.args }).then(
      (value) => answer({ id: m.id, value }),
      (err) => answer({ id: m.id, error: String((err && err.message) || err) }));
  });
})();)JS";

// WebView2 has no script worlds for the host's scripts: there the relay is a top-document script
// of the page's world that carries the requests as web messages ({id, cmd, args}); the host's
// answers ({reply: id, value} or {reply: id, error}) and event batches ({events: [...]}) come back
// the same way. The host itself takes messages from the top-level document only.
inline constexpr const char* kBridgeRelayScriptWebView2 = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window) return;
  const answer = (reply) =>
    document.dispatchEvent(new CustomEvent("vandrel:reply", { detail: JSON.stringify(reply) }));
  document.addEventListener("vandrel:invoke", (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try { m = JSON.parse(e.detail); } catch { return; }
    e.preventDefault();
    webview.postMessage({ id: m.id, cmd: m.cmd, args: m.args });
  });
  webview.addEventListener("message", (e) => {
    const m = e.data;
    if (!m || typeof m !== "object") return;
    if (Array.isArray(m.events)) return window.__vandrelEmit && window.__vandrelEmit(m.events);
    if (!("reply" in m)) return;
    answer("error" in m ? { id: m.reply, error: String(m.error) } : { id: m.reply, value: m.value });
  });
})();)JS";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__VANDREL__) return;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  document.addEventListener("vandrel:reply", (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch { return; }
    const call = pending.get(r.id);
    if (!call) return;
    pending.delete(r.id);
    if ("error" in r) call.reject(new Error(r.error)); else call.resolve(r.value);
  });
  function invoke(command, args) {
    const id = nextCall++;
    let text;
    try {
      text = JSON.stringify({ id, cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asError(e));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      // The relay takes a request by cancelling its event.
      const taken = !document.dispatchEvent(new CustomEvent("vandrel:invoke", { detail: text, cancelable: true }));
      if (!taken) {
        pending.delete(id);
        reject(new Error("the native bridge is not available"));
      }
    });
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
  Object.defineProperty(window, "__vandrelEmit", {
    value: (batch) => { for (const [event, payload] of batch) emit(event, payload); },
  });
  Object.defineProperty(window, "__VANDREL__", {
    value: Object.freeze({ invoke, listen, unlisten, emit }),
  });
})();)JS";

}  // namespace vandrel::desktop
