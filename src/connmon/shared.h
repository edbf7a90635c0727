#pragma once
// What the connection monitor's files share: the module's logger, obtained
// once, and the completion token that hands an operation's error back as a
// value.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/logger.h"

namespace pulsevane::connmon {

inline const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pulsevane::connmon
