/*
 * Breaks ties between a cancellation and a finished job, without locking.
 */
#include "business_login/cancel_race.h"

namespace tovi::business_login {

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1) != 0;
}

}  // namespace tovi::business_login
