#pragma once

// The provider side of a model sign-in: one process-wide provider slot holding the newest
// attempt, and the three entry points the sign-in commands call. Begin and finish block
// (finish for minutes); cancel never waits for I/O. Nothing here logs or touches disk.

#include <memory>
#include <mutex>
#include <string>

#include "framework/error.h"
#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

class ProviderSlot {
 public:
  explicit ProviderSlot(ProviderEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  ProviderSlot(const ProviderSlot&) = delete;
  ProviderSlot& operator=(const ProviderSlot&) = delete;

  // Makes a new attempt the slot's only one (canceling the one it replaces, whatever the
  // start step then does) and runs the provider's start step.
  framework::Result<ProviderStart> begin(const std::string& provider);
  // Runs the finish step of the attempt the slot holds under this id.
  framework::Result<ProviderOutcome> finish(const std::string& attempt_id);
  // Empties the slot and cancels the attempt when the slot holds this id; else nothing.
  void cancel(const std::string& attempt_id);

 private:
  framework::Result<FlowStart> run_start(const std::string& provider) const;
  framework::Result<ProviderOutcome> run_finish(const ProviderAttempt& attempt, ProviderPending pending) const;

  const ProviderEndpoints endpoints_;
  std::mutex mutex_;
  std::shared_ptr<ProviderAttempt> current_;
};

// The process's slot, with the built-in endpoints.
ProviderSlot& provider_slot();

inline framework::Result<ProviderStart> begin_provider_sign_in(const std::string& provider) {
  return provider_slot().begin(provider);
}
inline framework::Result<ProviderOutcome> finish_provider_sign_in(const std::string& attempt_id) {
  return provider_slot().finish(attempt_id);
}
inline void cancel_provider_sign_in(const std::string& attempt_id) { provider_slot().cancel(attempt_id); }

}  // namespace tovi::provider_oauth
