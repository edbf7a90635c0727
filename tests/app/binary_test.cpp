// The whole program, started as a user would start it, in a private network
// namespace with HOME in a temporary directory.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using testing::InPrivateNet;
using testing::ReadFile;
using testing::TempDir;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUnshareNet()) {
      GTEST_SKIP() << "needs a private network namespace (unshare -n, root): the program is never run outside one";
    }
  }
  std::map<std::string, std::string> Env() const { return {{"HOME", home_.path()}}; }
  std::string LogText() const { return ReadFile(home_.path() + "/.pulsevane/logs/pulsevane.log"); }

  TempDir home_;
};

// Every line of the log is one JSON object with time, level and msg first.
void ExpectValidLog(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& o = v.as_object();
    ASSERT_GE(o.size(), 3u) << line;
    auto it = o.begin();
    EXPECT_EQ(it->key(), "time");
    EXPECT_TRUE(std::regex_match(std::string(it->value().as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << line;
    EXPECT_EQ((++it)->key(), "level");
    EXPECT_EQ((++it)->key(), "msg");
  }
  EXPECT_GT(lines, 0);
}

TEST_F(BinaryTest, VersionPrintsThreeLinesAndOpensNothing) {
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY, "-version"}), Env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Version: v2\\.3\nType: Release\nBuild time: "
                                                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << r.out;
  EXPECT_NE(LogText().find(R"("msg":"Starting...")"), std::string::npos);
  EXPECT_FALSE(testing::ReadFile(home_.path() + "/.pulsevane/pulsevane.db").size());
  ExpectValidLog(LogText());
}

TEST_F(BinaryTest, CommandLineErrorsAndHelp) {
  auto bad = testing::Run(InPrivateNet({PULSEVANE_BINARY, "-nope"}), Env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of " PULSEVANE_BINARY ":\n")) << bad.err;
  EXPECT_EQ(bad.out, "");
  for (const char* help : {"-h", "-help"}) {
    auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY, help}), Env());
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_TRUE(r.err.starts_with("Usage of ")) << r.err;
  }
}

TEST_F(BinaryTest, StopsInOrderOnSignals) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"a second signal during the stop changes nothing", {SIGINT, SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    testing::Process p(InPrivateNet({PULSEVANE_BINARY}), {{"HOME", home.path()}});
    ASSERT_TRUE(p.started());
    const std::string log = home.path() + "/.pulsevane/logs/pulsevane.log";
    ASSERT_TRUE(testing::Eventually([&] { return ReadFile(log).find("Starting...") != std::string::npos; }, 10s));
    // Still running until told to stop.
    EXPECT_FALSE(p.Wait(200ms));
    for (int sig : c.signals) p.Signal(sig);
    auto r = p.Wait(10s);
    ASSERT_TRUE(r) << "did not stop";
    EXPECT_EQ(r->term_signal, 0);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    ExpectValidLog(ReadFile(log));
  }
}

}  // namespace
}  // namespace pulsevane
