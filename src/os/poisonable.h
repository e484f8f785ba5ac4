#pragma once

// A value behind a mutex that remembers when a holder ended abnormally.
//
// The guard marks the value poisoned when it is destroyed while an exception unwinds
// through the holder's scope. From then on every lock() reports the mark, for the rest
// of the run, so the users' "poisoned" failures describe something that really happened.

#include <tl/expected.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tovi::os {

// The error of lock() on a poisoned value.
struct Poisoned {};

template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_lock_(other.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_at_lock_) {
        owner_->poisoned_.store(true);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), unwinding_at_lock_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_lock_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the mutex; a poisoned value is reported and not handed out.
  tl::expected<Guard, Poisoned> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return tl::unexpected(Poisoned{});
    return Guard(*this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tovi::os
