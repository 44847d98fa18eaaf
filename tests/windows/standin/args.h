// The event arguments, request and response the stand-in hands to the host.
#pragma once

#include <string>

#include "com.h"
#include "stubs.h"

namespace standin {

// Takes its own reference on the stream, so the creator can release its pointer as soon as the
// constructor returns. The fields are public because View::request reads them directly, past the
// COM getters. The name given to Com makes the last Release report "released" to the test, so a
// response the host leaks shows as an event that never arrives.
class Response final : public Com<StubICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : Com("response", {&IID_ICoreWebView2WebResourceResponse}), content(content), status(status),
        reason(std::move(reason)), headers(std::move(headers)) {
    if (content) content->AddRef();
  }
  ~Response() override {
    if (content) content->Release();
  }
  // The comma operator stores the value first and then yields S_OK as the result; the other
  // one-line getters and setters here work the same way.
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override { return *value = status, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* value) override { return *value = taskString(reason), S_OK; }
  // The caller receives its own reference and must release it. A response built without a stream
  // gives null and still S_OK.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** value) override {
    if (content) content->AddRef();
    return *value = content, S_OK;
  }

  IStream* content;
  int status;
  std::wstring reason, headers;
};

class Request final : public Com<StubICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : Com(nullptr, {&IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return *value = taskString(uri_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override { return *value = taskString(L"GET"), S_OK; }

 private:
  std::wstring uri_;
};

// Owns one Request for its whole life and holds the response that was put last, if there is one.
// The destructor gives up both references.
class ResourceArgs final : public Com<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Com(nullptr, {&IID_ICoreWebView2WebResourceRequestedEventArgs}), request_(new Request(std::move(uri))),
        context_(context) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
    request_->AddRef();
    return *value = request_, S_OK;
  }
  // Stays null with S_OK until a handler puts a response.
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** value) override {
    if (response) response->AddRef();
    return *value = response, S_OK;
  }
  // The new response is referenced before the old one is released. In the other order, putting the
  // same object again could drop its count to zero and delete it while it is being stored. Null
  // clears the response.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    if (value) value->AddRef();
    if (response) response->Release();
    response = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override {
    return *value = context_, S_OK;
  }

  // View::request reads this once the handlers have run; null means none of them answered.
  ICoreWebView2WebResourceResponse* response = nullptr;

 private:
  // Created with a count of one, and that one reference belongs to this object.
  Request* request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class MessageArgs final : public Com<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json)
      : Com(nullptr, {&IID_ICoreWebView2WebMessageReceivedEventArgs}), source_(std::move(source)),
        json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return *value = taskString(source_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override { return *value = taskString(json_), S_OK; }

 private:
  std::wstring source_, json_;
};

// One object goes to every handler in turn, so a later handler sees and can overwrite what an
// earlier one put in cancel.
class NavigationArgs final : public Com<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool byUser, UINT64 id)
      : Com(nullptr, {&IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)), byUser_(byUser),
        id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return *value = taskString(uri_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return *value = byUser_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return *value = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return *value = cancel, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override { return cancel = value, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return *value = id_, S_OK; }

  // Starts as FALSE, so a navigation goes ahead when no handler objects. View::navigate reads it
  // after the last handler returns.
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  BOOL byUser_;
  UINT64 id_;
};

class NewWindowArgs final : public Com<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool byUser)
      : Com(nullptr, {&IID_ICoreWebView2NewWindowRequestedEventArgs}), uri_(std::move(uri)), byUser_(byUser) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return *value = taskString(uri_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return *value = byUser_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return *value = handled, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return handled = value, S_OK; }

  // The handlers' answer, read by View::newWindow after they have run; FALSE when nobody claimed
  // the window.
  BOOL handled = FALSE;

 private:
  std::wstring uri_;
  BOOL byUser_;
};

class ProcessFailedArgs final : public Com<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Com(nullptr, {&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    return *value = kind_, S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

}  // namespace standin
