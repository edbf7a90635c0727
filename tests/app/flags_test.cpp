/*
 * Runs ParseFlags over a table of argument lists and checks three results for each: the version
 * flag it parsed, the exit status it asks for, and the exact text it writes to the error stream.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pulsevane::app {
namespace {

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    // Empty when the program may go on; in the table, help asks for 0 and every error asks for 2.
    std::optional<int> exit;
    // Compared whole with EXPECT_EQ, not as a prefix.
    std::string err_starts;
  };
  const std::string usage = "Usage of ./pv:\n  -version\n    \tShow version information\n";
  const std::vector<Case> cases{
      {{"./pv"}, false, std::nullopt, ""},
      {{"./pv", "-version"}, true, std::nullopt, ""},
      {{"./pv", "--version"}, true, std::nullopt, ""},
      {{"./pv", "-version=true"}, true, std::nullopt, ""},
      {{"./pv", "-version=0"}, false, std::nullopt, ""},
      {{"./pv", "-version", "-version=F"}, false, std::nullopt, ""},
      {{"./pv", "extra", "-bogus"}, false, std::nullopt, ""},  // options end at the first argument
      {{"./pv", "--", "-bogus"}, false, std::nullopt, ""},
      {{"./pv", "-h"}, false, 0, usage},
      {{"./pv", "--help"}, false, 0, usage},
      {{"./pv", "-x"}, false, 2, "flag provided but not defined: -x\n" + usage},
      {{"./pv", "-version", "-port=80"}, true, 2, "flag provided but not defined: -port\n" + usage},
      {{"./pv", "-version=maybe"}, false, 2, "invalid boolean value \"maybe\" for -version: parse error\n" + usage},
      {{"./pv", "---version"}, false, 2, "bad flag syntax: ---version\n" + usage},
      {{"./pv", "-=x"}, false, 2, "bad flag syntax: -=x\n" + usage},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    const Flags f = ParseFlags(c.args, err);
    // Names each case by its last argument, so "-bogus" marks two cases.
    SCOPED_TRACE(c.args.back());
    // The version flag is checked only when no exit is asked for, so its value after help or an
    // error is left open.
    if (!c.exit) {
      EXPECT_EQ(f.version, c.version);
    }
    EXPECT_EQ(f.exit_status, c.exit);
    EXPECT_EQ(err.str(), c.err_starts);
  }
}

}  // namespace
}  // namespace pulsevane::app
