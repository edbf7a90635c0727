#pragma once
// The database module's logger, obtained once.

#include "utils/logger.h"

namespace pulsevane::db {

inline const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

}  // namespace pulsevane::db
