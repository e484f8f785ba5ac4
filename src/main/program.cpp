/*
 * Fills one ShellParts value with state registrations, command registrars and hooks, and returns
 * it; the lambdas are only stored here and do their work when called with a Builder.
 */
#include "main/program.h"

#include "business_login/commands.h"
#include "cloud_model/commands.h"
#include "cloud_updates/cloud_updates.h"
#include "cloud_updates/commands.h"
#include "desktop_model_auth/commands.h"
#include "desktop_model_auth/model_auth.h"

namespace tovi::main {

cloud_client::ShellParts shell_parts() {
  cloud_client::ShellParts parts;
  // The type to manage is a template argument, which a list cannot hold, so a lambda fixes it.
  parts.states_before.push_back([](framework::Builder& b) { b.manage<desktop_model_auth::ModelAuth>(); });
  parts.states_after.push_back([](framework::Builder& b) { b.manage<cloud_updates::CloudUpdates>(); });
  parts.commands = {cloud_model::register_commands, desktop_model_auth::register_commands,
                    business_login::register_commands, cloud_updates::register_commands};
  parts.hooks.abandon_model_sign_in = desktop_model_auth::abandon_model_sign_in;
  parts.hooks.start_shell_updates = cloud_updates::start_shell_updates;
  return parts;
}

}  // namespace tovi::main
