#pragma once

// What the shell asks of model-provider sign-in before that subsystem exists.

#include "framework/app.h"

namespace tovi::cloud_client {

// Drops the current sign-in attempt of the page and cancels its provider flow. Called
// for every page that starts loading in the main window. Nothing to drop while model
// sign-in is not part of this build.
void abandon_model_sign_in(const framework::App& app);

}  // namespace tovi::cloud_client
