// WebView2's completion and event handlers as small COM objects around a function: reference
// counting, QueryInterface for IUnknown and the handler's own interface, and Invoke.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

namespace vandrel::desktop {

template <class Interface, class Function, class... Args>
class Handler final : public Interface {
 public:
  Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  const IID& iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

// The argument types of a handler interface's Invoke.
template <class Method>
struct InvokeArgs;
template <class Interface, class... Args>
struct InvokeArgs<HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> {
  template <class Function>
  using HandlerType = Handler<Interface, Function, Args...>;
};

// A new handler for Interface that calls function; the caller owns the one reference it has.
template <class Interface, class Function>
Interface* makeHandler(const IID& iid, Function function) {
  using Made = typename InvokeArgs<decltype(&Interface::Invoke)>::template HandlerType<Function>;
  return new Made(iid, std::move(function));
}

}  // namespace vandrel::desktop
