/*
 * Implements the sign-in hook as an empty function that leaves the application untouched.
 */
#include "cloud_client/model_sign_in.h"

namespace tovi::cloud_client {

void abandon_model_sign_in(const framework::App&) {}

}  // namespace tovi::cloud_client
