/*
 * Connects the page's sign-in commands, and the drop at page load, to the functions of
 * sign_in_commands.h. Each command decodes one text argument, takes the shared state from the
 * window's app and turns a failure into the plain message the page receives. Begin and finish
 * await a provider step on the runtime; cancel awaits nothing.
 */
#include "desktop_model_auth/commands.h"

#include <string>

#include "desktop_model_auth/sign_in_commands.h"
#include "framework/desktop/opener.h"
#include "provider_oauth/sign_in.h"

namespace tovi::desktop_model_auth {

namespace {

using framework::CommandResult;
using framework::PageCall;
using framework::Window;

// The process's provider slot and the system browser. The browser is started from the
// main thread, and whether it started is not looked at: the page has the URL.
SignInServices process_services(const framework::App& app) {
  // The browser call may be posted and run after this function's caller has gone on, so the app
  // handle and the URL are captured by value.
  return SignInServices{
      .begin = provider_oauth::begin_provider_sign_in,
      .finish = provider_oauth::finish_provider_sign_in,
      .cancel = provider_oauth::cancel_provider_sign_in,
      .open_browser = [app](const std::string& url) { app.run_on_main_thread([url] { (void)framework::open_uri(url); }); },
  };
}

// The context refers to the app's own state and runtime instead of copying them, so all commands
// work on the same ModelAuth.
SignInContext context_of(const Window& window) {
  framework::App app = window.app();
  return SignInContext{app.state<ModelAuth>(), app.state<cloud_client::Connection>(), app.runtime(),
                       process_services(app)};
}

tl::expected<std::string, std::string> decode_provider(const PageCall& call) { return call.text("provider"); }
tl::expected<std::string, std::string> decode_attempt(const PageCall& call) { return call.text("attemptId"); }

// The error code is dropped here; the page gets the text alone.
CommandResult answer(SignInReply reply) { return std::move(reply).map_error(framework::to_message); }

asio::awaitable<CommandResult> begin_command(Window window, std::string provider) {
  // Built before the call below, which moves `window` away.
  SignInContext context = context_of(window);
  SignInReply reply = co_await model_auth_begin(std::move(window), std::move(provider), std::move(context));
  co_return answer(std::move(reply));
}

asio::awaitable<CommandResult> finish_command(Window window, std::string attempt_id) {
  SignInContext context = context_of(window);
  SignInReply reply = co_await model_auth_finish(std::move(window), std::move(attempt_id), std::move(context));
  co_return answer(std::move(reply));
}

// Needs neither the connection nor the runtime, so it builds no full context.
asio::awaitable<CommandResult> cancel_command(Window window, std::string attempt_id) {
  framework::App app = window.app();
  co_return answer(model_auth_cancel(window, attempt_id, app.state<ModelAuth>(), process_services(app)));
}

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  registry.add<std::string>("model_auth_begin", decode_provider, begin_command);
  registry.add<std::string>("model_auth_finish", decode_attempt, finish_command);
  registry.add<std::string>("model_auth_cancel", decode_attempt, cancel_command);
}

// Before a ModelAuth is registered there is no attempt to drop, and the call does nothing. The
// inner call is the overload taking the state and the services.
void abandon_model_sign_in(const framework::App& app) {
  if (auto* auth = app.try_state<ModelAuth>()) abandon_model_sign_in(*auth, process_services(app));
}

}  // namespace tovi::desktop_model_auth
