#include "business_login/login_navigation.h"

#include <tovi/build_config.h>

#include <asio/awaitable.hpp>

#include "framework/app/runtime.h"

namespace tovi::business_login {

namespace {

// The URL's DNS domain, nothing for an IP address or no host.
std::optional<std::string_view> domain_of(const url::Url& u) {
  if (u.host_kind() != url::HostKind::domain) return std::nullopt;
  return std::string_view(u.host());
}

bool on_merchant_host(const url::Url& u) {
  auto domain = domain_of(u);
  return domain && is_merchant_host(*domain);
}

}  // namespace

bool login_window_open(const std::vector<std::string>& labels) {
  for (const auto& label : labels)
    if (label.starts_with(merchant_label_prefix) || label.starts_with(mcp_label_prefix)) return true;
  return false;
}

bool login_window_open(const framework::App& app) {
  std::vector<std::string> labels;
  for (const auto& window : app.windows()) labels.push_back(window.label());
  return login_window_open(labels);
}

// The comparison is exact, so letter case counts. Text made up only of dots is reduced to nothing
// and matches no host.
bool is_merchant_host(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return false;
  return domain == build::merchant_login_host || domain == build::merchant_admin_host;
}

bool is_allowed_login_url(const LoginTarget& target, const url::Url& candidate) {
  return is_public_https_url(candidate) && on_merchant_host(candidate) == on_merchant_host(target.login_page);
}

framework::NavigationRule login_navigation_rule(const LoginTarget& target) {
  using Https = framework::NavigationRule::Https;
  Https https;
  https.public_only = true;
  https.hosts = on_merchant_host(target.login_page) ? Https::Hosts::only_listed : Https::Hosts::except_listed;
  https.listed = {std::string(build::merchant_login_host), std::string(build::merchant_admin_host)};
  return framework::NavigationRule{{}, std::move(https)};
}

std::optional<url::Url> https_upgrade_url(const LoginTarget& target, const url::Url& candidate) {
  // A missing port counts as 80. An http URL on port 8080 gets no upgrade.
  if (candidate.scheme() != "http" || candidate.port().value_or(80) != 80) return std::nullopt;
  // http's default port is never serialized, so only the scheme changes.
  const std::string href = candidate.href();
  // Cutting the four characters of "http" leaves "://host/path?query", so path and query survive
  // the change of scheme.
  auto upgraded = url::Url::parse("https" + href.substr(candidate.scheme().size()));
  if (!upgraded || upgraded->scheme() != "https" || !is_allowed_login_url(target, *upgraded)) return std::nullopt;
  return upgraded;
}

NavigationDecision decide_login_navigation(const LoginTarget& target, const url::Url& candidate,
                                           std::atomic<unsigned>& upgrade_count) {
  if (is_allowed_login_url(target, candidate)) return {true, std::nullopt};
  auto upgraded = https_upgrade_url(target, candidate);
  if (!upgraded) return {};
  // fetch_add gives the count before this request: 0 to 7 go on, the ninth request sees 8 and is
  // refused. This ends the loop with a site that keeps sending https back to http.
  if (upgrade_count.fetch_add(1) >= max_https_upgrades) return {};
  return {false, std::move(upgraded)};
}

framework::NavigationHook login_navigation_hook(framework::App app, std::string label,
                                                std::shared_ptr<const LoginTarget> target,
                                                std::shared_ptr<CancelToken> token) {
  // One count per hook, shared by the hook's copies; a plain captured number would start separate
  // counts.
  auto upgrades = std::make_shared<std::atomic<unsigned>>(0);
  return [app, label, target, token, upgrades](const url::Url& candidate) {
    NavigationDecision decision = decide_login_navigation(*target, candidate, *upgrades);
    if (decision.renavigate) {
      // On the runtime, after the hook has refused the http load itself.
      app.runtime().spawn([app, label, token, to = *decision.renavigate]() -> asio::awaitable<void> {
        // The login may have ended since the refusal, so the token is tested and the window looked
        // up again here; a window already gone is simply skipped.
        if (token->is_cancelled()) co_return;
        if (auto window = app.get_window(label)) (void)window->navigate(to);
      });
    }
    return decision.allow;
  };
}

framework::NewWindowResponse deny_login_new_window(const url::Url&, const framework::NewWindowFeatures&) {
  return framework::NewWindowResponse::deny;
}

}  // namespace tovi::business_login
