#include "business_login/authorize_business.h"

#include "business_login/account_check.h"
#include "business_login/cancel_race.h"
#include "business_login/login_navigation.h"
#include "business_login/login_request.h"
#include "business_login/login_slot.h"
#include "business_login/page_state.h"
#include "business_login/trusted_caller.h"
#include "cloud_client/url_checks.h"
#include "framework/app/main_thread.h"
#include "framework/app/runtime.h"
#include "framework/window/window_builder.h"
#include "logging/log.h"

namespace tovi::business_login {

namespace {

using framework::CommandResult;

CommandResult reject(std::string_view message) { return tl::unexpected(std::string(message)); }

constexpr std::string_view bad_address_message = "连接地址无效。";
constexpr std::string_view window_failed_message = "业务登录窗口已打开或暂时无法打开。";

// Cancel steps, with the slot's lock held on entry (released before the window is closed).
CommandResult cancel_login(framework::App app, const std::string& label,
                           std::optional<LoginSlot::Guard>& locked) {
  if (label == default_login_label) return reject("请提供本次商家登录的请求标识。");
  const bool cancelled = cancel_login_slot(**locked, label);
  locked.reset();
  // False is the reply whether or not a login was found, so from here on the caller sees an error
  // only when the window exists and will not close.
  if (!cancelled) return false;
  auto window = app.get_window(label);
  if (!window) return false;
  if (!window->close()) return reject("无法关闭本次商家登录窗口。");
  return false;
}

// The window test, the build and the destroyed listener, in one main-thread turn.
struct OpenWindow {
  framework::App app;
  std::string label;
  std::shared_ptr<const LoginTarget> target;
  std::shared_ptr<CancelToken> token;
  SharedPageState page_state;

  framework::Result<framework::Window> operator()() const {
    if (login_window_open(app))
      return framework::fail(framework::ErrorCode::failed, std::string(login_window_busy_message));
    framework::WindowBuilder builder(app, label, framework::WebviewUrl::to(target->login_page));
    // No data folder of its own: the login windows' shared default, not the main profile.
    builder.title(std::string(merchant_window_title))
        .inner_size(1120, 630)
        .page_bridge(false)
        // Whatever the hook would refuse is refused before a request leaves.
        .guard_navigation(login_navigation_rule(*target))
        .on_navigation(login_navigation_hook(app, label, target, token))
        .on_page_load(login_page_load_hook(page_state))
        .on_new_window(deny_login_new_window);
    auto window = builder.build();
    if (!window) {
      logging::warn(logging::target::business_login, "[merchant-login] native window failed to open");
      return framework::fail(window.error().code, std::string(window_failed_message));
    }
    auto cancel_on_destroy = [token = token](const framework::Window&, framework::WindowEvent&) { token->cancel(); };
    if (!window->on(framework::WindowEventKind::destroyed, std::move(cancel_on_destroy))) token->cancel();
    logging::info(logging::target::business_login, "[merchant-login] native window opened");
    return std::move(*window);
  }
};

}  // namespace

asio::awaitable<CommandResult> authorize_business(framework::Window caller, AuthorizeBusinessArgs args,
                                                  BusinessLoginServices services) {
  if (!is_trusted_app_caller(caller)) co_return reject(business_caller_message);
  auto base = cloud_client::cloud_base_url();
  if (!base) co_return reject(framework::to_message(base.error()));
  auto label = check_login_request(args);
  if (!label) co_return reject(framework::to_message(label.error()));
  framework::App app = caller.app();

  std::shared_ptr<CancelToken> token;
  {
    auto slot = login_slot().lock();
    if (!slot) co_return reject("无法获取登录窗口状态。");
    std::optional<LoginSlot::Guard> locked(std::move(*slot));
    if (args.cancel) co_return cancel_login(app, *label, locked);
    BeginLogin begun = begin_login_slot(**locked, *label);
    if (std::holds_alternative<CancelledBefore>(begun)) co_return CommandResult(false);
    if (auto* busy = std::get_if<std::string>(&begun)) co_return reject(*busy);
    token = std::get<std::shared_ptr<CancelToken>>(begun);
  }
  LoginSlotGuard guard(login_slot(), token);

  auto callback_url = base->join("api/plugins/servers/" + args.server_id + "/business-session");
  if (!callback_url) co_return reject(bad_address_message);
  auto target = merchant_login_url(args.bot_id.has_value(), args.login_url, args.site_id);
  if (!target) co_return reject(framework::to_message(target.error()));
  auto account_url = base->join("api/me");
  if (!account_url) co_return reject(bad_address_message);

  framework::BlockingPool& pool = app.runtime().blocking_pool();
  using AccountCheck = framework::Result<std::optional<std::string>>;
  auto check = [caller, callback = *callback_url, account = *account_url, expected = args.expected_account_id,
                factory = services.client_factory]() {
    return check_business_account(caller, callback, account, expected, factory);
  };
  RaceOutcome<AccountCheck> checked = co_await race_with_cancel<AccountCheck>(pool, token, std::move(check));
  if (std::holds_alternative<Cancelled>(checked)) co_return CommandResult(false);
  if (std::holds_alternative<JobFailed>(checked)) co_return reject("无法核验 Tovi Bot 登录状态。");
  AccountCheck& account = std::get<AccountCheck>(checked);
  if (!account) co_return reject(framework::to_message(account.error()));
  if (!*account) co_return reject("请先登录 Tovi Bot。");
  if (token->is_cancelled()) co_return CommandResult(false);

  auto shared_target = std::make_shared<const LoginTarget>(std::move(*target));
  auto page_state = std::make_shared<os::Poisonable<LoginPageState>>();
  OpenWindow open{app, *label, shared_target, token, page_state};
  auto opened = co_await framework::invoke(app, std::move(open));
  if (!opened) co_return reject(window_failed_message);
  if (!*opened) co_return reject(framework::to_message(opened->error()));
  framework::Window login_window = std::move(**opened);

  MerchantLoginWatch watch{app,
                           caller,
                           login_window,
                           *label,
                           *callback_url,
                           args.version,
                           args.expected_account_id,
                           *base,
                           std::move(**account),
                           args.site_id,
                           args.bot_id,
                           args.challenge_id,
                           token,
                           page_state,
                           shared_target,
                           services.client_factory,
                           services.channel_opener};
  auto run_watch = [watch = std::move(watch)]() mutable { return watch_merchant_login(std::move(watch)); };
  RaceOutcome<WatchResult> watched = co_await race_with_cancel<WatchResult>(pool, token, std::move(run_watch));
  CommandResult result = CommandResult(false);
  if (std::holds_alternative<JobFailed>(watched)) result = reject("业务登录未完成，请重试。");
  else if (auto* ended = std::get_if<WatchResult>(&watched))
    result = *ended ? CommandResult(**ended) : reject(framework::to_message(ended->error()));

  // Read the mark before closing: closing destroys the window, and its destroyed hook cancels the token,
  // which would otherwise make a completed login look cancelled to the check below.
  const bool cancelled = token->is_cancelled();
  (void)login_window.close();
  if (!cancelled) (void)caller.set_focus();
  co_return result;
}

}  // namespace tovi::business_login
