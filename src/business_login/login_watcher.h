#pragma once

// The merchant-login watcher: polls the login window until the merchant has signed in,
// picks the fresh merchant token and the site id from its cookies and hands them to the
// business-session callback. Runs on a blocking-pool thread. What it reads from the
// windows and the clock goes through a WatchProbe, so tests script both.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "business_login/merchant_watch.h"
#include "url/url.h"

namespace tovi::business_login {

// The probe of the real windows: the steady clock, thread sleeps, the window registry,
// the web views' URLs and cookie stores.
std::unique_ptr<WatchProbe> window_probe(const MerchantLoginWatch& watch);

inline constexpr std::chrono::seconds login_deadline{300};
inline constexpr std::chrono::milliseconds page_pause{250};
inline constexpr std::chrono::milliseconds cookie_pause{1000};

inline constexpr std::string_view login_timed_out_message = "业务登录已超时，请重新发起。";
inline constexpr std::string_view invalid_shop_url_message = "商城登录地址无效。";
inline constexpr std::string_view page_state_unreadable_message = "无法读取登录窗口状态。";

// The callback stage: a final result, or nothing to ask for the next poll at once.
using SendSession =
    std::function<std::optional<WatchResult>(const std::string& token, const std::string& site, const url::Url& page)>;

// The poll loop over a probe; `send` is the callback stage.
WatchResult run_merchant_watch(const MerchantLoginWatch& watch, WatchProbe& probe, const SendSession& send);

// The watcher: the poll loop over the real windows with the real callback.
WatchResult watch_merchant_login(MerchantLoginWatch watch);

}  // namespace tovi::business_login
