#pragma once
// Desktop notifications: a bubble with a summary and a body that a later
// one may replace in place. Each system has its own files (linux/ today).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"

namespace pulsevane::platform {

// There is no session bus to reach the desktop through.
inline constexpr utils::ErrorId kErrNoSessionBus{"no session bus"};
// Nobody on the session bus shows notifications.
inline constexpr utils::ErrorId kErrNoNotificationServer{"no notification server"};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows a notification from `app_name` and returns the id the desktop
  // gave it. `replaces` is the id of an earlier one that this one takes the
  // place of (0: none). Waits at most `limit` for the desktop's answer.
  // Errors: kErrNoSessionBus, kErrNoNotificationServer, or what the desktop
  // answered. Any thread; calls may overlap.
  virtual utils::Result<std::uint32_t> Show(const std::string& app_name, const std::string& summary,
                                            const std::string& body, std::uint32_t replaces,
                                            std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<DesktopNotifier> NewDesktopNotifier();

}  // namespace pulsevane::platform
