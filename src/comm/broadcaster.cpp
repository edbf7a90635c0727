/*
 * Supplies one logger shared by every Broadcaster type, created once.
 */
#include "comm/broadcaster.h"

namespace pulsevane::comm::detail {

const utils::Logger& BroadcasterLogger() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

}  // namespace pulsevane::comm::detail
