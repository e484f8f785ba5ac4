#include "business_login/commands.h"

#include "business_login/account_check.h"
#include "business_login/authorize_business.h"
#include "business_login/mcp_login.h"
#include "business_login/trusted_caller.h"
#include "cloud_model/model_channel.h"

namespace tovi::business_login {

namespace {

using framework::CommandResult;
using framework::PageCall;
using framework::Window;

tl::expected<McpLoginArgs, std::string> decode_mcp_login(const PageCall& call) {
  auto request_id = call.text("requestId");
  if (!request_id) return tl::unexpected(request_id.error());
  auto url = call.optional_text("url");
  if (!url) return tl::unexpected(url.error());
  return McpLoginArgs{std::move(*request_id), std::move(*url)};
}

asio::awaitable<CommandResult> authorize_business_command(Window caller, AuthorizeBusinessArgs args) {
  // The HTTP client and the channel opener are handed in as services, so authorize_business does
  // not pick them itself.
  BusinessLoginServices services{business_http_client, cloud_model::open_model_channel_blocking};
  CommandResult result = co_await authorize_business(std::move(caller), std::move(args), std::move(services));
  co_return result;
}

asio::awaitable<CommandResult> mcp_login(Window caller, McpLoginArgs args) {
  if (!is_trusted_app_caller(caller)) co_return tl::unexpected(std::string(mcp_caller_message));
  auto opened = co_await open_mcp_login_window(caller.app(), std::move(args.request_id), std::move(args.url));
  if (!opened) co_return tl::unexpected(framework::to_message(opened.error()));
  co_return nullptr;
}

}  // namespace

tl::expected<AuthorizeBusinessArgs, std::string> decode_authorize_business(const PageCall& call) {
  AuthorizeBusinessArgs args;
  for (auto [key, field] : {std::pair{"expectedAccountId", &args.expected_account_id},
                            std::pair{"serverId", &args.server_id}, std::pair{"version", &args.version}}) {
    auto value = call.text(key);
    if (!value) return tl::unexpected(value.error());
    *field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"siteId", &args.site_id}, std::pair{"botId", &args.bot_id},
                            std::pair{"challengeId", &args.challenge_id}, std::pair{"loginUrl", &args.login_url},
                            std::pair{"requestId", &args.request_id}}) {
    auto value = call.optional_text(key);
    if (!value) return tl::unexpected(value.error());
    *field = std::move(*value);
  }
  auto cancel = call.optional_boolean("cancel");
  if (!cancel) return tl::unexpected(cancel.error());
  args.cancel = cancel->value_or(false);
  return args;
}

void register_commands(framework::CommandRegistry& registry) {
  registry.add<AuthorizeBusinessArgs>("authorize_business", decode_authorize_business, authorize_business_command);
  registry.add<McpLoginArgs>("mcp_login", decode_mcp_login, mcp_login);
}

}  // namespace tovi::business_login
