#pragma once

// The command authorize_business: checks the caller and the request, takes the login
// slot (or cancels the login a cancel call names), checks the cloud account, opens the
// merchant login window and runs the watcher until it ends or the login is cancelled.

#include <asio/awaitable.hpp>

#include <string_view>

#include "business_login/commands.h"
#include "business_login/login_watcher.h"
#include "framework/bridge/commands.h"

namespace tovi::business_login {

inline constexpr std::string_view business_caller_message = "业务登录仅可由可信的 App 连接发起。";
inline constexpr std::string_view merchant_window_title = "商家业务登录 · Tovi Bot";

// What the command hands the watcher besides the windows: the cloud client and the
// model channel, replaceable in tests.
struct BusinessLoginServices {
  ClientFactory client_factory;
  ChannelOpener channel_opener;
};

asio::awaitable<framework::CommandResult> authorize_business(framework::Window caller, AuthorizeBusinessArgs args,
                                                             BusinessLoginServices services);

}  // namespace tovi::business_login
