#pragma once
// Process-wide settings that depend on the operating system.

namespace pulsevane::platform {

// Keeps memory that large answers (the daily history is several MB) free
// again inside the process for the next request, instead of handing it back
// to the system and faulting it in afresh each time.
void TuneAllocator();

}  // namespace pulsevane::platform
