#pragma once

namespace pulsevane::app {

// The program: start-up, the run, and the orderly stop. Returns the exit
// status (0 orderly stop or -version, 1 fatal start-up error, 2 command-line
// error).
int Main(int argc, char** argv);

}  // namespace pulsevane::app
