// The page side of the bridge, added to the page before its own scripts run. It offers
// window.__VANDREL__.invoke(command, args) -> Promise and listen/unlisten for native events,
// which arrive in batches through window.__vandrelEmit.
#pragma once

namespace vandrel::desktop {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__VANDREL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vandrel;
  const listeners = new Map();
  let nextId = 1;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  function invoke(command, args) {
    if (!handler) return Promise.reject(new Error("the native bridge is not available"));
    const message = { cmd: String(command), args: args === undefined ? {} : args };
    return handler.postMessage(message).catch((e) => { throw asError(e); });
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
