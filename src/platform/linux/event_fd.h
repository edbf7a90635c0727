#pragma once
// A wake-up signal that a poll loop waits on beside its other descriptors:
// an eventfd, whose counter the kernel keeps. Notify adds to the counter
// from any thread and never blocks; Fd() stays readable until Clear() takes
// the count. A notice given before the waiter polls is kept by the counter,
// so a waiter that polls without a time limit cannot miss it.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "utils/unique_fd.h"

namespace pulsevane::platform {

class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // False when no eventfd could be made: Fd() is then -1 (which poll
  // skips), Notify and Clear do nothing, and the waiter has to look for
  // itself.
  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  // Any thread. Makes Fd() readable.
  void Notify() const {
    if (!fd_) return;
    const std::uint64_t one = 1;
    // Cannot block or fail short of a counter near 2^64.
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
  }
  // Takes what was notified: Fd() is not readable until the next Notify.
  void Clear() const {
    if (!fd_) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.Get(), &count, sizeof count);
  }

 private:
  const utils::UniqueFd fd_;
};

}  // namespace pulsevane::platform
