#pragma once
// Process-wide settings that depend on the operating system.

#include <cstdint>

#include "utils/error.h"

namespace pulsevane::platform {

// The descriptors a process may hold open: the soft limit now in force, and
// the hard limit it may be raised to. Unlimited is the largest value.
struct DescriptorLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
utils::Result<DescriptorLimits> GetDescriptorLimits();

// Raises the soft descriptor limit to the hard one (a desktop session often
// starts programs with 1,024 of a far larger allowance). Returns the limits
// in force afterwards; on failure the old ones still hold.
utils::Result<DescriptorLimits> RaiseDescriptorLimit();

// Sets the allocator's thresholds once at start-up: blocks of a MiB and
// more (none on the answer path, where large answers are written in pieces)
// get mappings of their own that go back to the system when freed, a few
// MiB of free heap are kept for the next request, and all threads share two
// heaps.
void TuneAllocator();

// Hands the memory the allocator holds free back to the system, from every
// heap (the threads' arenas too), such as after a large answer: without it a
// few requests could leave the process tens of MB above its idle size. It
// walks the heaps, so call it off the threads that must stay responsive.
void ReleaseFreeMemory();

}  // namespace pulsevane::platform
