// Connects the concurrency core to the profiles: waits that suspend a task or
// block a thread go to the block profile, locks taken back after a wait that
// had to wait for another holder go to the mutex profile, and tasks and AWS
// calls become spans of the trace.
#pragma once

namespace runtime::profiling {

void InstallCoreProfiling();

}  // namespace runtime::profiling
