#pragma once

// The shared state of model-provider sign-in: the current attempt and a generation
// counter. Registered empty at start-up.

#include <cstdint>
#include <optional>
#include <string>

#include "framework/poisonable.h"
#include "url/url.h"

namespace tovi::desktop_model_auth {

struct ModelAuthAttempt {
  std::string id;
  url::Url base;  // the verified cloud base the attempt belongs to
  bool finishing = false;
};

struct ModelAuthState {
  std::optional<ModelAuthAttempt> current;
  std::uint64_t generation = 0;
};

struct ModelAuth {
  framework::Poisonable<ModelAuthState> state;
};

}  // namespace tovi::desktop_model_auth
