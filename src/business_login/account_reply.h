#pragma once

// Reading the cloud's api/me reply in the business login's account check. A plain
// function over bytes, so the fuzz build compiles it as it is.

#include <string_view>

namespace tovi::business_login {

enum class AccountReply {
  unreadable,      // no JSON (nested too deeply included)
  other_account,   // "/user/id" missing, no string, or another id
  expected_account,
};

AccountReply read_account_reply(std::string_view body, std::string_view expected_account_id);

}  // namespace tovi::business_login
