#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovi::framework {

// An owned copy of one cookie of a web view's cookie store.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<std::int64_t> expires_unix;  // nothing for a session cookie
};

}  // namespace tovi::framework
