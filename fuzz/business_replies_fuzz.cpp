// The cloud's replies in the business login on any bytes: a refused business session's
// body and the account check's api/me body. Each reader agrees with the same text read
// whole: a refusal code only from an object whose one "code" is that string, the expected
// account only from a reply whose /user/id is that id.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "business_login/account_reply.h"
#include "business_login/refusal.h"
#include "framework/config/outside_json.h"

namespace {

constexpr std::string_view account_id = "acct-9";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::business_login;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = tovi::framework::parse_outside_json(body);

  auto code = refusal_code(body);
  if (code) {
    check(whole && whole->is_object());
    auto member = whole->find("code");
    check(member != whole->end() && member->is_string() && member->get<std::string>() == *code);
  }
  check(!merchant_refusal_reason(code).message.empty());

  AccountReply account = read_account_reply(body, account_id);
  check((account == AccountReply::unreadable) == !whole);
  if (account == AccountReply::expected_account) {
    const auto& user = whole->at("user");
    check(user.is_object() && user.at("id") == account_id);
  }
  return 0;
}
