#include "business_login/login_watcher.h"

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "business_login/business_session.h"
#include "business_login/merchant_token.h"
#include "cloud_client/session_cookie.h"
#include "logging/log.h"

namespace tovi::business_login {

namespace {

// Cookie reads wait for the event loop. Each runs on a thread of its own, with copies of
// what it reads, and is waited for at most this long: a wedged loop is a failed read,
// never a hung watcher. While an abandoned read is still out, no other one starts.
constexpr std::chrono::seconds cookie_read_limit{5};

// Nothing comes back alike for a read that is busy, late or failed. The exchange tests and claims
// the flag in one step, so two calls cannot both start a read.
template <typename R>
std::optional<R> bounded_read(const std::shared_ptr<std::atomic<bool>>& busy, std::function<std::optional<R>()> read) {
  if (busy->exchange(true)) return std::nullopt;
  // Shared with the thread, because an abandoned read still sets its value after this function has
  // returned.
  auto promise = std::make_shared<std::promise<std::optional<R>>>();
  auto answer = promise->get_future();
  std::thread([busy, promise, read = std::move(read)] {
    auto value = read();
    busy->store(false);  // before the answer, so the next read may start at once
    promise->set_value(std::move(value));
  }).detach();
  // The future comes from a promise, so dropping it does not wait for the thread, as dropping one
  // from std::async could.
  if (answer.wait_for(cookie_read_limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

class WindowProbe final : public WatchProbe {
 public:
  explicit WindowProbe(const MerchantLoginWatch& watch) : watch_(watch) {}

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
  bool login_window_exists() override { return watch_.app.get_window(watch_.label).has_value(); }
  std::optional<std::string> session_cookie() override {
    // Nothing is read when the read fails: that counts as a changed session, as specified
    // for a store that cannot be read.
    std::function<std::optional<std::string>()> read = [window = watch_.main_window, url = watch_.callback_url] {
      return cloud_client::read_session_cookie(window, url);
    };
    return bounded_read(busy_, std::move(read));
  }
  std::optional<url::Url> login_window_url() override {
    auto current = watch_.login_window.current_url();
    if (!current) return std::nullopt;
    return std::move(*current);
  }
  std::optional<std::vector<framework::Cookie>> login_cookies(std::span<const std::string_view> names,
                                                              const url::Url& root) override {
    // The vector copies the views, not their text. The names must therefore refer to storage that
    // outlives a detached thread, as the constant arrays below do.
    std::function<std::optional<std::vector<framework::Cookie>>()> read =
        [window = watch_.login_window, wanted = std::vector<std::string_view>(names.begin(), names.end()), root] {
          return cloud_client::login_cookies(window, wanted, root);
        };
    return bounded_read(busy_, std::move(read));
  }

 private:
  // A reference, so the watch must outlive the probe. The reads copy what they need from it
  // because their threads may outlive both.
  const MerchantLoginWatch& watch_;
  // One flag for both kinds of cookie read: a login-cookie read still out also makes the next
  // session-cookie read return nothing.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr std::array<std::string_view, 2> merchant_cookie_names{merchant_token_cookie, merchant_site_cookie};
constexpr std::array<std::string_view, 1> token_cookie_names{merchant_token_cookie};

enum class BaselineStep { done, poisoned };

// Before completion, once the window has seen a second domain: the digests of the token
// values this domain shows now, recorded only while the window stays on `page`.
BaselineStep record_token_baseline(const MerchantLoginWatch& watch, WatchProbe& probe, TokenBaseline& baseline,
                                   const url::Url& page, const url::Url& root) {
  std::size_t visited = 0;
  {
    auto state = watch.page_state->lock();
    if (!state) return BaselineStep::poisoned;
    visited = (*state)->visited.size();
  }
  // The first record for a host stands, so token values that appear there later are not added to
  // the baseline.
  if (visited < 2 || baseline.contains(root.host())) return BaselineStep::done;
  auto cookies = probe.login_cookies(token_cookie_names, root);
  if (!cookies) return BaselineStep::done;
  // The cookies were read without the lock, and the window may have moved meanwhile. In that case
  // nothing is recorded and a later round tries again.
  auto again = read_login_window_url(probe, watch.page_state, *watch.target);
  if (!again || again->href() != page.href()) return BaselineStep::done;
  std::vector<Digest> digests;
  for (const auto& cookie : *cookies) digests.push_back(crypto::sha256(cookie.value));
  // An empty list is stored too: a host that showed no token cookie counts as recorded.
  baseline.emplace(root.host(), std::move(digests));
  return BaselineStep::done;
}

}  // namespace

std::unique_ptr<WatchProbe> window_probe(const MerchantLoginWatch& watch) {
  return std::make_unique<WindowProbe>(watch);
}

WatchResult run_merchant_watch(const MerchantLoginWatch& watch, WatchProbe& probe, const SendSession& send) {
  const auto deadline = probe.now() + login_deadline;
  TokenBaseline baseline;
  auto message = [](std::string_view text) {
    return WatchResult(framework::fail(framework::ErrorCode::failed, std::string(text)));
  };

  for (;;) {
    if (probe.now() >= deadline) {
      logging::warn(logging::target::business_login, "[merchant-login] native window login deadline exceeded");
      return message(login_timed_out_message);
    }
    if (watch.cancel_token->is_cancelled()) return false;
    if (!probe.login_window_exists()) return false;
    if (probe.session_cookie() != watch.session_cookie) return message(account_switched_message);

    auto page = read_login_window_url(probe, watch.page_state, *watch.target);
    if (!page) {
      probe.sleep(page_pause);
      continue;
    }
    auto root = page->join("/");
    if (!root || root->host_kind() != url::HostKind::domain) return message(invalid_shop_url_message);

    if (!is_login_complete(*watch.target, *page)) {
      if (record_token_baseline(watch, probe, baseline, *page, *root) == BaselineStep::poisoned)
        return message(page_state_unreadable_message);
      probe.sleep(page_pause);
      continue;
    }

    auto cookies = probe.login_cookies(merchant_cookie_names, *root);
    if (!cookies) {
      probe.sleep(cookie_pause);
      continue;
    }
    std::optional<std::string> token;
    {
      auto state = watch.page_state->lock();
      if (!state) return message(page_state_unreadable_message);
      auto entry = baseline.find(root->host());
      token = find_merchant_token(*cookies, *root, (*state)->visited,
                                  entry == baseline.end() ? nullptr : &entry->second);
    }
    auto site = merchant_site_id(*watch.target, *cookies, *root, watch.site_id);
    if (!token || !site) {
      probe.sleep(cookie_pause);
      continue;
    }
    if (auto result = send(*token, *site, *page)) return std::move(*result);
    // The window moved on before the callback went out: poll again at once.
  }
}

// Blocks until the login has a result. The probe and the send function both refer to this
// function's own copy of the watch, so neither may be kept after it returns.
WatchResult watch_merchant_login(MerchantLoginWatch watch) {
  auto probe = window_probe(watch);
  SendSession send = [&](const std::string& token, const std::string& site, const url::Url& page) {
    return send_business_session(watch, *probe, token, site, page);
  };
  return run_merchant_watch(watch, *probe, send);
}

}  // namespace tovi::business_login
