#include "business_login/trusted_caller.h"

#include "cloud_client/connection.h"
#include "cloud_client/url_checks.h"
#include "cloud_client/window_handlers.h"
#include "framework/app/app.h"

namespace tovi::business_login {

bool is_trusted_app_caller(const framework::Window& caller) {
  if (caller.label() != cloud_client::main_window_label) return false;
  auto current = caller.current_url();  // an unreadable URL is a failed check
  if (!current || !cloud_client::is_cloud_app_url(*current)) return false;
  // The state is looked up as a pointer, so an application without a registered Connection is
  // refused.
  auto* connection = caller.app().try_state<cloud_client::Connection>();
  return connection && connection->verified.load();
}

}  // namespace tovi::business_login
