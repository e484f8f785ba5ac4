#pragma once

// The page commands of the desktop model channel, model sign-in, business login and
// shell updates, as the dispatcher calls them with their decoded arguments. Until those
// subsystems are part of the build each one rejects with one plain message.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.h"
#include "framework/window.h"

namespace tovi::cloud_client {

using PendingResult = tl::expected<nlohmann::ordered_json, std::string>;

// One model key handed over by the page.
struct ModelKeyInput {
  std::string version;
  std::string provider;
  std::string base_url;
  std::string api_key;
};

struct AuthorizeBusinessArgs {
  std::string expected_account_id;
  std::string server_id;
  std::string version;
  std::optional<std::string> site_id;
  std::optional<std::string> bot_id;
  std::optional<std::string> challenge_id;
  std::optional<std::string> login_url;
  std::optional<std::string> request_id;
  bool cancel = false;
};

inline constexpr std::string_view feature_unavailable_message = "This feature is not available in this build.";

asio::awaitable<PendingResult> start_model_channel(framework::Window window, std::optional<framework::Channel> on_body);
asio::awaitable<PendingResult> store_model_keys(framework::Window window, std::string actor,
                                                std::vector<ModelKeyInput> keys);
asio::awaitable<PendingResult> model_auth_begin(framework::Window window, std::string provider);
asio::awaitable<PendingResult> model_auth_finish(framework::Window window, std::string attempt_id);
asio::awaitable<PendingResult> model_auth_cancel(framework::Window window, std::string attempt_id);
asio::awaitable<PendingResult> authorize_business(framework::Window window, AuthorizeBusinessArgs args);
asio::awaitable<PendingResult> mcp_login(framework::Window window, std::string request_id, std::optional<std::string> url);
asio::awaitable<PendingResult> cloud_shell_update_status(framework::Window window);
asio::awaitable<PendingResult> cloud_request_shell_update(framework::Window window, std::string locale);

}  // namespace tovi::cloud_client
