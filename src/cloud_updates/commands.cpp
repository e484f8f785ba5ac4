#include "cloud_updates/commands.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "cloud_client/url_checks.h"
#include "cloud_updates/cloud_updates.h"
#include "cloud_updates/update_check.h"
#include "framework/app/runtime.h"
#include "framework/config/context.h"
#include "framework/desktop/dialog.h"

namespace tovi::cloud_updates {

namespace {

using framework::App;
using framework::CommandResult;
using framework::PageCall;
using framework::Window;

constexpr std::string_view page_unavailable_message = "Shell updates are unavailable from this page.";
constexpr std::string_view download_failed_message = "Could not download and verify the desktop update. Try again.";
constexpr std::string_view unfinished_message = "Desktop update did not finish. Try again.";
constexpr std::string_view install_failed_message = "Could not install the desktop update. Try again.";

CommandResult reject(std::string_view message) { return tl::unexpected(std::string(message)); }

// The views point at string literals, so they stay valid for the whole run. A message needs its
// two placeholders in this order, running version first, because they are filled by position.
struct DialogTexts {
  std::string_view title;
  std::string_view message;  // from v{} to v{}
  std::string_view confirm;
  std::string_view decline;
};

constexpr DialogTexts chinese_texts{"更新 Tovi Bot", "从 v{} 更新到 v{}。下载并验证后，应用将重启。", "更新并重启", "稍后"};
constexpr DialogTexts english_texts{"Update Tovi Bot",
                                    "Update from v{} to v{}. The app restarts after the download is verified.",
                                    "Update and restart", "Later"};

framework::MessageDialogOptions confirmation_dialog(const App& app, const Window& window, std::string_view locale,
                                                    const std::string& version) {
  // The prefix test is case-sensitive: "zh" and "zh-CN" pick the Chinese texts, while "en" or an
  // empty locale gets the English ones.
  const DialogTexts& texts = locale.starts_with("zh") ? chinese_texts : english_texts;
  framework::MessageDialogOptions options;
  options.title = std::string(texts.title);
  options.message = fmt::format(fmt::runtime(texts.message), app.config().version, version);
  options.buttons = framework::MessageDialogButtons::custom(std::string(texts.confirm), std::string(texts.decline));
  options.parent_label = window.label();
  return options;
}

// The steps of a run after its gate opened; the answer it ends with (the caller returns
// to idle). A successful installation never comes back.
asio::awaitable<CommandResult> update_run(App app, Window window, std::string locale) {
  CloudUpdates& updates = app.state<CloudUpdates>();
  auto check = [app] { return check_shell_update(app); };
  auto found = co_await app.runtime().run_blocking(std::move(check));
  if (!found) co_return reject(framework::to_message(found.error()));
  if (!updates.set_latest_version(*found)) co_return reject(status_unavailable_message);
  if (!*found) co_return nullptr;
  const auto update = std::make_shared<const framework::Update>(std::move(**found));

  if (!ensure_shell_update_page(window)) co_return reject(page_unavailable_message);
  auto options = confirmation_dialog(app, window, locale, update->version);
  const bool confirmed = co_await framework::ask_message_dialog(std::move(options));
  if (!confirmed) co_return nullptr;

  if (!updates.set_phase_downloading()) co_return reject(status_unavailable_message);
  auto download = [update, &updates] {
    auto progress = [&updates](std::size_t chunk, std::optional<std::uint64_t> length) {
      (void)updates.add_download_progress(chunk, length);
    };
    return update->download(progress, [] {});
  };
  auto downloaded = co_await app.runtime().run_blocking(std::move(download));
  if (!downloaded) co_return reject(download_failed_message);

  if (!updates.set_phase_restarting()) co_return reject(status_unavailable_message);
  auto package = std::make_shared<const framework::UpdatePackage>(std::move(*downloaded));
  // The installation ends the process when it succeeds; it comes back only with what failed.
  auto install = [update, package] { return update->install(*package); };
  try {
    co_await app.runtime().run_blocking(std::move(install));
  } catch (const std::exception&) {
    co_return reject(unfinished_message);
  }
  co_return reject(install_failed_message);
}

asio::awaitable<CommandResult> cloud_shell_update_status(Window window) {
  if (auto page = ensure_shell_update_page(window); !page) co_return reject(framework::to_message(page.error()));
  auto status = window.app().state<CloudUpdates>().status_snapshot();
  if (!status) co_return reject(status_unavailable_message);
  co_return status->to_json();
}

asio::awaitable<CommandResult> cloud_request_shell_update(Window window, std::string locale) {
  if (auto page = ensure_shell_update_page(window); !page) co_return reject(framework::to_message(page.error()));
  App app = window.app();
  CloudUpdates& updates = app.state<CloudUpdates>();
  auto opened = updates.try_start_update();
  if (!opened) co_return reject(status_unavailable_message);
  if (!*opened) co_return nullptr;

  CommandResult answer = reject(unfinished_message);
  try {
    answer = co_await update_run(app, window, std::move(locale));
  } catch (const std::exception&) {
    // A step that failed unexpectedly still ends the run, so the next request can start one.
  }
  if (!updates.set_phase_idle()) co_return reject(status_unavailable_message);
  co_return answer;
}

}  // namespace

framework::Result<void> ensure_shell_update_page(const Window& window) {
  auto unavailable = [] {
    return framework::fail(framework::ErrorCode::failed, std::string(page_unavailable_message));
  };
  if (window.app().config().plugin("updater") == nullptr) return unavailable();
  if (window.label() != cloud_client::main_window_label) return unavailable();
  auto current = window.current_url();
  if (!current || !cloud_client::is_cloud_app_url(*current)) return unavailable();
  return {};
}

void register_commands(framework::CommandRegistry& registry) {
  registry.add("cloud_shell_update_status", cloud_shell_update_status);
  registry.add<std::string>(
      "cloud_request_shell_update", [](const PageCall& call) { return call.text("locale"); },
      cloud_request_shell_update);
}

framework::Result<void> start_shell_updates(framework::App& app) {
  return start_shell_updates_every(app, update_check_interval, {});
}

}  // namespace tovi::cloud_updates
