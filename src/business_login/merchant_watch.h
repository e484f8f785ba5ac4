#pragma once

// What the merchant-login watcher and its callback stage share: the watch it is given,
// the probe through which it sees the windows and the clock, and the read of the login
// window's page.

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
#include "framework/app/app.h"
#include "framework/error.h"
#include "framework/window/cookie.h"
#include "framework/window/window.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::business_login {

// true, false, or an error whose message is for the page.
using WatchResult = framework::Result<bool>;
using ClientFactory = std::function<framework::Result<net::BlockingClient>()>;
using ChannelOpener = std::function<framework::Result<std::string>(const framework::Window&)>;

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

inline constexpr std::string_view account_switched_message = "Tovi Bot 账号已切换，请重新发起业务登录。";

// The login window's URL when it is the last finished page and an allowed URL.
std::optional<url::Url> read_login_window_url(WatchProbe& probe, const SharedPageState& state,
                                              const LoginTarget& target);

}  // namespace tovi::business_login
