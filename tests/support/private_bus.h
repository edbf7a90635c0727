#pragma once
// A dbus-daemon of a test's own, for the stand-ins that serve a system
// service or the desktop on it (fake logind, tray host, notifications).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pulsevane::testing {

class Process;

// `argv` run so that it dies with the thread that started it, when the test
// does not get to stop it (setpriv --pdeathsig, where there is setpriv).
std::vector<std::string> DyingWithUs(std::vector<std::string> argv);

// Starts a dbus-daemon of `type` ("system" or "session") listening on the
// socket `socket`, its configuration written to `config`: everyone may
// connect, own any name and send anything to anyone. Its address is
// "unix:path=" + socket. Null (the test failed, naming `who`) when it
// cannot be started; the daemon may not listen yet when this returns.
std::unique_ptr<Process> StartBusDaemon(std::string_view type, const std::string& socket, const std::string& config,
                                        std::string_view who);

}  // namespace pulsevane::testing
