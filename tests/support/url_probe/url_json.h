#pragma once

// A parsed URL as the JavaScript URL getters show it: the members of the
// web-platform URL test data and of the url_probe output.

#include <nlohmann/json.hpp>

#include "url/url.h"

namespace tovi::test {

inline nlohmann::ordered_json url_to_json(const url::Url& u) {
  return {
      {"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
      {"password", u.password()}, {"host", u.host_port()},    {"hostname", u.hostname()},
      {"port", u.port_string()},  {"pathname", u.pathname()}, {"search", u.search()},
      {"hash", u.hash()},         {"origin", u.origin().serialize()},
  };
}

}  // namespace tovi::test
