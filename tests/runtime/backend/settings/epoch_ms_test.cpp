/*
 * Checks that a count of milliseconds since 1970 becomes the right instant, for zero, ordinary and
 * negative counts and for both ends of int64_t, which must give Time::max() and Time::min() and
 * not a wrapped value.
 */
#include "runtime/backend/settings/epoch_ms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace runtime::backend::settings {
namespace {

TEST(TimeFromEpochMSTest, Instants) {
  using namespace std::chrono;
  struct Case {
    int64_t ms;
    Time want;
  };
  const Case cases[] = {
      {0, Time{}},  // the epoch, not an unset time
      {1700000000123, sys_days{2023y / November / 14} + 22h + 13min + 20s + 123ms},
      {-1, Time{} - 1ms},
      {std::numeric_limits<int64_t>::max(), Time::max()},
      {std::numeric_limits<int64_t>::min(), Time::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeFromEpochMS(c.ms), c.want) << c.ms;
  }
}

}  // namespace
}  // namespace runtime::backend::settings
