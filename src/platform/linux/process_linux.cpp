#include <malloc.h>

#include "platform/process.h"

namespace pulsevane::platform {

void TuneAllocator() {
  // Blocks up to 64 MiB come from the heap rather than from fresh mappings,
  // and up to 128 MiB of free heap is kept.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

}  // namespace pulsevane::platform
