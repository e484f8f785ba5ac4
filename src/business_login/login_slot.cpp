/*
 * Moves the slot between empty and occupied: beginning fills it, cancelling or clearing empties
 * it, and a cancel without a matching login leaves its label for a later begin.
 */
#include "business_login/login_slot.h"

namespace tovi::business_login {

LoginSlot& login_slot() {
  static LoginSlot slot;
  return slot;
}

BeginLogin begin_login_slot(LoginSlotContents& slot, std::string_view label) {
  // First, so a remembered cancel answers even while another login holds the slot.
  if (slot.cancelled_label && *slot.cancelled_label == label) {
    slot.cancelled_label.reset();
    return CancelledBefore{};
  }
  if (slot.current_login) return std::string(login_window_busy_message);
  auto token = std::make_shared<CancelToken>();
  slot.current_login = CurrentLogin{std::string(label), token};
  return token;
}

bool cancel_login_slot(LoginSlotContents& slot, std::string_view label) {
  if (slot.current_login && slot.current_login->label == label) {
    auto token = std::move(slot.current_login->token);
    slot.current_login.reset();
    token->cancel();
    return true;
  }
  // Replaces any label remembered earlier: after cancels for A and then B, only B is still
  // refused.
  slot.cancelled_label = std::string(label);
  return false;
}

void clear_login_slot(LoginSlot& slot, const std::shared_ptr<CancelToken>& token) {
  auto contents = slot.lock();
  if (!contents) return;
  auto& current = (*contents)->current_login;
  // Compares tokens, not labels, so an old login's guard cannot empty the slot of a newer login
  // with the same label.
  if (current && current->token == token) current.reset();
}

}  // namespace tovi::business_login
