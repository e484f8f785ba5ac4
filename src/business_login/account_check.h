#pragma once

// The check that the cloud account the page speaks for is still the one signed in to
// the cloud service. Blocking; runs on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "business_login/login_watcher.h"
#include "framework/error.h"
#include "framework/window/window.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::business_login {

inline constexpr std::string_view account_unverifiable_message = "无法核验发起商家登录的账号。";

// GET api/me with the expected id and the session cookie (an empty Cookie header when
// there is none); success when "/user/id" is that id as a JSON string.
framework::Result<void> verify_account_id(const net::BlockingClient& client, const url::Url& account_url,
                                          const std::optional<std::string>& session_cookie,
                                          const std::string& expected_account_id);

// The main window's session cookie for the callback URL (possibly none) once the
// account is confirmed; else an error whose message is for the page.
framework::Result<std::optional<std::string>> check_business_account(
    const framework::Window& main_window, const url::Url& callback_url, const url::Url& account_url,
    const std::string& expected_account_id, const ClientFactory& client_factory);

// cloud_http_client with the shell's message when it cannot be built.
framework::Result<net::BlockingClient> business_http_client();

}  // namespace tovi::business_login
