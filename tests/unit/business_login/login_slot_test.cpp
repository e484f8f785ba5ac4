/*
 * Exercises a slot that holds at most one current login and remembers at most one cancelled label.
 * Beginning a login yields a cancel token, a cancelled-before mark or the busy text, and the
 * remembered label is looked at before the holder. Cancelling either cancels the holder's token
 * and empties the slot, or stores the label so that the next begin with it is refused once. The
 * rule tests work on bare contents, while those for clearing and poisoning go through the locked
 * LoginSlot.
 */
#include <gtest/gtest.h>

#include "business_login/login_slot.h"

using namespace tovi::business_login;

namespace {

// Null for the other two outcomes, so checking the pointer also checks that the login was let in.
std::shared_ptr<CancelToken> token_of(const BeginLogin& begun) {
  auto* token = std::get_if<std::shared_ptr<CancelToken>>(&begun);
  return token ? *token : nullptr;
}
bool cancelled_before(const BeginLogin& begun) { return std::holds_alternative<CancelledBefore>(begun); }
// Compares the text too, since holding a string alone doesn't prove which message it is.
bool busy(const BeginLogin& begun) {
  auto* message = std::get_if<std::string>(&begun);
  return message && *message == login_window_busy_message;
}

TEST(LoginSlot, OneLoginAtATimeAndTheHolderIsUntouched) {
  LoginSlotContents slot;
  auto first = token_of(begin_login_slot(slot, "business-login-local-a"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(busy(begin_login_slot(slot, "business-login-local-b")));
  // The holder's own label is refused as well: a label gives no right to enter twice.
  EXPECT_TRUE(busy(begin_login_slot(slot, "business-login-local-a")));
  ASSERT_TRUE(slot.current_login);
  EXPECT_EQ(slot.current_login->token, first);
  EXPECT_FALSE(first->is_cancelled());
}

TEST(LoginSlot, ARememberedCancelAnswersFirstEvenWhileAnotherHoldsTheSlot) {
  LoginSlotContents slot;
  auto holder = token_of(begin_login_slot(slot, "business-login-local-a"));
  // False means that no current login had this label; it was stored for a later begin instead.
  EXPECT_FALSE(cancel_login_slot(slot, "business-login-local-b"));
  EXPECT_TRUE(cancelled_before(begin_login_slot(slot, "business-login-local-b")));
  EXPECT_FALSE(slot.cancelled_label);  // consumed
  EXPECT_EQ(slot.current_login->token, holder);
  EXPECT_FALSE(holder->is_cancelled());
  // Consumed: the same label now meets the busy slot.
  EXPECT_TRUE(busy(begin_login_slot(slot, "business-login-local-b")));
}

TEST(LoginSlot, OnlyTheLastCancelledLabelIsRemembered) {
  LoginSlotContents slot;
  EXPECT_FALSE(cancel_login_slot(slot, "A"));
  EXPECT_FALSE(cancel_login_slot(slot, "B"));
  auto a = token_of(begin_login_slot(slot, "A"));
  EXPECT_TRUE(a);
  // A holds the slot by now. Emptying it shows that B is refused even when the slot is free.
  slot.current_login.reset();
  EXPECT_TRUE(cancelled_before(begin_login_slot(slot, "B")));
}

// A cancel that hits the holder must not also be remembered, or the next login with that label
// would be refused. The second cancel finds the slot empty, so it is stored.
TEST(LoginSlot, CancellingTheCurrentLoginEmptiesTheSlotAndASecondCancelIsRemembered) {
  LoginSlotContents slot;
  auto token = token_of(begin_login_slot(slot, "L"));
  EXPECT_TRUE(cancel_login_slot(slot, "L"));
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_FALSE(slot.current_login);
  EXPECT_FALSE(slot.cancelled_label);

  EXPECT_FALSE(cancel_login_slot(slot, "L"));
  EXPECT_EQ(slot.cancelled_label, "L");
  EXPECT_TRUE(cancelled_before(begin_login_slot(slot, "L")));
}

TEST(LoginSlot, ALabelInOtherLetterCaseIsRememberedNotCancelled) {
  LoginSlotContents slot;
  auto token = token_of(begin_login_slot(slot, "business-login-local-abc"));
  EXPECT_FALSE(cancel_login_slot(slot, "business-login-local-ABC"));
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(slot.current_login);
  EXPECT_EQ(slot.cancelled_label, "business-login-local-ABC");
}

TEST(LoginSlot, ClearMatchesTheTokenByIdentityAndNeverCancels) {
  LoginSlot slot;
  std::shared_ptr<CancelToken> first, second;
  {
    // The block releases the slot before clear_login_slot, which is given the LoginSlot itself,
    // needs it.
    auto contents = slot.lock();
    first = token_of(begin_login_slot(**contents, "L"));
    EXPECT_TRUE(cancel_login_slot(**contents, "L"));
    second = token_of(begin_login_slot(**contents, "L2"));
  }
  clear_login_slot(slot, first);  // the cancelled login ends late: the new one stays
  EXPECT_EQ((*slot.lock())->current_login->token, second);
  {
    // Leaving the scope clears the slot for this token, without cancelling it.
    LoginSlotGuard guard(slot, second);
  }
  EXPECT_FALSE((*slot.lock())->current_login);
  EXPECT_FALSE(second->is_cancelled());

  // A fresh token under the same label is another login.
  { (*slot.lock())->current_login = CurrentLogin{"L3", std::make_shared<CancelToken>()}; }
  clear_login_slot(slot, std::make_shared<CancelToken>());
  EXPECT_TRUE((*slot.lock())->current_login);
}

TEST(LoginSlot, APoisonedSlotStaysPoisonedAndClearChangesNothing) {
  LoginSlot slot;
  auto token = std::make_shared<CancelToken>();
  { (*slot.lock())->current_login = CurrentLogin{"L", token}; }
  try {
    auto contents = slot.lock();
    // Unwinding through the live lock is what poisons the slot.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.lock());
  clear_login_slot(slot, token);
  EXPECT_FALSE(slot.lock());
}

// The amounts show which callback ran: 1 for the kept one, 100 for the removed one, 10 for the
// late one. Two cancels give 1, and registering after the cancel runs at once, giving 11.
TEST(CancelToken, CallbacksRunOnceAndLateOnesAtOnce) {
  CancelToken token;
  int runs = 0;
  token.on_cancel([&] { ++runs; });
  auto removed = token.on_cancel([&] { runs += 100; });
  token.remove(removed);
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  token.on_cancel([&] { runs += 10; });
  EXPECT_EQ(runs, 11);
}

}  // namespace
