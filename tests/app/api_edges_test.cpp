// The whole program at the edges of its HTTP API: ranges that are not
// quite ranges, settings saved by many clients at once, and a SIGPIPE sent
// from outside.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/binary_fixture.h"
#include "support/http_client.h"

namespace pulsevane {
namespace {

// GET /config answers with the stored settings and the zone the program
// counts days in; this is the stored part.
std::string StoredPart(const std::string& answer) {
  return std::regex_replace(answer, std::regex(R"re(,"TimeZone":"[^"]*")re"), "");
}

class ApiEdgesTest : public ProgramTest {
 protected:
  // The path of the latest probe the server received ("" before any).
  std::string LastProbePath() {
    const auto heads = net_.Server().Heads();
    if (heads.empty()) return "";
    const std::string& h = heads.back();
    const auto sp = h.find(' ');
    return h.substr(sp + 1, h.find(' ', sp + 1) - sp - 1);
  }
};

// A DELETE whose query is not exactly a valid start and end deletes nothing
// and says so; only a DELETE without a query deletes everything. A range
// GET with a misspelt name is refused too, not answered for everything.
TEST_F(ApiEdgesTest, MalformedRangesAreRefused) {
  ASSERT_EQ(Sql(Db(),
                "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) "
                "VALUES(1700000000, 1700000060, 60, 'recovered', '{}', 0), "
                "(1710000000, 1710000600, 600, 'recovered', '{}', 0); SELECT count(*) FROM outages;"),
            "2\n");
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();

  for (const char* target : {"/outages?START=1&END=2", "/outages?start%zz=1&end%zz=2", "/outages?start;=1&end;=2",
                             "/outages?start=%zz&end=%zz"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(port, "DELETE", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to validate query params.\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Sql(Db(), "SELECT count(*) FROM outages;"), "2\n");
  }
  for (const char* target : {"/outages?strat=1700000000&end=1700000100", "/sessions?Start=1&End=2",
                             "/csv?start=1&ned=2", "/pdf?from=1&to=2", "/stats?firstweekday=mon&Start=1700000000"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(port, "GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to validate query params.\n");
  }
  // The dashboard's own requests still work.
  EXPECT_EQ(Fetch(port, "GET", "/stats?firstweekday=sun").status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/outages?start=1700000000&end=1700000100").body.find("1700000000"), 14u);
  EXPECT_EQ(Fetch(port, "DELETE", "/outages?start=1700000000&end=1700000100").status, 200);
  EXPECT_EQ(Sql(Db(), "SELECT started_at FROM outages;"), "1710000000\n");
  EXPECT_EQ(Fetch(port, "DELETE", "/outages").status, 200);
  EXPECT_EQ(Sql(Db(), "SELECT count(*) FROM outages;"), "0\n");
  StopProgram();
  EXPECT_GE(Logged(LogText(), "Failed to validate query params."), 8);
}

// Twenty clients save settings at once, a few times over: each time the
// settings shown, the ones stored and the ones the monitor probes with are
// the same, and a restart carries on with them.
TEST_F(ApiEdgesTest, ConcurrentSavesLeaveTheStoredSettingsInForce) {
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();
  auto settings = [&](int round, int client) {
    return R"({"MonitorInterval":1,"ProbeURLs":[")" +
           net_.Server().Url("/r" + std::to_string(round) + "c" + std::to_string(client)) +
           R"("],"ResolveExternalInfo":false,"Language":")" + (client % 2 ? "de" : "en") + R"("})";
  };
  std::string stored;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back([&, i] {
        auto r = Fetch(port, "POST", "/config", {{"Content-Type", "application/json"}}, settings(round, i));
        EXPECT_EQ(r.status, 200) << r.body;
      });
    }
    for (auto& t : clients) t.join();
    stored = Sql(Db(), "SELECT json FROM config;");
    EXPECT_EQ(StoredPart(Fetch(port, "GET", "/config").body), stored);
    // The monitor probes the stored URL from its next probe on.
    const std::string path = stored.substr(stored.find("/r"), stored.find('"', stored.find("/r")) - stored.find("/r"));
    EXPECT_TRUE(testing::Eventually([&] { return LastProbePath() == path; }, 5s)) << path << " " << LastProbePath();
    const int seen = net_.Server().Requests();
    EXPECT_TRUE(testing::Eventually([&] { return net_.Server().Requests() >= seen + 2; }, 5s));
    EXPECT_EQ(LastProbePath(), path);
  }
  StopProgram();

  // The next start reads them back and probes with them.
  const unsigned short again = Start();
  ASSERT_NE(again, 0) << LogText();
  EXPECT_EQ(StoredPart(Fetch(again, "GET", "/config").body), stored);
  const std::string path = stored.substr(stored.find("/r"), stored.find('"', stored.find("/r")) - stored.find("/r"));
  const int seen = net_.Server().Requests();
  EXPECT_TRUE(testing::Eventually([&] { return net_.Server().Requests() >= seen + 1; }, 5s));
  EXPECT_EQ(LastProbePath(), path);
  StopProgram();
}

// A SIGPIPE from outside does not end the program: it goes on answering and
// stops in order on SIGTERM.
TEST_F(ApiEdgesTest, SigpipeIsIgnored) {
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();
  for (int i = 0; i < 3; ++i) program_->Signal(SIGPIPE);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Fetch(port, "GET", "/config").status, 200);
  StopProgram();
  EXPECT_EQ(Sql(Db(), "SELECT end_reason FROM monitor_sessions;"), "app_shutdown\n");
}

}  // namespace
}  // namespace pulsevane
