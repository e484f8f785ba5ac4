#pragma once

// The merchant login window's page-load bookkeeping, kept by its page-load hook on the
// main thread and read by the watcher.

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "framework/app/hooks.h"
#include "os/poisonable.h"
#include "url/url.h"

namespace tovi::business_login {

struct LoginPageState {
  // The URL of the last page-load event when that was a finished one.
  std::optional<url::Url> last_finished;
  // Every DNS domain a page-load event showed; never shrinks.
  std::unordered_set<std::string> visited;
};

using SharedPageState = std::shared_ptr<os::Poisonable<LoginPageState>>;

void record_page_load(LoginPageState& state, const url::Url& page, framework::PageLoadKind kind);

// Same origin and path as the last finished page; query and fragment are not compared.
bool is_last_finished_page(const std::optional<url::Url>& last_finished, const url::Url& target);

// The window's page-load hook: records every event; a poisoned state is left alone.
framework::PageLoadHook login_page_load_hook(SharedPageState state);

}  // namespace tovi::business_login
