/*
 * Answers each of these commands with the same rejection, whatever its arguments. The dispatcher
 * still decodes the arguments first, so a malformed call gets its argument error instead of this
 * one.
 */
#include "cloud_client/pending_commands.h"

namespace tovi::cloud_client {

namespace {
// Builds a fresh error on each call, copying the constant text into a string the result owns.
PendingResult unavailable() { return tl::unexpected(std::string(feature_unavailable_message)); }
}  // namespace

// The co_return makes this a coroutine, so the rejection is produced when the caller awaits it.
asio::awaitable<PendingResult> start_model_channel(framework::Window, std::optional<framework::Channel>) {
  co_return unavailable();
}
asio::awaitable<PendingResult> store_model_keys(framework::Window, std::string, std::vector<ModelKeyInput>) {
  co_return unavailable();
}
asio::awaitable<PendingResult> model_auth_begin(framework::Window, std::string) { co_return unavailable(); }
asio::awaitable<PendingResult> model_auth_finish(framework::Window, std::string) { co_return unavailable(); }
asio::awaitable<PendingResult> model_auth_cancel(framework::Window, std::string) { co_return unavailable(); }
asio::awaitable<PendingResult> authorize_business(framework::Window, AuthorizeBusinessArgs) { co_return unavailable(); }
asio::awaitable<PendingResult> mcp_login(framework::Window, std::string, std::optional<std::string>) {
  co_return unavailable();
}
asio::awaitable<PendingResult> cloud_shell_update_status(framework::Window) { co_return unavailable(); }
asio::awaitable<PendingResult> cloud_request_shell_update(framework::Window, std::string) { co_return unavailable(); }

}  // namespace tovi::cloud_client
