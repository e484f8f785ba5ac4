#include "business_login/account_reply.h"

#include <nlohmann/json.hpp>

#include "framework/config/outside_json.h"

namespace tovi::business_login {

AccountReply read_account_reply(std::string_view body, std::string_view expected_account_id) {
  auto reply = framework::parse_outside_json(body);
  if (!reply) return AccountReply::unreadable;
  static const nlohmann::json::json_pointer user_id("/user/id");
  if (!reply->contains(user_id)) return AccountReply::other_account;
  const nlohmann::json& id = reply->at(user_id);
  if (!id.is_string() || id.get_ref<const std::string&>() != expected_account_id) return AccountReply::other_account;
  return AccountReply::expected_account;
}

}  // namespace tovi::business_login
