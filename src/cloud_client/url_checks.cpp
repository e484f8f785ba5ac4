#include "cloud_client/url_checks.h"

#include <tovi/build_config.h>

#include "framework/window/window.h"

namespace tovi::cloud_client {

namespace {

tl::unexpected<framework::Error> fail(std::string_view message) {
  return framework::fail(framework::ErrorCode::failed, std::string(message));
}

}  // namespace

framework::Result<url::Url> cloud_base_url_for(std::string_view app_url) {
  std::string text(app_url);
  text += '/';
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail("云服务配置无效。");
  if (parsed->scheme() != "https") return fail("正式版仅支持 HTTPS 云服务。");
  return std::move(*parsed);
}

framework::Result<url::Url> cloud_base_url() { return cloud_base_url_for(build::cloud_app_url); }

bool is_within_base(const url::Url& target, const url::Url& base) {
  std::string prefix = base.path();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  if (!(target.origin() == base.origin())) return false;
  if (target.has_credentials()) return false;

  const std::string path = target.path();
  if (path == prefix) return true;
  // With base "/app/" the prefix is "/app": "/app/x" passes, while "/apple" fails because the byte
  // after the prefix is 'l'. A root base leaves an empty prefix, so any path starting with '/'
  // passes.
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/';
}

bool is_cloud_app_url(const url::Url& target) {
  auto base = cloud_base_url();
  return base && is_within_base(target, *base);
}

bool is_local_page_url(const url::Url& target) {
  // Only the scheme form: an http(s) form would match whatever listens on loopback.
  if (target.scheme() != local_page_scheme) return false;
  if (!target.has_host() || target.host() != local_page_host) return false;
  const std::string path = target.path();
  if (!path.empty() && path != "/") return false;
  return !target.query() && !target.fragment();
}

bool is_loopback_http_url(const url::Url& target) {
  if (target.scheme() != "http") return false;
  const std::string& host = target.host();
  // The port is not compared, so any port will do.
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  return !target.has_credentials();
}

framework::Result<void> ensure_local_page(const framework::Window& window) {
  if (window.label() == main_window_label) {
    auto current = window.current_url();
    if (current && is_local_page_url(*current)) return {};
  }
  return fail(local_page_only_message);
}

}  // namespace tovi::cloud_client
