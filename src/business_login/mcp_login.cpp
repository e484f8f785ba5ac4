#include "business_login/mcp_login.h"

#include "business_login/login_navigation.h"
#include "business_login/login_request.h"
#include "business_login/login_slot.h"
#include "framework/app/main_thread.h"
#include "framework/window/window_builder.h"

namespace tovi::business_login {

namespace {

constexpr std::size_t max_url_bytes = 4096;

bool is_https_without_credentials(const url::Url& target) {
  return target.scheme() == "https" && !target.has_credentials();
}

tl::unexpected<framework::Error> fail(std::string_view message,
                                      framework::ErrorCode code = framework::ErrorCode::failed) {
  return framework::fail(code, std::string(message));
}

}  // namespace

std::string mcp_login_title(const url::Url& page) { return "MCP 登录 · " + page.host() + " · Tovi Bot"; }

// The hook holds the label instead of a window because it is made before the window is built. It
// looks the window up at each allowed navigation, and if none is found it skips the title and
// still allows the load.
framework::NavigationHook mcp_login_navigation_hook(framework::App app, std::string label) {
  return [app = std::move(app), label = std::move(label)](const url::Url& target) {
    if (!is_https_without_credentials(target)) return false;
    if (auto window = app.get_window(label)) (void)window->set_title(mcp_login_title(target));
    return true;
  };
}

asio::awaitable<framework::Result<void>> open_mcp_login_window(framework::App app, std::string request_id,
                                                               std::optional<std::string> url) {
  using Outcome = framework::Result<void>;
  if (!is_uuid_text(request_id)) co_return Outcome(fail("登录请求标识无效。"));
  std::string label = std::string(mcp_label_prefix) + request_id;
  if (!url) {
    if (auto window = app.get_window(label)) (void)window->close();
    co_return Outcome();
  }
  if (url->size() > max_url_bytes) co_return Outcome(fail("登录地址无效。"));
  auto page = url::Url::parse(*url);
  if (!page) co_return Outcome(fail("登录地址无效。"));
  if (!is_https_without_credentials(*page)) co_return Outcome(fail("MCP 登录需要无内嵌凭据的 HTTPS 地址。"));

  // The one-window test and the build in one main-thread turn, so two calls cannot both
  // pass the test.
  auto open = [app, label, page = std::move(*page)]() -> Outcome {
    if (login_window_open(app)) return fail(login_window_busy_message);
    framework::WindowBuilder builder(app, label, framework::WebviewUrl::to(page));
    builder.title(mcp_login_title(page))
        .inner_size(1120, 630)
        .page_bridge(false)
        // Whatever the hook would refuse (anything but https without credentials) is
        // refused before a request leaves.
        .guard_navigation(framework::NavigationRule{{}, framework::NavigationRule::Https{}})
        .on_navigation(mcp_login_navigation_hook(app, label))
        .on_new_window(deny_login_new_window);
    if (auto window = builder.build(); !window) return fail("无法打开 MCP 登录窗口。", window.error().code);
    return {};
  };
  auto opened = co_await framework::invoke(app, std::move(open));
  if (!opened) co_return Outcome(fail("无法打开 MCP 登录窗口。", opened.error().code));
  co_return *opened;
}

}  // namespace tovi::business_login
