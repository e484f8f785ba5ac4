#pragma once

// The merchant-login watcher: polls the login window until the merchant has signed in,
// picks the fresh merchant token and the site id from its cookies and hands them to the
// business-session callback. Runs on a blocking-pool thread. What it reads from the
// windows and the clock goes through a WatchProbe, so tests script both.

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "business_login/cancel_token.h"
#include "business_login/login_request.h"
#include "business_login/page_state.h"
#include "framework/app.h"
#include "framework/cookie.h"
#include "framework/window.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::business_login {

// true, false, or a message for the page.
using WatchResult = tl::expected<bool, std::string>;
using ClientFactory = std::function<tl::expected<net::BlockingClient, std::string>()>;
using ChannelOpener = std::function<tl::expected<std::string, std::string>(const framework::Window&)>;

// Everything the watcher is given; it owns it until it returns.
struct MerchantLoginWatch {
  framework::App app;
  framework::Window main_window;
  framework::Window login_window;
  std::string label;
  url::Url callback_url;
  std::string version;
  std::string account_id;
  url::Url cloud_base;
  std::optional<std::string> session_cookie;  // "name=value" as the account check read it
  std::optional<std::string> site_id;
  std::optional<std::string> bot_id;
  std::optional<std::string> challenge_id;
  std::shared_ptr<CancelToken> cancel_token;
  SharedPageState page_state;
  std::shared_ptr<const LoginTarget> target;
  ClientFactory client_factory;
  ChannelOpener channel_opener;
};

// The outside world as the watcher sees it.
class WatchProbe {
 public:
  virtual ~WatchProbe() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
  virtual bool login_window_exists() = 0;
  // The main window's cloud session cookie for the callback URL.
  virtual std::optional<std::string> session_cookie() = 0;
  // The login window's current URL; nothing when it cannot be read.
  virtual std::optional<url::Url> login_window_url() = 0;
  // The login window's cookies of these names for `root`; nothing when the read fails.
  virtual std::optional<std::vector<framework::Cookie>> login_cookies(std::span<const std::string_view> names,
                                                                      const url::Url& root) = 0;
};

// The probe of the real windows: the steady clock, thread sleeps, the window registry,
// the web views' URLs and cookie stores.
std::unique_ptr<WatchProbe> window_probe(const MerchantLoginWatch& watch);

inline constexpr std::chrono::seconds login_deadline{300};
inline constexpr std::chrono::milliseconds page_pause{250};
inline constexpr std::chrono::milliseconds cookie_pause{1000};

inline constexpr std::string_view account_switched_message = "Tovi Bot 账号已切换，请重新发起业务登录。";
inline constexpr std::string_view login_timed_out_message = "业务登录已超时，请重新发起。";
inline constexpr std::string_view invalid_shop_url_message = "商城登录地址无效。";
inline constexpr std::string_view page_state_unreadable_message = "无法读取登录窗口状态。";

// The login window's URL when it is the last finished page and an allowed URL.
std::optional<url::Url> read_login_window_url(WatchProbe& probe, const SharedPageState& state,
                                              const LoginTarget& target);

// The callback stage: a final result, or nothing to ask for the next poll at once.
using SendSession =
    std::function<std::optional<WatchResult>(const std::string& token, const std::string& site, const url::Url& page)>;

// The poll loop over a probe; `send` is the callback stage.
WatchResult run_merchant_watch(const MerchantLoginWatch& watch, WatchProbe& probe, const SendSession& send);

// The watcher: the poll loop over the real windows with the real callback.
WatchResult watch_merchant_login(MerchantLoginWatch watch);

}  // namespace tovi::business_login
