#include "comm/broadcaster.h"

namespace pulsevane::comm::detail {

const utils::Logger& BroadcasterLogger() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

}  // namespace pulsevane::comm::detail
