#pragma once

// The cloud session cookie of a window's web view, and the cookie helpers the business
// login uses for the merchant site. The queries block until the event loop answers, so
// read_session_cookie and login_cookies are never called on the event-loop thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window/cookie.h"
#include "framework/window/window.h"
#include "url/url.h"

namespace tovi::cloud_client {

inline constexpr std::string_view secure_session_cookie_name = "__Secure-better-auth.session_token";
inline constexpr std::string_view session_cookie_name = "better-auth.session_token";

// The session cookie for `target` as "name=value", the secure name preferred; nothing
// when there is none or the store cannot be read.
std::optional<std::string> read_session_cookie(const framework::Window& window, const url::Url& target);

// The store's cookies for `target` whose name is one of `names`, in the store's order;
// nothing when the store cannot be read.
std::optional<std::vector<framework::Cookie>> login_cookies(const framework::Window& window,
                                                            std::span<const std::string_view> names,
                                                            const url::Url& target);

// The value of the best cookie named `name` that matches `target`: the last host-exact
// one, else the last one.
std::optional<std::string_view> find_site_cookie(const std::vector<framework::Cookie>& cookies,
                                                 const url::Url& target, std::string_view name);

// Domain (exact host, or a parent domain for the merchant cookies on https), path and
// secure test of one cookie against a URL.
bool cookie_matches_url(const framework::Cookie& cookie, const url::Url& target);

}  // namespace tovi::cloud_client
