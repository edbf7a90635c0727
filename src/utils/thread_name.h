#pragma once
// Names the calling thread, so that a look at the process's threads (top -H,
// /proc/<pid>/task/*/comm) tells them apart. A thread started from a named
// one inherits its name until it names itself.

#include <pthread.h>

namespace pulsevane::utils {

// `name` is cut to 15 characters by the system.
inline void NameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace pulsevane::utils
