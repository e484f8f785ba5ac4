#pragma once

// The page commands of the business login: the merchant login window and the MCP login
// window.

#include <optional>
#include <string>

#include "framework/bridge/commands.h"

namespace tovi::business_login {

struct AuthorizeBusinessArgs {
  std::string expected_account_id;
  std::string server_id;
  std::string version;
  std::optional<std::string> site_id;
  std::optional<std::string> bot_id;
  std::optional<std::string> challenge_id;
  std::optional<std::string> login_url;
  std::optional<std::string> request_id;
  bool cancel = false;  // absent or null: false
};

struct McpLoginArgs {
  std::string request_id;
  std::optional<std::string> url;
};

tl::expected<AuthorizeBusinessArgs, std::string> decode_authorize_business(const framework::PageCall& call);

// authorize_business and mcp_login.
void register_commands(framework::CommandRegistry& registry);

}  // namespace tovi::business_login
