/*
 * Keeps the last finished page and the visited domains up to date from page-load events, under one
 * lock per event so that a reader holding it sees both change together.
 */
#include "business_login/page_state.h"

namespace tovi::business_login {

void record_page_load(LoginPageState& state, const url::Url& page, framework::PageLoadKind kind) {
  if (page.host_kind() == url::HostKind::domain) state.visited.insert(page.host());
  // Any other event clears the finished page, so the previous page stops matching while the next
  // one loads.
  if (kind == framework::PageLoadKind::finished) state.last_finished = page;
  else state.last_finished.reset();
}

bool is_last_finished_page(const std::optional<url::Url>& last_finished, const url::Url& target) {
  if (!last_finished) return false;
  return last_finished->origin() == target.origin() && last_finished->path() == target.path();
}

framework::PageLoadHook login_page_load_hook(SharedPageState state) {
  return [state = std::move(state)](const framework::Window&, const url::Url& page, framework::PageLoadKind kind) {
    auto locked = state->lock();
    if (locked) record_page_load(**locked, page, kind);
  };
}

}  // namespace tovi::business_login
