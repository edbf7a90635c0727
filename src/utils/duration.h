#pragma once

#include <string>

#include "utils/calendar.h"

namespace pulsevane::utils {

// Compact English duration: short "1d 1h", long "1 day 1 hour". Fractions of
// a second are dropped. A negative duration is written as its magnitude with
// a leading "-" (callers pass only durations of zero or more).
std::string FmtDuration(Duration d, bool long_form);

}  // namespace pulsevane::utils
