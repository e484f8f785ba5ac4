#pragma once

// The MCP login window: the cloud page opens an MCP server's sign-in page in a native
// window of its own, kept on https, titled with the host it shows, and closes it again.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "framework/error.h"
#include "url/url.h"

namespace tovi::business_login {

inline constexpr std::string_view mcp_caller_message = "MCP 登录仅可由可信的 App 连接发起。";

// "MCP 登录 · {host} · Tovi Bot"; the host is empty for a URL without one.
std::string mcp_login_title(const url::Url& page);

// Only https without credentials; an allowed navigation retitles the window.
framework::NavigationHook mcp_login_navigation_hook(framework::App app, std::string label);

// With a url: opens the window unless a login window is open. Without: closes the
// window of that request id, if there is one. A task of the runtime.
asio::awaitable<framework::Result<void>> open_mcp_login_window(framework::App app, std::string request_id,
                                                               std::optional<std::string> url);

}  // namespace tovi::business_login
