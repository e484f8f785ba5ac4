#pragma once

// The business-session callback: relays the merchant token and site id, with a freshly
// opened model channel, to the cloud service's business-session endpoint, and reads the
// service's answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "business_login/merchant_watch.h"
#include "business_login/refusal.h"
#include "net/blocking_client.h"

namespace tovi::business_login {

inline constexpr std::chrono::seconds callback_timeout{90};
inline constexpr std::string_view callback_failed_message = "连接 Tovi Bot 服务失败，请重试。";

// The compact body, members of every object in ascending byte order of their names.
std::string business_session_body(const MerchantLoginWatch& watch, const std::string& token,
                                  const std::string& site, const std::string& channel);

std::vector<net::Header> business_session_headers(const MerchantLoginWatch& watch);

// The watcher's result for a reply: 2xx is true except 202 (false); anything else is
// the refusal's message. Writes the status log line.
WatchResult callback_outcome(long status, const std::optional<std::string>& body);

// Writes the failure line and gives the error the page is told.
tl::unexpected<framework::Error> merchant_callback_error(const net::Error& error);

// The callback stage of the watcher: a final result, or nothing when the window left the
// completed page before the request went out. `time_limit` bounds the whole exchange; a
// refusal whose body is still arriving at its end is a time-out like a late reply.
std::optional<WatchResult> send_business_session(const MerchantLoginWatch& watch, WatchProbe& probe,
                                                 const std::string& token, const std::string& site,
                                                 const url::Url& page,
                                                 std::chrono::milliseconds time_limit = callback_timeout);

}  // namespace tovi::business_login
