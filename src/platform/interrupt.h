#pragma once
// Ctrl-C and termination requests as a flag that long work polls. Call from the main thread;
// the handler only stores to the flag (async-signal-safe).
#include <atomic>

namespace kesmira::platform {

// From now on SIGINT and SIGTERM set `flag` instead of ending the process. The flag must live
// until the process ends.
void raise_flag_on_interrupt(std::atomic<bool>& flag);

}  // namespace kesmira::platform
