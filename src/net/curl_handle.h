#pragma once

// Move-only owners of libcurl's C handles.

#include <curl/curl.h>

#include <memory>

namespace tovi::net {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

// libcurl's process-wide initialisation, done once; false when it failed.
bool curl_ready();

// Appends a copy of `text`; false when libcurl could not allocate (the list is kept).
bool slist_append(Slist& list, const char* text);

}  // namespace tovi::net
