#pragma once

// The shared state of model-provider sign-in: the one attempt the page may still finish
// or cancel, and a generation counter that every begin, matching cancel and page-load
// start moves on. Registered empty at start-up. The lock is taken before the provider
// slot's, never after it, and never held across an await.

#include <cstdint>
#include <optional>
#include <string>

#include "os/poisonable.h"
#include "url/url.h"

namespace tovi::desktop_model_auth {

struct ModelAuthAttempt {
  std::string attempt_id;
  url::Url cloud_base;  // the verified cloud base the attempt was begun under
  bool finishing = false;
};

struct ModelAuthState {
  std::optional<ModelAuthAttempt> current;
  std::uint64_t generation = 0;
};

struct ModelAuth {
  os::Poisonable<ModelAuthState> state;
};

}  // namespace tovi::desktop_model_auth
