/*
 * Checks the lock-guarded value: a guard destroyed by an exception that began while it was held
 * poisons the value, after which lock fails, while a normal release does not. The last test counts
 * from several threads to show that holders exclude each other.
 */
#include "os/poisonable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tovi::os {
namespace {

TEST(Poisonable, GuardThatUnwindsMarksTheValueForGood) {
  Poisonable<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());

  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock());  // the mark stays
}

TEST(Poisonable, GuardTakenWhileAnotherExceptionUnwindsDoesNotPoison) {
  Poisonable<int> value(0);
  struct TakesLockInDestructor {
    Poisonable<int>& v;
    ~TakesLockInDestructor() {
      // One exception is already in flight when this guard is taken and the same one when it is
      // released, so its mere presence must not count as a failure of the holder.
      auto guard = v.lock();
      if (guard) **guard = 7;
    }
  };
  try {
    TakesLockInDestructor taker{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(**value.lock(), 7);
}

TEST(Poisonable, ExcludesConcurrentHolders) {
  Poisonable<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 80000);
}

}  // namespace
}  // namespace tovi::os
