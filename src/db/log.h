#pragma once
// The database module's logger, obtained once.

#include "utils/logger.h"

namespace pulsevane::db {

inline const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

}  // namespace pulsevane::db
