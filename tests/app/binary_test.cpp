// The whole program, started as a user would start it, in a private network
// namespace with HOME in a temporary directory.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <regex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "db/init.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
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

// Runs the program until it has logged `until`, then stops it with SIGTERM.
testing::ProcessResult RunUntilLogged(const std::string& home, const std::string& until) {
  testing::Process p(InPrivateNet({PULSEVANE_BINARY}), {{"HOME", home}});
  const std::string log = home + "/.pulsevane/logs/pulsevane.log";
  const bool seen = testing::Eventually([&] { return ReadFile(log).find(until) != std::string::npos; }, 10s);
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  EXPECT_TRUE(seen) << "never logged " << until;
  return r.value_or(testing::ProcessResult{});
}

TEST_F(BinaryTest, CreatesTheDatabaseAndRepairsWhatACrashLeftOpen) {
  auto first = RunUntilLogged(home_.path(), "Resolved unknown record end times.");
  EXPECT_EQ(first.exit_code, 0);
  const std::string db = home_.path() + "/.pulsevane/pulsevane.db";
  EXPECT_NE(LogText().find(R"("msg":"Resolved unknown record end times.","outages":0,"sessions":0)"),
            std::string::npos);

  // What a crashed run leaves: an open outage and an open session.
  auto sql = testing::Run({"sqlite3", db,
                           "INSERT INTO outages(started_at, network_state) VALUES(1700000000, '');"
                           "INSERT INTO monitor_sessions(started_at) VALUES(1700000000);"
                           "UPDATE config SET json = '{\"MonitorInterval\":7}';"});
  ASSERT_EQ(sql.exit_code, 0) << sql.err;
  auto second = RunUntilLogged(home_.path(), R"("outages":1,"sessions":1)");
  EXPECT_EQ(second.exit_code, 0);
  auto check = testing::Run({"sqlite3", db,
                             "SELECT ended_at, duration_seconds, end_reason FROM outages;"
                             "SELECT json FROM config;"});
  EXPECT_EQ(check.out, "1700000001|1|unknown\n{\"MonitorInterval\":7}\n");  // the stored row survives
}

TEST_F(BinaryTest, UnusableDataDirectoryEndsWithStatusOne) {
  TempDir cwd;
  std::ofstream(home_.path() + "/.pulsevane") << "in the way";
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY}), Env(), 10s, cwd.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Without its directory the log falls back to the working directory.
  EXPECT_NE(ReadFile(cwd.path() + "/pulsevane.log").find(R"("msg":"Failed to initialize DB.")"), std::string::npos);
}

TEST_F(BinaryTest, ForeignDatabaseFileIsLeftAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(home_.path() + "/.pulsevane"));
  const std::string db = home_.path() + "/.pulsevane/pulsevane.db";
  std::ofstream(db) << "my notes, not a database";
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY}), Env(), 10s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(db), "my notes, not a database");
  EXPECT_NE(LogText().find(R"("msg":"Failed to initialize DB.","error":"file is not a database")"), std::string::npos);
}

// Runs fn on a thread inside the network namespace of process `pid`, where
// the program's loopback server is.
template <class F>
void InNetnsOf(pid_t pid, F fn) {
  std::thread t([&] {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

TEST_F(BinaryTest, ServesTheApiAndStopsWithAStreamOpen) {
  testing::Process p(InPrivateNet({PULSEVANE_BINARY}), Env());
  const std::string log = home_.path() + "/.pulsevane/logs/pulsevane.log";
  ASSERT_TRUE(testing::Eventually([&] { return ReadFile(log).find("Server started.") != std::string::npos; }, 10s));
  std::smatch m;
  const std::string text = ReadFile(log);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("msg":"Server started.","address":"127\.0\.0\.1:(\d+)")re")));
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));

  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(p.pid(), [&] {
    auto stats = testing::Fetch(port, "GET", "/stats?firstweekday=mon");
    EXPECT_EQ(stats.status, 200);
    EXPECT_TRUE(stats.body.starts_with(R"({"day":{)")) << stats.body;
    EXPECT_EQ(testing::Fetch(port, "GET", "/").status, 200);
    EXPECT_EQ(testing::Fetch(port, "GET", "/config").body, R"({"MonitorInterval":5,"ProbeURLs":["http://probe.pulsevane.example/generate_204","http://www.gstatic.com/generate_204","http://www.google.com/generate_204","http://clients3.google.com/generate_204"],"ResolveExternalInfo":true,"Language":"en"})"
                                                           "\n");
    stream = std::make_unique<testing::SseClient>(port);
  });
  std::this_thread::sleep_for(200ms);  // the stream is being served

  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_GE(took, 2s);  // the stream holds the shutdown for its full limit
  EXPECT_NE(ReadFile(log).find(R"("level":"WARN","msg":"HTTP server shutdown failed.","error":"context deadline exceeded")"),
            std::string::npos);
  ExpectValidLog(ReadFile(log));
}

// The whole program in a network namespace of the test's own, probing a
// loopback server there: when the server fails an outage is recorded with
// its diagnosis, when it comes back the outage ends with "recovered", and the
// live stream carries both changes.
TEST_F(BinaryTest, RecordsAnOutageAndItsRecovery) {
  testing::Process holder({"unshare", "-n", "--", "sh", "-c", "ip link set lo up; exec sleep 120"});
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::Run({"nsenter", "--net=/proc/" + std::to_string(holder.pid()) + "/ns/net", "true"}).exit_code == 0; },
      5s));
  std::unique_ptr<testing::FakeHttpServer> probe_server;
  InNetnsOf(holder.pid(), [&] { probe_server = std::make_unique<testing::FakeHttpServer>(); });

  // The stored settings point the probe at that server.
  {
    testing::ScopedEnv env("HOME", home_.path().c_str());
    auto q = db::initializeQuery(comm::Context::Background());
    ASSERT_TRUE(q);
    config::Config c = config::defaultAppConfig();
    c.ProbeURLs = std::vector<std::string>{probe_server->URL()};
    c.MonitorInterval = 1;
    c.ResolveExternalInfo = false;
    ASSERT_TRUE((*q)->UpdateConfigTable(comm::Context::Background(), c));
    (void)(*q)->Close();
  }
  testing::Process p({"nsenter", "--net=/proc/" + std::to_string(holder.pid()) + "/ns/net", PULSEVANE_BINARY}, Env());
  const std::string log = home_.path() + "/.pulsevane/logs/pulsevane.log";
  ASSERT_TRUE(testing::Eventually([&] { return ReadFile(log).find("Server started.") != std::string::npos; }, 10s));
  std::smatch m;
  const std::string text = ReadFile(log);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re")));
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(holder.pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });

  auto first = stream->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"(data:{"State":3,)")) << *first;
  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  auto offline = stream->Next(20s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  auto online = stream->Next(20s);
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->starts_with(R"(data:{"State":3,)")) << *online;

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  auto rows = testing::Run({"sqlite3", home_.path() + "/.pulsevane/pulsevane.db",
                            "SELECT end_reason, diagnostics > 0, network_state <> '' FROM outages;"
                            "SELECT end_reason FROM monitor_sessions;"});
  EXPECT_EQ(rows.out, "recovered|1|1\napp_shutdown\n");
  stream.reset();
  InNetnsOf(holder.pid(), [&] { probe_server.reset(); });
}

}  // namespace
}  // namespace pulsevane
