#pragma once

// The main window's page-load hook: a started load abandons a pending model sign-in,
// and every started load of a cloud-application URL arms a one-shot 15 s watchdog that
// sends the window back to the local page unless another cloud-application page-load
// event comes first.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "cloud_client/main_window.h"
#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "url/url.h"

namespace tovi::cloud_client {

inline constexpr std::string_view watchdog_message = "云端页面加载未完成，请检查网络与 HTTPS 证书后重试。";
inline constexpr std::chrono::seconds watchdog_delay{15};

void on_cloud_page_load(const framework::Window& window, const url::Url& url, framework::PageLoadKind kind);

// The body of a watchdog thread, after its sleep: acts only when no cloud-application
// page-load event has come since the one that armed it.
void page_load_watchdog(framework::App app, std::uint64_t expected_generation);

namespace detail {
// The hook with the watchdog's delay given, so tests need not wait 15 s.
void on_cloud_page_load(const framework::Window& window, const url::Url& url, framework::PageLoadKind kind,
                        std::chrono::milliseconds delay);
}  // namespace detail

}  // namespace tovi::cloud_client
