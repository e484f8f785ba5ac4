#pragma once

// The process-wide login slot: one merchant login at a time, each with its own
// cancellation token, and the label of a login cancelled before it began.

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "business_login/cancel_token.h"
#include "os/poisonable.h"

namespace tovi::business_login {

struct CurrentLogin {
  std::string label;
  std::shared_ptr<CancelToken> token;
};

struct LoginSlotContents {
  std::optional<CurrentLogin> current_login;
  std::optional<std::string> cancelled_label;  // at most one remembered label
};

using LoginSlot = os::Poisonable<LoginSlotContents>;

// The one slot of the process.
LoginSlot& login_slot();

inline constexpr std::string_view login_window_busy_message = "请先完成或关闭已有的登录窗口。";

// No token (the label was cancelled before; the remembered label is consumed), the new
// login's token, or the busy message. Called with the lock held.
struct CancelledBefore {};
using BeginLogin = std::variant<CancelledBefore, std::shared_ptr<CancelToken>, std::string>;
BeginLogin begin_login_slot(LoginSlotContents& slot, std::string_view label);

// True when it cancelled the current login of that label (the slot is empty then);
// false when it remembered the label instead. Called with the lock held.
bool cancel_login_slot(LoginSlotContents& slot, std::string_view label);

// Empties the slot if it still holds this very token; never cancels it. Takes the lock.
void clear_login_slot(LoginSlot& slot, const std::shared_ptr<CancelToken>& token);

// Held by a login call from begin_login_slot to its end, however it ends.
class LoginSlotGuard {
 public:
  LoginSlotGuard(LoginSlot& slot, std::shared_ptr<CancelToken> token) : slot_(&slot), token_(std::move(token)) {}
  LoginSlotGuard(const LoginSlotGuard&) = delete;
  LoginSlotGuard& operator=(const LoginSlotGuard&) = delete;
  ~LoginSlotGuard() { clear_login_slot(*slot_, token_); }

  const std::shared_ptr<CancelToken>& token() const { return token_; }

 private:
  LoginSlot* slot_;
  std::shared_ptr<CancelToken> token_;
};

}  // namespace tovi::business_login
