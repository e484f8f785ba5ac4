#pragma once

// Where a merchant login window may go: the merchant hosts, the allowed-URL rule, the
// silent upgrade of plain-http links, and the hooks of both login windows.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "business_login/cancel_token.h"
#include "business_login/login_request.h"
#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "framework/window/navigation_rule.h"
#include "url/url.h"

namespace tovi::business_login {

inline constexpr std::string_view merchant_label_prefix = "business-login";
inline constexpr std::string_view mcp_label_prefix = "mcp-login-";

// Any window labelled as a merchant or MCP login window.
bool login_window_open(const std::vector<std::string>& labels);
bool login_window_open(const framework::App& app);

// The domain, trailing dots removed, is one of the two built-in merchant hosts.
bool is_merchant_host(std::string_view domain);

// A public https URL on the merchant hosts when the login started there, anywhere else
// when it did not.
bool is_allowed_login_url(const LoginTarget& target, const url::Url& candidate);

// is_allowed_login_url as data, for the window's web process: the same hosts and the same
// public-https test, so the page refuses early exactly what the hook would refuse.
framework::NavigationRule login_navigation_rule(const LoginTarget& target);

// The https form of a plain-http URL on port 80, when that form is allowed.
std::optional<url::Url> https_upgrade_url(const LoginTarget& target, const url::Url& candidate);

inline constexpr unsigned max_https_upgrades = 8;

// What the navigation hook does with one navigation.
struct NavigationDecision {
  bool allow = false;
  std::optional<url::Url> renavigate;  // the https twin to load instead, on a deny
};
// `upgrade_count` counts the upgrades this window has asked for; the first 8 go on.
NavigationDecision decide_login_navigation(const LoginTarget& target, const url::Url& candidate,
                                           std::atomic<unsigned>& upgrade_count);

// The merchant login window's navigation hook: allows, or denies and (for an upgrade)
// re-navigates the window labelled `label` on the runtime unless the login is cancelled.
framework::NavigationHook login_navigation_hook(framework::App app, std::string label,
                                                std::shared_ptr<const LoginTarget> target,
                                                std::shared_ptr<CancelToken> token);

// Both login windows refuse every popup; nothing opens, not even the system browser.
framework::NewWindowResponse deny_login_new_window(const url::Url&, const framework::NewWindowFeatures&);

}  // namespace tovi::business_login
