#pragma once

// The page command store_model_keys: after proving that the calling page, its cloud
// session and the account it names still belong together (one GET of api/me, the session
// cookie read again, the window still inside the cloud base), the page's model keys are
// sealed on this computer (save_model_keys).

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "cloud_model/model_key_input.h"
#include "cloud_model/model_keys.h"
#include "framework/bridge/commands.h"

namespace tovi::cloud_model {

inline constexpr std::string_view invalid_model_service_message = "Invalid model service.";
inline constexpr std::string_view sign_in_to_save_message = "Sign in to save desktop model keys.";
inline constexpr std::string_view account_unverified_message = "Could not verify the account for the local model key.";
inline constexpr std::string_view account_changed_message = "The model settings account has changed.";
inline constexpr std::string_view settings_window_unavailable_message = "Model settings window is unavailable.";

struct StoreModelKeysArgs {
  std::string actor;
  std::vector<ModelKeyInput> keys;
};

// The command's arguments `actor` and `keys`, or the bridge's argument error.
tl::expected<StoreModelKeysArgs, std::string> decode_store_model_keys(const framework::PageCall& call);

// The command's reply, or the refusal whose message the page is told.
using StoreReply = framework::Result<nlohmann::ordered_json>;

asio::awaitable<StoreReply> store_model_keys(framework::Window window, StoreModelKeysArgs args);

}  // namespace tovi::cloud_model
