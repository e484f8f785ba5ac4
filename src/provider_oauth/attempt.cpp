#include "provider_oauth/attempt.h"

#include <algorithm>

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr auto wait_slice = std::chrono::milliseconds(100);
constexpr std::uint64_t max_provider_seconds = std::uint64_t{1} << 32;

}  // namespace

void ProviderAttempt::cancel() {
  canceled_.store(true);
  // Taking the lock orders the flag before a waiter's next check, so no wake is lost.
  { std::lock_guard<std::mutex> lock(wake_mutex_); }
  wake_.notify_all();
}

ProviderPending ProviderAttempt::take_pending() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // Leaves Taken behind, so of two callers only the first gets the state and its ownership.
  return std::exchange(pending_, Taken{});
}

void ProviderAttempt::store_pending(ProviderPending value) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_ = std::move(value);
}

framework::Result<void> ProviderAttempt::wait_or_cancel(Clock::duration duration) const {
  const auto end = Clock::now() + std::max(duration, Clock::duration::zero());
  std::unique_lock<std::mutex> lock(wake_mutex_);
  for (;;) {
    auto now = Clock::now();
    if (is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
    if (now >= end) return {};
    auto slice = std::min<Clock::duration>(end - now, wait_slice);
    wake_.wait_for(lock, slice, [this] { return is_canceled(); });
  }
}

Clock::duration provider_seconds(std::uint64_t seconds) {
  // The cap is applied before the signed cast, which could otherwise turn a huge count negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, max_provider_seconds)));
}

}  // namespace tovi::provider_oauth
