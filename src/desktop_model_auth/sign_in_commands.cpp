#include "desktop_model_auth/sign_in_commands.h"

#include <optional>
#include <utility>

#include "cloud_client/main_window.h"
#include "provider_oauth/token_record.h"

// g++ 12 reports asio's own frame allocator and deallocator of these coroutines as a
// mismatched pair once it inlines them (a false positive: both are asio's operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovi::desktop_model_auth {

namespace {

using framework::ErrorCode;
using framework::Result;
using provider_oauth::ProviderOutcome;
using provider_oauth::ProviderStart;

SignInReply reject(std::string_view message) { return framework::fail(ErrorCode::failed, std::string(message)); }

bool has_sign_in(std::string_view provider) {
  return provider == "xai" || provider == "unbiased" || provider == "google";
}

nlohmann::ordered_json begin_reply(const ProviderStart& start) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["attemptId"] = start.attempt_id;
  reply["url"] = start.url;
  reply["userCode"] = start.user_code ? nlohmann::ordered_json(*start.user_code) : nlohmann::ordered_json(nullptr);
  return reply;
}

// The attempt taken out of the state, canceled at the provider while the lock is held.
void drop_current(ModelAuthState& state, const SignInServices& services) {
  if (auto old = std::exchange(state.current, std::nullopt)) services.cancel(old->attempt_id);
}


// Begin, before the provider step: the generation it moved on to. Whatever attempt the
// state held is dropped and canceled.
std::optional<std::uint64_t> open_begin(ModelAuth& auth, const SignInServices& services) {
  auto state = auth.state.lock();
  if (!state) return std::nullopt;
  std::uint64_t generation = ++(*state)->generation;
  drop_current(**state, services);
  return generation;
}

// Begin, after the provider step: the new attempt becomes current when nothing moved the
// generation on and the page is still on the same verified cloud base; otherwise it is
// canceled.
bool adopt_begun(ModelAuth& auth, const SignInServices& services, std::uint64_t generation, const url::Url& base_a,
                 const Result<url::Url>& base_b, const ProviderStart& start) {
  auto state = auth.state.lock();
  bool counts = state && (*state)->generation == generation && base_b && base_b->href() == base_a.href();
  if (!counts) {
    services.cancel(start.attempt_id);
    return false;
  }
  (*state)->current = ModelAuthAttempt{start.attempt_id, base_a, false};
  return true;
}

// Finish, before the provider step: the generation, when the attempt is current, belongs to
// this cloud base and is not being finished already; it is then marked finishing.
std::optional<std::uint64_t> open_finish(ModelAuth& auth, const std::string& attempt_id, const url::Url& base_a) {
  auto state = auth.state.lock();
  if (!state) return std::nullopt;
  auto& current = (*state)->current;
  if (!current || current->attempt_id != attempt_id || current->cloud_base.href() != base_a.href() ||
      current->finishing) {
    return std::nullopt;
  }
  current->finishing = true;
  return (*state)->generation;
}

// Finish, after the provider step: true (and the attempt gone) when the result still
// counts; otherwise the provider attempt is canceled and the state left as it is.
bool close_finished(ModelAuth& auth, const SignInServices& services, std::uint64_t generation,
                    const std::string& attempt_id, const url::Url& base_a, const Result<url::Url>& base_b) {
  auto state = auth.state.lock();
  bool counts = state && (*state)->generation == generation && base_b && base_b->href() == base_a.href() &&
                (*state)->current && (*state)->current->attempt_id == attempt_id;
  if (!counts) {
    services.cancel(attempt_id);
    return false;
  }
  (*state)->current.reset();
  return true;
}

}  // namespace

nlohmann::ordered_json finish_reply(const ProviderOutcome& outcome) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (const auto* key = std::get_if<provider_oauth::ApiKeyOutcome>(&outcome)) {
    reply["kind"] = "apiKey";
    reply["provider"] = key->provider;
    reply["apiKey"] = key->api_key;
  } else {
    const auto& oauth = std::get<provider_oauth::OAuthOutcome>(outcome);
    reply["kind"] = "oauth";
    reply["provider"] = oauth.provider;
    reply["record"] = provider_oauth::to_json(oauth.record);
  }
  return reply;
}

asio::awaitable<SignInReply> model_auth_begin(framework::Window window, std::string provider, SignInContext context) {
  if (!has_sign_in(provider)) co_return reject("This provider has no desktop model sign-in.");
  auto base_a = cloud_client::verified_cloud_base(window, context.connection);
  if (!base_a) co_return tl::unexpected(base_a.error());
  auto generation = open_begin(context.auth, context.services);
  if (!generation) co_return reject(superseded_message);

  std::optional<Result<ProviderStart>> started;  // empty: the step ended abnormally
  auto job = [begin = context.services.begin, provider] { return begin(provider); };
  try {
    started = co_await context.runtime.run_blocking(std::move(job));
  } catch (...) {
    started.reset();  // the step threw or the pool stopped: reported below as a failed start
  }
  if (!started) co_return reject("Model sign-in could not start.");
  if (!*started) co_return tl::unexpected(started->error());

  auto base_b = cloud_client::verified_cloud_base(window, context.connection);
  if (!adopt_begun(context.auth, context.services, *generation, *base_a, base_b, **started)) {
    co_return reject(superseded_message);
  }
  context.services.open_browser((*started)->url);
  co_return begin_reply(**started);
}

asio::awaitable<SignInReply> model_auth_finish(framework::Window window, std::string attempt_id,
                                               SignInContext context) {
  auto base_a = cloud_client::verified_cloud_base(window, context.connection);
  if (!base_a) co_return tl::unexpected(base_a.error());
  auto generation = open_finish(context.auth, attempt_id, *base_a);
  if (!generation) co_return reject(superseded_message);

  std::optional<Result<ProviderOutcome>> outcome;  // empty: the step ended abnormally
  auto job = [finish = context.services.finish, attempt_id] { return finish(attempt_id); };
  try {
    outcome = co_await context.runtime.run_blocking(std::move(job));
  } catch (...) {
    outcome.reset();  // the step threw or the pool stopped: reported below as a failed finish
  }
  if (!outcome) co_return reject("Model sign-in could not finish.");

  auto base_b = cloud_client::verified_cloud_base(window, context.connection);
  if (!close_finished(context.auth, context.services, *generation, attempt_id, *base_a, base_b)) {
    co_return reject(superseded_message);
  }
  if (!*outcome) co_return tl::unexpected(outcome->error());
  co_return finish_reply(**outcome);
}

SignInReply model_auth_cancel(const framework::Window& window, const std::string& attempt_id, ModelAuth& auth,
                              const SignInServices& services) {
  if (window.label() != cloud_client::main_window_label) return reject(superseded_message);
  // A broken lock leaves nothing to cancel that a page could still finish.
  if (auto state = auth.state.lock()) {
    auto& current = (*state)->current;
    if (current && current->attempt_id == attempt_id) {
      ++(*state)->generation;
      drop_current(**state, services);
    }
  }
  return nlohmann::ordered_json(nullptr);
}

void abandon_model_sign_in(ModelAuth& auth, const SignInServices& services) {
  auto state = auth.state.lock();
  if (!state) return;
  ++(*state)->generation;
  drop_current(**state, services);
}

}  // namespace tovi::desktop_model_auth
