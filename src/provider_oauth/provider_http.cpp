#include "provider_oauth/provider_http.h"

#include <fmt/format.h>

#include <chrono>

#include "framework/outside_json.h"

namespace tovi::provider_oauth {

namespace {

constexpr std::chrono::seconds request_time_limit{25};

const nlohmann::json* member(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

tl::expected<net::BlockingClient, std::string> provider_http_client(const net::ClientOptions& base, bool allow_http) {
  net::ClientOptions options = base;
  options.reply_timeout = request_time_limit;
  options.body_timeout = request_time_limit;
  options.total_timeout = request_time_limit;
  options.max_body_bytes = max_reply_bytes;  // the client's own bound, named here
  options.allow_http = allow_http;
  auto client = net::BlockingClient::create(std::move(options));
  if (!client) return tl::unexpected(client.error().render());
  return std::move(*client);
}

tl::expected<net::Response, std::string> post_form(const net::BlockingClient& client, std::string_view target,
                                                   const url::FormPairs& pairs) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return tl::unexpected(std::string("invalid request: the address is not a URL"));
  net::Request request;
  request.method = "POST";
  request.url = std::move(*parsed);
  request.headers = {{"User-Agent", std::string(provider_user_agent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = url::form_urlencode(pairs);
  auto response = client.send(request);
  if (!response) return tl::unexpected(response.error().render());
  return std::move(*response);
}

JsonReply read_json_reply(net::Response& response) {
  JsonReply reply{response.status(), std::nullopt};
  auto body = response.read_body();
  if (!body) return reply;
  if (auto value = framework::parse_outside_json(*body)) reply.body = std::move(*value);
  return reply;
}

tl::expected<nlohmann::json, std::string> check_provider_reply(const JsonReply& reply) {
  if (!reply.body) return tl::unexpected(std::string("The provider returned an unreadable sign-in response."));
  if (is_success(reply.status)) return *reply.body;
  return tl::unexpected(fmt::format("Provider sign-in failed ({}): {}", reply.status, refusal_detail(*reply.body)));
}

tl::expected<nlohmann::json, std::string> check_provider_response(net::Response& response) {
  return check_provider_reply(read_json_reply(response));
}

std::string refusal_detail(const nlohmann::json& reply) {
  const nlohmann::json* picked = nullptr;
  if (reply.is_object() && reply.contains("error_description")) {
    picked = member(reply, "error_description");
  } else {
    picked = member(reply, "error");
  }
  if (picked == nullptr || !picked->is_string()) return "request refused";
  return picked->get<std::string>();
}

std::optional<std::string> error_code(const nlohmann::json& reply) { return json_string(reply, "error"); }

std::optional<std::uint64_t> json_count(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* value = member(reply, name);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> json_string(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* value = member(reply, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

tl::expected<std::string, std::string> require_string_field(const nlohmann::json& reply, std::string_view name) {
  auto value = json_string(reply, name);
  if (!value || value->empty()) {
    return tl::unexpected(fmt::format("The provider omitted {} from its sign-in response.", name));
  }
  return std::move(*value);
}

tl::expected<std::string, std::string> verification_url_candidate(const nlohmann::json& reply) {
  if (auto complete = json_string(reply, "verification_uri_complete")) return std::move(*complete);
  return require_string_field(reply, "verification_uri");
}

}  // namespace tovi::provider_oauth
