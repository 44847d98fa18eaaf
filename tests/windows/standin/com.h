// Reference counting, QueryInterface and event lists for the stand-in's COM objects.
#pragma once

#include <windows.h>
#include <eventtoken.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <vector>

#include "channel.h"

namespace standin {

// A COM object over a generated stub: answers IUnknown and the interfaces it is built with, and
// tells the test when the object it names is released for the last time.
template <class Stub>
class Com : public Stub {
 public:
  Com(const char* name, std::initializer_list<const IID*> iids) : name_(name), iids_(iids) {}
  virtual ~Com() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Stub*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) {
      if (name_) send({{"ev", "released"}, {"what", name_}});
      delete this;
    }
    return left;
  }

 private:
  const char* name_;
  std::vector<const IID*> iids_;
  std::atomic<ULONG> references_{1};
};

// The handlers registered for one event, with the tokens that remove them.
template <class Handler>
class Handlers {
 public:
  ~Handlers() {
    for (auto& [token, handler] : list_) handler->Release();
  }
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    token->value = ++next_;
    list_[token->value] = handler;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    auto it = list_.find(token.value);
    if (it != list_.end()) {
      it->second->Release();
      list_.erase(it);
    }
    return S_OK;
  }
  bool empty() const { return list_.empty(); }
  // Calls every handler registered now, in the order they were added.
  template <class... Args>
  void fire(Args... args) {
    std::vector<Handler*> now;
    for (auto& [token, handler] : list_) {
      handler->AddRef();
      now.push_back(handler);
    }
    for (Handler* handler : now) {
      handler->Invoke(args...);
      handler->Release();
    }
  }

 private:
  std::map<INT64, Handler*> list_;
  INT64 next_ = 0;
};

}  // namespace standin
