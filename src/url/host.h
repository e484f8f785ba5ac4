#pragma once

// The host parser: domains (to ASCII through UTS #46), IPv4 in all its number
// forms, IPv6, and the opaque hosts of non-special URLs.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tovi::url::detail {

// Parses `input` as the host of a URL (special or not). On success writes the
// serialized host into `out` (replacing its content) and gives the host's kind.
std::optional<HostKind> parse_host_into(std::string_view input, bool is_special, std::string& out);

}  // namespace tovi::url::detail
