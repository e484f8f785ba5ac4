/*
 * Initialises libcurl once per process and grows owned string lists.
 */
#include "net/curl_handle.h"

#include <mutex>

namespace tovi::net {

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool slist_append(Slist& list, const char* text) {
  // On success the old nodes belong to the returned list, so the owner releases them instead of
  // freeing them.
  curl_slist* grown = curl_slist_append(list.get(), text);
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace tovi::net
