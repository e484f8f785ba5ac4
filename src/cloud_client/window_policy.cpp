/*
 * Decides where the main window may go from the target, the connection's verified flag and the
 * page now showing. The prefix rule is the coarse filter and the navigation hook makes the finer
 * choice. Refused navigations and new-window requests end in open_external, which checks scheme
 * and credentials before the system opener gets the address.
 */
#include "cloud_client/window_policy.h"

#include <optional>
#include <string>

#include "cloud_client/connection.h"
#include "cloud_client/main_window.h"
#include "cloud_client/url_checks.h"
#include "framework/desktop/opener.h"

namespace tovi::cloud_client {

namespace {

// The page the main window shows before this navigation, when it can be read.
std::optional<url::Url> main_window_url(const framework::App& app) {
  auto window = app.get_window(main_window_label);
  if (!window) return std::nullopt;
  auto current = window->current_url();
  if (!current) return std::nullopt;
  return *current;
}

}  // namespace

framework::NavigationRule cloud_navigation_rule() {
  framework::NavigationRule rule;
  rule.prefixes = {std::string(local_page_root), "about:srcdoc"};
  // Without a usable cloud base the rule keeps just the two fixed prefixes.
  if (auto base = cloud_base_url()) {
    std::string prefix = base->href();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    rule.prefixes.push_back(std::move(prefix));
  }
  return rule;
}

bool allow_cloud_navigation(const framework::App& app, const url::Url& target) {
  const bool verified = app.state<Connection>().verified.load();
  const std::optional<url::Url> current = main_window_url(app);

  if (is_local_page_url(target)) return true;
  // Until verification even a cloud application address is refused here and handed to the browser,
  // so this test must stay ahead of the cloud check.
  if (!verified) {
    open_external(app, target);
    return false;
  }
  if (is_cloud_app_url(target)) return true;
  // Cloud pages embed srcdoc frames; they are only acceptable inside the cloud app.
  if (target.href() == "about:srcdoc" && current && is_cloud_app_url(*current)) return true;
  // A refused about:srcdoc also lands here and is dropped, its scheme not being https.
  open_external(app, target);
  return false;
}

framework::NewWindowResponse deny_new_window(const framework::App& app, const url::Url& target,
                                             const framework::NewWindowFeatures&) {
  open_external(app, target);
  return framework::NewWindowResponse::deny;
}

void open_external(const framework::App& app, const url::Url& target) {
  if (target.scheme() != "https") return;
  if (target.has_credentials()) return;
  (void)framework::open_uri(app, target.href());
}

}  // namespace tovi::cloud_client
