#pragma once

// Where a page or a request may go: the cloud base, URLs inside the cloud application,
// the local connection page, loopback http, and the local-page caller check. The
// predicates are pure and may run on any thread; none of them logs.

#include <string>
#include <string_view>

#include "cloud_client/main_window.h"
#include "framework/error.h"
#include "url/url.h"

namespace tovi::framework {
class Window;
}

namespace tovi::cloud_client {

// The built-in cloud application URL followed by "/", parsed; or "云服务配置无效。" /
// "正式版仅支持 HTTPS 云服务。". Computed afresh on every call.
framework::Result<url::Url> cloud_base_url();
// The same rule for any application URL text (the built-in one is a build constant).
framework::Result<url::Url> cloud_base_url_for(std::string_view app_url);

// The URL lies at or below the base's path, on the base's origin, without credentials.
bool is_within_base(const url::Url& target, const url::Url& base);

// is_within_base of the cloud base; false when the cloud base cannot be built.
bool is_cloud_app_url(const url::Url& target);

// The root of the local page origin, without query or fragment.
bool is_local_page_url(const url::Url& target);

// Plain http on 127.0.0.1, localhost or [::1], without credentials.
bool is_loopback_http_url(const url::Url& target);

// The caller is the main window showing the local page root, or "只有本地连接页面可以请求连接。".
framework::Result<void> ensure_local_page(const framework::Window& window);

inline constexpr std::string_view local_page_only_message = "只有本地连接页面可以请求连接。";

}  // namespace tovi::cloud_client
