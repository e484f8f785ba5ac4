/*
 * Sends the form POSTs of the provider flows and reads their replies. A flow makes a client with
 * provider_http_client, passes it to post_form, and hands the response to read_json_reply, or to
 * check_provider_response when a refusal should simply become an error. Transport failures come
 * back as Result errors, while the status and body are judged later by the functions of
 * provider_reply.h.
 */
#include "provider_oauth/provider_http.h"

#include <chrono>

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::chrono::seconds request_time_limit{25};

}  // namespace

framework::Result<net::BlockingClient> provider_http_client(const net::ClientOptions& base, bool allow_http) {
  net::ClientOptions options = base;
  options.reply_timeout = request_time_limit;
  options.body_timeout = request_time_limit;
  options.total_timeout = request_time_limit;
  options.max_body_bytes = max_reply_bytes;  // the client's own bound, named here
  options.allow_http = allow_http;
  // The limits are set on a copy, so the caller's base options stay as they were.
  auto client = net::BlockingClient::create(std::move(options));
  if (!client) return fail(ErrorCode::failed, client.error().render());
  return std::move(*client);
}

framework::Result<net::Response> post_form(const net::BlockingClient& client, std::string_view target,
                                           const url::FormPairs& pairs) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return fail(ErrorCode::failed, "invalid request: the address is not a URL");
  net::Request request;
  request.method = "POST";
  request.url = std::move(*parsed);
  request.headers = {{"User-Agent", std::string(provider_user_agent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = url::form_urlencode(pairs);
  auto response = client.send(request);
  if (!response) return fail(ErrorCode::failed, response.error().render());
  return std::move(*response);
}

JsonReply read_json_reply(net::Response& response) {
  auto body = response.read_body();
  // A body that breaks off looks the same as one that is no JSON: the status stays and the body is
  // empty, so callers need one test for both.
  if (!body) return JsonReply{response.status(), std::nullopt};
  return json_reply(response.status(), *body);
}

framework::Result<nlohmann::json> check_provider_response(net::Response& response) {
  return check_provider_reply(read_json_reply(response));
}

}  // namespace tovi::provider_oauth
