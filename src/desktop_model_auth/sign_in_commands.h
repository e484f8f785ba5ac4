#pragma once

// The page-facing half of model sign-in: which page may begin, finish or cancel an
// attempt, and the replies. A result that arrives after the page has moved on (another
// begin, a matching cancel, a page load) is refused.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "desktop_model_auth/model_auth.h"
#include "framework/app/runtime.h"
#include "framework/error.h"
#include "framework/window/window.h"
#include "provider_oauth/attempt.h"

namespace tovi::desktop_model_auth {

inline constexpr std::string_view superseded_message =
    "This sign-in no longer belongs to the current model editor. Start again.";

// The provider slot's entry points and the system browser, as the commands reach them.
struct SignInServices {
  std::function<framework::Result<provider_oauth::ProviderStart>(const std::string&)> begin;
  std::function<framework::Result<provider_oauth::ProviderOutcome>(const std::string&)> finish;
  std::function<void(const std::string&)> cancel;
  std::function<void(const std::string&)> open_browser;
};

struct SignInContext {
  ModelAuth& auth;
  const cloud_client::Connection& connection;
  framework::Runtime& runtime;
  SignInServices services;
};

// A command's reply, or the refusal whose message the page is told.
using SignInReply = framework::Result<nlohmann::ordered_json>;

asio::awaitable<SignInReply> model_auth_begin(framework::Window window, std::string provider, SignInContext context);
asio::awaitable<SignInReply> model_auth_finish(framework::Window window, std::string attempt_id, SignInContext context);
SignInReply model_auth_cancel(const framework::Window& window, const std::string& attempt_id, ModelAuth& auth,
                              const SignInServices& services);
void abandon_model_sign_in(ModelAuth& auth, const SignInServices& services);

// The finish reply made from a provider outcome, members in the page's order.
nlohmann::ordered_json finish_reply(const provider_oauth::ProviderOutcome& outcome);

}  // namespace tovi::desktop_model_auth
