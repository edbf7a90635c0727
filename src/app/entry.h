#pragma once

#include <string>

namespace pulsevane::app {

// The address the dashboard is opened at, from the listener's "host:port":
// always 127.0.0.1 and the port the system chose.
std::string DashboardAddr(const std::string& address);

// The program: start-up, the run, and the orderly stop. Returns the exit
// status (0 orderly stop or -version, 1 fatal start-up error, 2 command-line
// error).
int Main(int argc, char** argv);

}  // namespace pulsevane::app
