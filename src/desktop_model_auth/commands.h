#pragma once

// The page commands of model-provider sign-in, and the page-load call that drops a
// pending sign-in.

#include "framework/app/app.h"
#include "framework/bridge/commands.h"

namespace tovi::desktop_model_auth {

// model_auth_begin, model_auth_finish and model_auth_cancel.
void register_commands(framework::CommandRegistry& registry);

// Drops the current sign-in attempt of the page and cancels its provider flow. Called
// for every page that starts loading in the main window.
void abandon_model_sign_in(const framework::App& app);

}  // namespace tovi::desktop_model_auth
