/*
 * Runs one sign-in attempt at a time and routes it to the provider's flow. begin installs a new
 * attempt, runs the start step and stores what finish needs; finish takes that pending state once
 * and runs the blocking step. The mutex guards only current_ and is never held during a start or
 * finish step, so cancel and a newer begin can get in meanwhile. Code that comes back from a step
 * must therefore look at the state again.
 */
#include "provider_oauth/sign_in.h"

#include "logging/immortal.h"
#include "provider_oauth/google.h"
#include "provider_oauth/random_token.h"
#include "provider_oauth/unbiased.h"
#include "provider_oauth/xai.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

framework::Result<ProviderStart> ProviderSlot::begin(const std::string& provider) {
  auto attempt = std::make_shared<ProviderAttempt>(random_token());
  std::shared_ptr<ProviderAttempt> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new attempt goes in before the start step runs, so a failing start still leaves the
    // earlier attempt canceled and its id unknown to finish.
    replaced = std::exchange(current_, attempt);
    if (replaced) replaced->cancel();
  }
  replaced.reset();  // a replaced Google attempt closes its listener here, outside the lock

  auto started = run_start(provider);
  if (!started) return tl::unexpected(started.error());
  // The start step ran without the lock, so a cancel or a newer begin may have come in between;
  // its result is then dropped.
  if (attempt->is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
  attempt->store_pending(std::move(started->pending));
  return ProviderStart{attempt->attempt_id, std::move(started->url), std::move(started->user_code)};
}

framework::Result<ProviderOutcome> ProviderSlot::finish(const std::string& attempt_id) {
  std::shared_ptr<ProviderAttempt> attempt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_ || current_->attempt_id != attempt_id) {
      return fail(ErrorCode::failed, "That sign-in is no longer active.");
    }
    // This shared pointer keeps the attempt alive while run_finish uses it, even if the slot is
    // emptied or refilled.
    attempt = current_;
  }
  ProviderPending pending = attempt->take_pending();
  if (std::holds_alternative<Taken>(pending)) {
    return fail(ErrorCode::failed, "That sign-in is already being completed.");
  }
  auto outcome = run_finish(*attempt, std::move(pending));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is compared again because a newer begin may have filled the slot during the finish;
    // that attempt must stay.
    if (current_ && current_->attempt_id == attempt_id) current_.reset();
  }
  return outcome;
}

void ProviderSlot::cancel(const std::string& attempt_id) {
  std::shared_ptr<ProviderAttempt> canceled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_ || current_->attempt_id != attempt_id) return;
    // The pointer is declared outside the lock's scope, so if this is the last owner the attempt
    // is destroyed after the mutex is released.
    canceled = std::move(current_);
    canceled->cancel();
  }
}

framework::Result<FlowStart> ProviderSlot::run_start(const std::string& provider) const {
  if (provider == "xai") return xai_start(endpoints_);
  if (provider == "unbiased") return unbiased_start(endpoints_);
  if (provider == "google") return google_start(endpoints_);
  return fail(ErrorCode::failed, "That provider does not support this sign-in flow.");
}

framework::Result<ProviderOutcome> ProviderSlot::run_finish(const ProviderAttempt& attempt,
                                                            ProviderPending pending) const {
  if (auto* xai = std::get_if<XaiDevice>(&pending)) return xai_finish(attempt, std::move(*xai), endpoints_);
  if (auto* unbiased = std::get_if<UnbiasedDevice>(&pending)) {
    return unbiased_finish(attempt, std::move(*unbiased), endpoints_);
  }
  // finish has already turned Taken away; std::get throws if the alternative is not
  // GoogleLoopback.
  return google_finish(attempt, std::move(std::get<GoogleLoopback>(pending)), endpoints_);
}

ProviderSlot& provider_slot() {
  // Never destroyed: a finish still running on a pool thread at exit keeps using it.
  static logging::Immortal<ProviderSlot> slot(built_in_endpoints());
  return slot.value;
}

}  // namespace tovi::provider_oauth
