#pragma once
// The export module's logger, obtained once.

#include "utils/logger.h"

namespace pulsevane::exporting {

inline const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

}  // namespace pulsevane::exporting
