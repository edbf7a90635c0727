#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/process.h"

namespace pulsevane::platform {

void TuneAllocator() {
  // Fixed values: glibc would otherwise raise both thresholds after the
  // first large block is freed, and keep that much free heap from then on.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  // Two heaps for all threads instead of one per thread that ever
  // allocated: each heap keeps its own free memory, and with a dozen
  // threads that alone doubled the program's own share of its memory over
  // an hour. Its threads mostly wait, so they hardly ever contend.
  mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreeMemory() { malloc_trim(0); }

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
