#pragma once

// Reading the cloud's refusal of a business session: the reason code of the reply's body
// and what the page is told for it. Plain functions over bytes, so the fuzz build
// compiles them as they are.

#include <optional>
#include <string>
#include <string_view>

namespace tovi::business_login {

inline constexpr std::string_view not_accepted_message = "服务未接受本次业务登录，请重新打开连接再试。";

// The "code" of a refusing reply's body: a JSON object holding "code" once, as a string.
std::optional<std::string> refusal_code(std::string_view body);

struct RefusalReason {
  std::string_view log_reason;
  std::string_view message;
};
RefusalReason merchant_refusal_reason(const std::optional<std::string>& code);

}  // namespace tovi::business_login
