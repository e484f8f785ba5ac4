#include "business_login/merchant_watch.h"

#include "business_login/login_navigation.h"

namespace tovi::business_login {

std::optional<url::Url> read_login_window_url(WatchProbe& probe, const SharedPageState& state,
                                              const LoginTarget& target) {
  auto current = probe.login_window_url();
  if (!current) return std::nullopt;
  {
    auto locked = state->lock();
    if (!locked || !is_last_finished_page((*locked)->last_finished, *current)) return std::nullopt;
  }
  if (!is_allowed_login_url(target, *current)) return std::nullopt;
  return current;
}

}  // namespace tovi::business_login
