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
// ... and removes it as the first step of its stop. From then on
// PublishDashboardAddress does nothing: a stop that comes while the
// instance is still starting is never followed by an address of a stopping
// instance. Safe from any thread, also more than once.
void WithdrawDashboardAddress();

// A second start: the address the lock holder publishes now, if it is a
// valid one.
std::optional<std::string> PublishedDashboardAddress();

// The dashboard's port of the last run, so that a restarted program listens
// where an open dashboard page looks for it: the port that run remembered,
// or the one its address file names when it ended without its stop. Read
// by the lock holder before ForgetDashboardAddress.
std::optional<unsigned short> LastDashboardPort();
// Remembers the port the server listens on now for the next run (the file
// stays when the program stops, unlike the address).
utils::Status RememberDashboardPort(unsigned short port);

}  // namespace pulsevane::app
