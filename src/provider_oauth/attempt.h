#pragma once

// One provider sign-in attempt and what its flow keeps between start and finish.
//
// An attempt is shared: the provider slot holds it while it is the newest, and a running
// begin or finish holds it until that step returns. `canceled` is set once (by a newer
// begin or a cancel) and every wait and every result checks it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "framework/error.h"
#include "provider_oauth/loopback.h"
#include "provider_oauth/token_record.h"

namespace tovi::provider_oauth {

using Clock = std::chrono::steady_clock;

// No finish may start: the attempt is starting, or a finish took the state.
struct Taken {};

struct XaiDevice {
  std::string client_id;
  std::string device_code;
  std::uint64_t interval = 5;  // seconds
  Clock::time_point deadline;
};

struct UnbiasedDevice {
  std::string client_id;
  std::string device_code;
  std::string platform_url;
  std::uint64_t interval = 5;  // seconds
  Clock::time_point deadline;
};

struct GoogleLoopback {
  LoopbackListener listener;  // dropping the state closes it
  std::string code_verifier;
  std::string state;
  std::string redirect_uri;
  std::string client_id;
  std::string quota_project;
  std::optional<std::string> client_secret;
};

using ProviderPending = std::variant<Taken, XaiDevice, UnbiasedDevice, GoogleLoopback>;

// What a flow's start step hands back.
struct FlowStart {
  ProviderPending pending;
  std::string url;
  std::optional<std::string> user_code;
};

struct ProviderStart {
  std::string attempt_id;
  std::string url;
  std::optional<std::string> user_code;
};

struct ApiKeyOutcome {
  std::string provider;  // "unbiased"
  std::string api_key;
};
struct OAuthOutcome {
  std::string provider;  // "xai" or "google"
  ProviderTokenRecord record;
};
using ProviderOutcome = std::variant<ApiKeyOutcome, OAuthOutcome>;

inline constexpr std::string_view canceled_message = "Sign-in was canceled.";

class ProviderAttempt {
 public:
  explicit ProviderAttempt(std::string id) : attempt_id(std::move(id)) {}
  ProviderAttempt(const ProviderAttempt&) = delete;
  ProviderAttempt& operator=(const ProviderAttempt&) = delete;

  const std::string attempt_id;

  bool is_canceled() const { return canceled_.load(); }
  // Sets the flag and wakes a wait of the attempt at once.
  void cancel();

  // Swaps the state in or out under its own lock.
  ProviderPending take_pending();
  void store_pending(ProviderPending value);

  // Sleeps `duration` in slices of at most 100 ms; "Sign-in was canceled." when the attempt
  // is (or becomes) canceled.
  framework::Result<void> wait_or_cancel(Clock::duration duration) const;

 private:
  std::mutex pending_mutex_;
  ProviderPending pending_;
  std::atomic<bool> canceled_{false};
  mutable std::mutex wake_mutex_;
  mutable std::condition_variable wake_;
};

inline framework::Result<void> wait_or_cancel(const ProviderAttempt& attempt, Clock::duration duration) {
  return attempt.wait_or_cancel(duration);
}

// A provider's count of seconds as a duration, bounded (to about 136 years) so that
// adding it to a clock reading cannot overflow.
Clock::duration provider_seconds(std::uint64_t seconds);

// Adds without wrapping past 2^64-1.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace tovi::provider_oauth
