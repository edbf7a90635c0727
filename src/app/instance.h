#pragma once
// The running instance's dashboard address, kept beside its single-instance
// lock, so that a second start can open the dashboard of the first.

#include <chrono>
#include <optional>
#include <string>

#include "utils/error.h"

namespace pulsevane::app {

// Whether `url` is a dashboard address as the program makes them:
// "http://127.0.0.1:" and a port from 1 to 65535, nothing else.
bool IsDashboardAddress(const std::string& url);

// The lock holder: forgets an address left by an earlier run (right after
// taking the lock, before anything can read it) ...
void ForgetDashboardAddress();
// ... publishes its own once it listens (replacing the file at once, never
// leaving half of it) ...
utils::Status PublishDashboardAddress(const std::string& url);
// ... and removes it at an orderly stop.
void WithdrawDashboardAddress();

// A second start: the running instance's address, waiting up to `wait`
// while it is still starting; none when it names no valid address by then.
std::optional<std::string> RunningDashboardAddress(std::chrono::milliseconds wait);

}  // namespace pulsevane::app
