/*
 * Scales epoch milliseconds to the system clock's own tick, clamping where the product overflows.
 */
#include "runtime/backend/settings/epoch_ms.h"

#include <limits>

namespace runtime::backend::settings {

Time TimeFromEpochMS(int64_t ms) {
  using Rep = Time::duration::rep;
  constexpr Rep kPerMS =
      std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(1)).count();
  Rep ticks;
  if (__builtin_mul_overflow(static_cast<Rep>(ms), kPerMS, &ticks)) {
    // The factor is positive, so the sign of ms tells which end overflowed.
    ticks = ms < 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  }
  return Time(Time::duration(ticks));
}

}  // namespace runtime::backend::settings
