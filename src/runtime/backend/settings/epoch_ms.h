// Time instants and durations as the host protocol carries them: int64
// milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace runtime::backend::settings {

using Time = std::chrono::system_clock::time_point;

// The instant `ms` milliseconds after the Unix epoch (before it when
// negative); 0 is the epoch itself, not an unset time. Values too far out to
// be held in nanoseconds saturate at the earliest or latest instant instead
// of wrapping around.
Time TimeFromEpochMS(int64_t ms);

}  // namespace runtime::backend::settings
