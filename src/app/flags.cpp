/*
 * Parses the command line into Flags, option by option, for the single option -version. Help
 * writes the usage and sets exit status 0. A syntax error or an unknown option writes a message
 * and the usage, and sets exit status 2.
 */
#include "app/flags.h"

namespace pulsevane::app {
namespace {

// Only these spellings are accepted in -version=value; any other value is a parse error.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -version\n    \tShow version information\n";
}

Flags ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  Flags flags;
  // With an empty args vector, messages use a default program name.
  const std::string program = args.empty() ? "pulsevane" : args[0];
  auto fail = [&](const std::string& message) {
    err << message << "\n" << Usage(program);
    flags.exit_status = 2;
    return flags;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not an option, and after "--".
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Splits at the first '=': "--version=false" gives the name "version" and the value "false".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version") {
      // A bare -version means true and never takes the next argument as its value.
      if (!value) {
        flags.version = true;
        continue;
      }
      const auto b = ParseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -version: parse error");
      flags.version = *b;
      continue;
    }
    if (name == "help" || name == "h") {
      err << Usage(program);
      flags.exit_status = 0;
      return flags;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return flags;
}

}  // namespace pulsevane::app
