#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/process.h"

namespace pulsevane::platform {

void TuneAllocator() {
  // glibc's own mmap and trim thresholds stay: once a large block has been
  // freed they rise, and the heap keeps that much free memory instead of
  // giving each large block back to the system at once. Fixed low values
  // did the latter, and every report built then unmapped and trimmed
  // memory while the server's other threads waited on the TLB shootdowns
  // (/stats p95 2.5x as slow under reports). The free memory goes back to
  // the system where the large answers end instead (ReleaseFreeMemory,
  // once they have stopped for a moment).
  // Two heaps for all threads instead of one per thread that ever
  // allocated: each heap keeps its own free memory, and with a dozen
  // threads that alone doubled the program's own share of its memory over
  // an hour. Its threads mostly wait, so they hardly ever contend.
  mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreeMemory() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's allocator holds the program's memory, not glibc's; and
  // under ThreadSanitizer glibc's trim walked a heap list it does not keep
  // up and crashed.
#else
  malloc_trim(0);
#endif
}

namespace {

std::uint64_t FromRlim(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

}  // namespace

utils::Result<DescriptorLimits> GetDescriptorLimits() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return utils::Fail(std::string("getrlimit: ") + std::strerror(errno));
  return DescriptorLimits{FromRlim(lim.rlim_cur), FromRlim(lim.rlim_max)};
}

utils::Result<DescriptorLimits> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return utils::Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur != lim.rlim_max) {
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return utils::Fail("setrlimit " + std::to_string(FromRlim(was)) + " to " + std::to_string(FromRlim(lim.rlim_max)) +
                         ": " + std::strerror(errno));
    }
  }
  return DescriptorLimits{FromRlim(lim.rlim_cur), FromRlim(lim.rlim_max)};
}

}  // namespace pulsevane::platform
