/*
 * Compares origins by scheme, host and port and writes them as text; an opaque origin equals
 * nothing, not even itself.
 */
#include "url/url.h"

namespace tovi::url {

bool operator==(const Origin& a, const Origin& b) {
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace tovi::url
