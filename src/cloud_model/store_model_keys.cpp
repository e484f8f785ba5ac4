#include "cloud_model/store_model_keys.h"

#include <chrono>
#include <optional>

#include "cloud_client/connection.h"
#include "cloud_client/session_cookie.h"
#include "cloud_client/url_checks.h"
#include "framework/app/app.h"
#include "framework/app/runtime.h"
#include "framework/config/outside_json.h"
#include "net/async_client.h"

namespace tovi::cloud_model {

namespace {

using framework::ErrorCode;
using framework::fail;

constexpr std::chrono::seconds account_check_timeout{10};

StoreReply reject(std::string_view message) { return fail(ErrorCode::failed, std::string(message)); }

// A header value the page or the web view gave: control bytes (other than a tab) would
// be sent raw by libcurl and could add headers of their own.
bool is_sendable_header_value(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed. Without the cast, a byte such as 0xC3 would compare as negative,
    // fall below 0x20 and be refused as a control byte.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Steps 4 to 6: GET api/me with the session cookie and the account header; the reply must
// name `actor` under /user/id.
asio::awaitable<framework::Result<void>> check_account(url::Url me, std::string cookie, std::string actor) {
  const auto unverified = fail(ErrorCode::failed, std::string(account_unverified_message));
  if (!is_sendable_header_value(cookie) || !is_sendable_header_value(actor)) co_return unverified;
  auto client = net::AsyncClient::create();
  if (!client) co_return unverified;
  net::AsyncRequest request;
  request.http.method = "GET";
  request.http.url = std::move(me);
  request.http.headers = {{"cookie", cookie}, {"x-quenlix-account-id", actor}};
  request.timeout = account_check_timeout;
  net::AsyncResult reply = co_await client->send(std::move(request));
  if (!reply || (reply->status >= 400 && reply->status <= 599)) co_return unverified;
  auto body = framework::parse_outside_json(reply->body);
  if (!body) co_return unverified;
  static const nlohmann::json::json_pointer user_id("/user/id");
  if (!body->contains(user_id) || !body->at(user_id).is_string() || body->at(user_id).get_ref<const std::string&>() != actor)
    co_return fail(ErrorCode::failed, std::string(account_changed_message));
  co_return framework::Result<void>{};
}

}  // namespace

tl::expected<StoreModelKeysArgs, std::string> decode_store_model_keys(const framework::PageCall& call) {
  auto actor = call.text("actor");
  if (!actor) return tl::unexpected(actor.error());
  const auto& args = call.args();
  auto keys = args.is_object() ? args.find("keys") : args.end();
  if (!args.is_object() || keys == args.end())
    return tl::unexpected(framework::bridge_error::missing_key(call.command(), "keys"));
  if (!keys->is_array())
    return tl::unexpected(framework::bridge_error::invalid_argument(call.command(), "keys", "a list of model keys"));
  StoreModelKeysArgs decoded{std::move(*actor), {}};
  for (const auto& element : *keys) {
    auto key = read_model_key_input(element);
    if (!key)
      return tl::unexpected(framework::bridge_error::invalid_argument(
          call.command(), "keys", "a list of model keys: " + framework::to_message(key.error())));
    decoded.keys.push_back(std::move(*key));
  }
  return decoded;
}

asio::awaitable<StoreReply> store_model_keys(framework::Window window, StoreModelKeysArgs args) {
  auto base = cloud_client::verified_cloud_base(window);
  if (!base) co_return tl::unexpected(base.error());
  auto me = base->join("api/me");
  if (!me) co_return reject(invalid_model_service_message);

  framework::App app = window.app();
  framework::Runtime& runtime = app.runtime();
  // Cookie queries wait for the event loop: they run on the blocking pool.
  auto read_cookie = [window, target = *me]() { return cloud_client::read_session_cookie(window, target); };
  std::optional<std::string> cookie;
  try {
    cookie = co_await runtime.run_blocking(read_cookie);
  } catch (...) {
    cookie.reset();  // a read that failed counts as no cookie
  }
  if (!cookie) co_return reject(sign_in_to_save_message);

  auto checked = co_await check_account(*me, *cookie, args.actor);
  if (!checked) co_return tl::unexpected(checked.error());

  std::optional<std::string> cookie_again;
  try {
    cookie_again = co_await runtime.run_blocking(read_cookie);
  } catch (...) {
    cookie_again.reset();  // a read that failed counts as no cookie
  }
  if (!cookie_again || *cookie_again != *cookie) co_return reject(account_changed_message);

  auto current = window.current_url();
  if (!current) co_return reject(settings_window_unavailable_message);
  if (!cloud_client::is_within_base(*current, *base)) co_return reject(account_changed_message);

  auto folder = app.app_data_dir();
  if (!folder) co_return reject(key_storage_unavailable_message);

  // The job owns copies of what it uses: it keeps running if this task is abandoned.
  auto save = [keys = std::move(args.keys), folder = *folder, base = *base, actor = args.actor]() {
    return save_model_keys(keys, folder, base, actor);
  };
  std::optional<framework::Result<void>> saved;
  try {
    saved = co_await runtime.run_blocking(std::move(save));
  } catch (...) {
    saved.reset();  // a save that threw, or a stopped pool, is a store that is unavailable
  }
  if (!saved) co_return reject(key_storage_unavailable_message);
  if (!*saved) co_return tl::unexpected(saved->error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tovi::cloud_model
