#pragma once

// Move-only owners of the GLib, libsoup and WebKit values the GTK backend handles that are
// not GObjects (those are GObjectPtr's): each releases its value with its own function.

#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/error.h"

namespace tovi::framework::gtk {

template <auto Release>
struct GReleaser {
  template <typename T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

// A string GLib allocated (g_free).
using GText = std::unique_ptr<char, GReleaser<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GReleaser<g_bytes_unref>>;
using GSourcePtr = std::unique_ptr<GSource, GReleaser<g_source_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, GReleaser<soup_message_headers_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, GReleaser<webkit_user_script_unref>>;
using FeatureListPtr = std::unique_ptr<WebKitFeatureList, GReleaser<webkit_feature_list_unref>>;
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, GReleaser<webkit_script_message_reply_unref>>;

// A list whose elements are not owned (g_list_free).
using GListPtr = std::unique_ptr<GList, GReleaser<g_list_free>>;

inline void free_cookie_list(GList* list) {
  g_list_free_full(list, [](gpointer cookie) { soup_cookie_free(static_cast<SoupCookie*>(cookie)); });
}
// A list of SoupCookie the caller owns, elements included.
using CookieList = std::unique_ptr<GList, GReleaser<free_cookie_list>>;

// The out-parameter of a GLib call that can fail.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(GErrorPtr&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  GErrorPtr& operator=(GErrorPtr&& other) noexcept {
    std::swap(error_, other.error_);
    return *this;
  }
  ~GErrorPtr() {
    if (error_) g_error_free(error_);
  }
  static GErrorPtr literal(GQuark domain, int code, const char* message) {
    GErrorPtr e;
    e.error_ = g_error_new_literal(domain, code, message);
    return e;
  }

  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message(const char* otherwise = "unknown error") const {
    return error_ && error_->message ? error_->message : otherwise;
  }

 private:
  GError* error_ = nullptr;
};

// A failed GLib call as the framework's error: what failed, then GLib's reason.
inline tl::unexpected<Error> glib_failure(std::string_view what, const GErrorPtr& error,
                                          const char* otherwise = "unknown error") {
  return fail(ErrorCode::failed, std::string(what) + ": " + error.message(otherwise));
}

// Hands a C++ value to a C callback as its user data, and takes it back there.
template <typename T>
gpointer hand_over(T value) {
  return std::make_unique<T>(std::move(value)).release();
}
template <typename T>
std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

}  // namespace tovi::framework::gtk
