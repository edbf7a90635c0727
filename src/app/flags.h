#pragma once
// The command line: a single boolean option, -version, in the usual
// single-dash syntax ("-version", "--version", "-version=false").

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pulsevane::app {

struct Flags {
  bool version = false;
  // Set when the process must end now with this status (help: 0, error: 2);
  // the message and usage have already been written.
  std::optional<int> exit_status;
};

// Parses args (args[0] is the program name). Errors and help go to `err`.
Flags ParseFlags(const std::vector<std::string>& args, std::ostream& err);

// "Usage of <program>:" and the option list.
std::string Usage(const std::string& program);

}  // namespace pulsevane::app
