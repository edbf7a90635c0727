#include "db/query.h"
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "support/db_fixture.h"
#include "db/init.h"
#include "support/temp_dir.h"
#include "utils/locations.h"

namespace pulsevane::db {
namespace {

using namespace std::chrono_literals;
using records::kDiagCaptivePortal;
using utils::FromUnix;

// 2024-03-10 00:00:00 in Europe/Berlin (+01:00).
constexpr std::int64_t kDay = 1710025200;

class QueryTest : public DbFixture {};

TEST_F(QueryTest, FirstStartCreatesTheSchema) {
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/.pulsevane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(Scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY "
                   "name)"),
            "app_metadata,config,monitor_sessions,outages");
  EXPECT_EQ(Scalar("SELECT key || '=' || value FROM app_metadata"), "schema_version=2");
  EXPECT_EQ(Scalar("SELECT tbl_name FROM sqlite_master WHERE type='index' AND name='outages_ended_at'"), "outages");
  EXPECT_EQ(Scalar("SELECT count(*) FROM config"), "1");
  EXPECT_EQ(Scalar("SELECT json FROM config"), config::ToJson(config::DefaultAppConfig()));

  config::Config read;
  ASSERT_TRUE(q_->ReadConfigTable(ctx_, read));
  EXPECT_EQ(read, config::DefaultAppConfig());
}

// A file that lacks part of the schema (a first start killed part-way, or
// a file from before the index) gets what it lacks at the next start, in one
// transaction; what it has, stored rows included, stays as it is.
TEST_F(QueryTest, StartCompletesAPartialSchema) {
  struct Case {
    const char* damage;
    const char* added;  // the "added" attribute of the log line; "" for none
  };
  const Case cases[] = {
      {"", ""},
      {"DROP INDEX outages_ended_at", ""},
      {"DROP TABLE outages", "outages"},
      {"DROP TABLE app_metadata", "app_metadata,schema_version"},
      {"DELETE FROM app_metadata", "schema_version"},
      {"DROP TABLE monitor_sessions", "monitor_sessions"},
      {"DROP TABLE config", "config,config row"},
      {"DELETE FROM config", "config row"},
      {"DROP TABLE outages; DROP TABLE app_metadata; DROP TABLE monitor_sessions; DROP TABLE config",
       "outages,app_metadata,monitor_sessions,config,schema_version,config row"},
  };
  (void)q_->Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    std::remove(DbPath().c_str());
    auto fresh = InitializeQuery(ctx_);
    ASSERT_TRUE(fresh);
    (void)(*fresh)->Close();
    Sql(R"(UPDATE config SET json = '{"MonitorInterval":9}';)"
        "INSERT INTO outages(started_at, network_state) VALUES(100, '');"
        "INSERT INTO monitor_sessions(started_at) VALUES(100);");
    const std::string before = Scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
    Sql(c.damage);
    const std::size_t log_at = LogSince().size();

    auto again = InitializeQuery(ctx_);
    ASSERT_TRUE(again) << again.error().message();
    (void)(*again)->Close();
    EXPECT_EQ(Scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)"), before);
    EXPECT_EQ(Scalar("SELECT group_concat(key || '=' || value) FROM app_metadata"), "schema_version=2");
    const bool config_lost = std::string(c.added).find("config row") != std::string::npos;
    EXPECT_EQ(Scalar("SELECT group_concat(json) FROM config"),
              config_lost ? config::ToJson(config::DefaultAppConfig()) : R"({"MonitorInterval":9})");
    const bool outages_lost = std::string(c.damage).find("TABLE outages") != std::string::npos;
    EXPECT_EQ(Scalar("SELECT count(*) FROM outages"), outages_lost ? "0" : "1");
    const std::string log = LogSince().substr(log_at);
    if (*c.added == '\0') {
      EXPECT_EQ(log.find("Completed the database schema."), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(std::string(R"("msg":"Completed the database schema.","added":")") + c.added + "\""),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(QueryTest, ConfigRow) {
  config::Config c = config::DefaultAppConfig();
  c.language = "de";
  ASSERT_TRUE(q_->UpdateConfigTable(ctx_, c));
  config::Config read;
  ASSERT_TRUE(q_->ReadConfigTable(ctx_, read));
  EXPECT_EQ(read, c);

  Sql("INSERT INTO config(json) VALUES('{}')");
  auto two = q_->UpdateConfigTable(ctx_, c);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "expected single row affected, got 2 rows affected");
  EXPECT_EQ(Scalar("SELECT count(*) FROM config WHERE json LIKE '%\"de\"%'"), "2");  // both were updated

  struct Case {
    const char* setup;
    const char* name;
  };
  for (const Case& k : {Case{"DELETE FROM config", "no row"}, Case{"UPDATE config SET json = NULL", "NULL"},
                        Case{"UPDATE config SET json = '{\"MonitorInterval\":70000}'", "out of range"},
                        Case{"UPDATE config SET json = 'garbage'", "not JSON"}}) {
    SCOPED_TRACE(k.name);
    Sql("DELETE FROM config; INSERT INTO config(json) VALUES('{}')");
    Sql(k.setup);
    config::Config r;
    EXPECT_FALSE(q_->ReadConfigTable(ctx_, r));
  }
}

TEST_F(QueryTest, OutageLifecycle) {
  Outage o;
  o.started_at = FromUnix(kDay + 100) + 700ms;  // fractions are dropped
  o.network_state = "{\n  \"Interface\": \"eth0\"\n}";
  o.diagnostics = kDiagCaptivePortal;
  auto h = q_->StartOutage(ctx_, o);
  ASSERT_TRUE(h);
  EXPECT_EQ(Scalar("SELECT started_at || '|' || ifnull(ended_at, 'open') || '|' || diagnostics FROM outages"),
            std::to_string(kDay + 100) + "|open|4");

  ASSERT_TRUE(q_->EndOutage(ctx_, *h, FromUnix(kDay + 160), "recovered"));
  ASSERT_TRUE(q_->EndOutage(ctx_, *h, FromUnix(kDay + 999), "sleep"));  // already ended: nothing changes
  ASSERT_TRUE(q_->EndOutage(ctx_, *h + 100, FromUnix(kDay + 999), "sleep"));  // no such row: success
  auto all = q_->GetAllOutages(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].started_at, FromUnix(kDay + 100));
  EXPECT_EQ((*all)[0].ended_at, FromUnix(kDay + 160));
  EXPECT_EQ((*all)[0].duration_sec, 60);
  EXPECT_EQ((*all)[0].end_reason, "recovered");
  EXPECT_EQ((*all)[0].network_state, o.network_state);
  EXPECT_EQ((*all)[0].diagnostics, kDiagCaptivePortal);
}

TEST_F(QueryTest, SessionLifecycle) {
  auto first = q_->GetFirstMonitorSession(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrNoSessions));
  EXPECT_EQ(first.error().message(), "no monitor session is found");

  const auto before = utils::UnixSeconds(utils::Clock::now());
  auto h = q_->StartMonitorSession(ctx_);
  ASSERT_TRUE(h);
  ASSERT_TRUE(q_->EndMonitorSession(ctx_, FromUnix(before + 50), "sleep", *h));
  ASSERT_TRUE(q_->EndMonitorSession(ctx_, FromUnix(before + 70), "app_shutdown", *h));  // overwrites
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(before - 1000) + ")");
  auto all = q_->GetAllMonitorSessions(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_GE(utils::UnixSeconds((*all)[0].started_at), before);
  EXPECT_EQ((*all)[0].ended_at, FromUnix(before + 70));
  EXPECT_EQ((*all)[0].end_reason, "app_shutdown");
  EXPECT_TRUE(records::IsZero((*all)[1].ended_at));
  EXPECT_EQ((*all)[1].end_reason, "");
  first = q_->GetFirstMonitorSession(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->started_at, FromUnix(before - 1000));
}

// The wall clock set back while a record lasts (or between the runs): no
// record is stored as ending before it began, with a negative duration.
// A session's start may be given, for a start written late.
TEST_F(QueryTest, AnEndBeforeTheStartIsStoredAtTheStart) {
  Outage o;
  o.started_at = FromUnix(kDay + 100);
  auto outage = q_->StartOutage(ctx_, o);
  ASSERT_TRUE(outage);
  ASSERT_TRUE(q_->EndOutage(ctx_, *outage, FromUnix(kDay + 100 - 7194), "recovered"));
  EXPECT_EQ(Scalar("SELECT (ended_at - started_at) || '|' || duration_seconds || '|' || end_reason FROM outages"),
            "0|0|recovered");

  auto session = q_->StartMonitorSession(ctx_, FromUnix(kDay + 50) + 900ms);
  ASSERT_TRUE(session);
  EXPECT_EQ(Scalar("SELECT started_at FROM monitor_sessions"), std::to_string(kDay + 50));
  ASSERT_TRUE(q_->EndMonitorSession(ctx_, FromUnix(kDay - 3600), "sleep", *session));
  EXPECT_EQ(Scalar("SELECT (ended_at - started_at) || '|' || end_reason FROM monitor_sessions"), "0|sleep");

  // A session an earlier run left open, stored with a start ahead of now.
  const auto ahead = utils::UnixSeconds(utils::Clock::now()) + 86400;
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(ahead) + ")");
  ASSERT_TRUE(q_->ResolveUnknownEndTimes(ctx_));
  EXPECT_EQ(Scalar("SELECT (ended_at - started_at) || '|' || end_reason FROM monitor_sessions WHERE started_at = " +
                   std::to_string(ahead)),
            "0|unknown");
}

TEST_F(QueryTest, PeriodSelectionAndClipping) {
  // Rows: [start, end] (end -1 = open).
  struct Row {
    std::int64_t start, end;
  };
  const Row rows[] = {
      {kDay - 600, kDay + 600},            // 23:50 the day before to 00:10
      {kDay - 7200, kDay},                 // ended exactly at the period's start
      {kDay + 86400, kDay + 86400 + 60},   // began exactly at the period's end
      {kDay + 3600, kDay + 3660},          // inside
      {kDay + 86000, kDay + 90000},        // runs past the end
  };
  for (const auto& r : rows) {
    Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state) VALUES(" +
        std::to_string(r.start) + "," + std::to_string(r.end) + "," + std::to_string(r.end - r.start) +
        ",'recovered','')");
  }
  auto got = q_->GetOutages(ctx_, FromUnix(kDay), FromUnix(kDay + 86400));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);  // newest first
  EXPECT_EQ((*got)[0].started_at, FromUnix(kDay + 86000));
  EXPECT_EQ((*got)[0].ended_at, FromUnix(kDay + 86400));
  EXPECT_EQ((*got)[0].duration_sec, 400);
  EXPECT_EQ((*got)[1].duration_sec, 60);
  EXPECT_EQ((*got)[2].started_at, FromUnix(kDay));
  EXPECT_EQ((*got)[2].ended_at, FromUnix(kDay + 600));
  EXPECT_EQ((*got)[2].duration_sec, 600);

  // The same bounds for deletion: the outage that ended at the start stays.
  ASSERT_TRUE(q_->DeleteOutages(ctx_, FromUnix(kDay), FromUnix(kDay + 86400)));
  EXPECT_EQ(Scalar("SELECT group_concat(started_at - " + std::to_string(kDay) + ", ',') FROM outages"),
            "-7200,86400");
  ASSERT_TRUE(q_->DeleteAllOutages(ctx_));
  EXPECT_EQ(Scalar("SELECT count(*) FROM outages"), "0");
}

TEST_F(QueryTest, OpenOutageReachingIntoTheFuture) {
  const auto now = utils::Clock::now();
  Outage o;
  o.started_at = now - 90600ms;  // stored as whole seconds: 90.6 to 91.6 s ago
  auto h = q_->StartOutage(ctx_, o);
  ASSERT_TRUE(h);
  auto got = q_->GetOutages(ctx_, utils::DayStart(now) - 24h, now + 24h);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(records::IsZero((*got)[0].ended_at));
  EXPECT_GE((*got)[0].duration_sec, 90);
  EXPECT_LE((*got)[0].duration_sec, 92);
  // A period wholly after now does not reach it: it has lasted until now,
  // not into the future.
  ASSERT_TRUE(q_->DeleteOutages(ctx_, now + 1h, now + 2h));
  ASSERT_TRUE(q_->DeleteOutages(ctx_, FromUnix(20046744074), FromUnix(20346744074)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM outages"), "1");
  // Deleting a period that holds the open outage deletes it.
  ASSERT_TRUE(q_->DeleteOutages(ctx_, now - 1h, now + 1h));
  EXPECT_EQ(Scalar("SELECT count(*) FROM outages"), "0");
  ASSERT_TRUE(q_->EndOutage(ctx_, *h, now, "recovered"));  // its later end updates nothing
}

// Periods with bounds at or beyond the limits of a time value (about ±292
// years around 1970): a far bound saturates and still selects exactly what
// the period overlaps, rows in the first and last second a time value holds
// included. Sessions show the reads (they come unclipped), outages deletion.
TEST_F(QueryTest, PeriodsAtTheLimitsOfTime) {
  constexpr std::int64_t kMax = utils::kMaxUnixSeconds, kMin = -kMax;
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::int64_t start, end;
  };
  const Row rows[] = {{"L", kMin, kMin + 10}, {"M", kDay, kDay + 60}, {"H", kMax, kMax}};
  struct Case {
    std::int64_t start, end;  // [start, end)
    const char* want;
  };
  const Case cases[] = {
      {kLow, kHigh, "LMH"},         {kMin + 9, kMax + 1, "LMH"}, {kMin + 10, kMax, "M"},  {kMax - 1, kHigh, "H"},
      {kMax, kHigh, ""},            {kMax + 1, kHigh, ""},       {kHigh - 1, kHigh, ""},  {kLow, kMin + 1, "L"},
      {kLow, kMin, ""},             {kLow, kMin - 1, ""},        {kMin - 5, kMin - 1, ""}, {kLow, kLow + 1, ""},
  };
  for (const auto& r : rows) {
    const std::string v = std::to_string(r.start) + "," + std::to_string(r.end);
    Sql("INSERT INTO monitor_sessions(started_at, ended_at) VALUES(" + v + ")");
  }
  auto names = [&](auto starts) {
    std::string out;
    for (const auto& r : rows) {
      if (std::find(starts.begin(), starts.end(), r.start) != starts.end()) out += r.name;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    auto got = q_->GetMonitorSessions(ctx_, FromUnix(c.start), FromUnix(c.end));
    ASSERT_TRUE(got);
    std::vector<std::int64_t> read;
    for (const auto& ms : *got) read.push_back(utils::UnixSeconds(ms.started_at));
    EXPECT_EQ(names(read), c.want);

    Sql("DELETE FROM outages");
    for (const auto& r : rows) {
      Sql("INSERT INTO outages(started_at, ended_at, network_state) VALUES(" + std::to_string(r.start) + "," +
          std::to_string(r.end) + ", '')");
    }
    ASSERT_TRUE(q_->DeleteOutages(ctx_, FromUnix(c.start), FromUnix(c.end)));
    std::vector<std::int64_t> left;
    for (const auto& r : rows) {
      if (Scalar("SELECT count(*) FROM outages WHERE started_at = " + std::to_string(r.start)) == "1") {
        left.push_back(r.start);
      }
    }
    std::vector<std::int64_t> deleted;
    for (const auto& r : rows) {
      if (std::find(left.begin(), left.end(), r.start) == left.end()) deleted.push_back(r.start);
    }
    EXPECT_EQ(names(deleted), c.want);
  }
}

TEST(ClipOutagesTest, Table) {
  const auto t = [](std::int64_t s) { return FromUnix(kDay + s); };
  const auto open = utils::Time{};
  struct Case {
    const char* name;
    std::int64_t start, end;  // outage; end -1 = open
    std::int64_t now;
    bool kept;
    std::int64_t want_start, want_end, want_dur;  // want_end -1 = zero time
  };
  // Period [0, 1000).
  const Case cases[] = {
      {"inside", 100, 200, 5000, true, 100, 200, 100},
      {"starts before", -50, 200, 5000, true, 0, 200, 200},
      {"ends after", 900, 1500, 5000, true, 900, 1000, 100},
      {"open, period over", 900, -1, 5000, true, 900, -1, 100},
      {"open, period running", 100, -1, 400, true, 100, -1, 300},
      {"ended after now, period running", 100, 600, 400, true, 100, 400, 300},
      {"starts after now", 500, 600, 400, false, 0, 0, 0},
      {"empty at the start", -50, 0, 5000, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outage o;
    o.started_at = t(c.start);
    o.ended_at = c.end < 0 ? open : t(c.end);
    auto out = ClipOutages({o}, t(0), t(1000), t(c.now));
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(out[0].started_at, t(c.want_start));
    EXPECT_EQ(out[0].ended_at, c.want_end < 0 ? open : t(c.want_end));
    EXPECT_EQ(out[0].duration_sec, c.want_dur);
  }
  // Fractions of the current moment are dropped from the duration.
  Outage o;
  o.started_at = t(0);
  EXPECT_EQ(ClipOutages({o}, t(0), t(1000), t(90) + 600ms)[0].duration_sec, 90);
}

TEST_F(QueryTest, StartUpRepair) {
  auto none = q_->ResolveUnknownEndTimes(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::make_pair(std::int64_t{0}, std::int64_t{0}));

  Sql("INSERT INTO outages(started_at, network_state) VALUES(" + std::to_string(kDay) + ", '')");
  Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state) VALUES(5, 6, 1, "
      "'recovered', '')");
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(kDay) + ")");
  const auto before = utils::UnixSeconds(utils::Clock::now());
  auto fixed = q_->ResolveUnknownEndTimes(ctx_);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(Scalar("SELECT (ended_at - started_at) || '|' || duration_seconds || '|' || end_reason FROM outages WHERE "
                   "started_at = " + std::to_string(kDay)),
            "1|1|unknown");
  EXPECT_EQ(Scalar("SELECT end_reason FROM outages WHERE started_at = 5"), "recovered");
  const auto ended = std::stoll(Scalar("SELECT ended_at FROM monitor_sessions"));
  EXPECT_GE(ended, before);
  EXPECT_LE(ended, before + 5);
  EXPECT_EQ(Scalar("SELECT end_reason FROM monitor_sessions"), "unknown");
}

// Network periods live in app_metadata: written, ended, read by period,
// closed by the repair, and rows there that are not periods are passed by.
TEST_F(QueryTest, NetworkPeriods) {
  const auto t = [](std::int64_t s) { return utils::FromUnix(kDay + s); };
  auto home = q_->StartNetworkPeriod(ctx_, t(0), "{\n \"SSID\": \"Home\"\n}");
  ASSERT_TRUE(home);
  ASSERT_TRUE(q_->EndNetworkPeriod(ctx_, *home, t(100)));
  auto cafe = q_->StartNetworkPeriod(ctx_, t(100), "{\n \"SSID\": \"Caf\u00e9 \\\"M\u00fcller\\\"\"\n}");
  ASSERT_TRUE(cafe);
  ASSERT_TRUE(q_->EndNetworkPeriod(ctx_, *cafe, t(50)));  // before its start: stored at the start
  auto open = q_->StartNetworkPeriod(ctx_, t(200), "{}");
  ASSERT_TRUE(open);
  // What another program or a hand may have put there.
  Sql("INSERT INTO app_metadata(key, value) VALUES('network_period:x', 'not json'), "
      "('network_period:y', '{\"StartedAt\":\"soon\",\"NetworkState\":\"{}\"}'), ('network_periodz', '{}')");

  auto all = q_->GetNetworkPeriods(ctx_, t(-1000), t(1000));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (records::NetworkPeriod{t(0), t(100), "{\n \"SSID\": \"Home\"\n}"}));
  EXPECT_EQ((*all)[1].ended_at, t(100));
  EXPECT_EQ((*all)[1].network_state, "{\n \"SSID\": \"Café \\\"Müller\\\"\"\n}");
  EXPECT_EQ((*all)[2].ended_at, utils::Time{});
  // Overlap with [start, end): touching is not overlapping; the open one reaches on.
  auto some = q_->GetNetworkPeriods(ctx_, t(99), t(200));
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->back().started_at, t(100));
  EXPECT_TRUE(q_->GetNetworkPeriods(ctx_, t(100), t(200))->empty());
  EXPECT_EQ(q_->GetNetworkPeriods(ctx_, t(5000), t(6000))->size(), 1u);

  const auto before = utils::UnixSeconds(utils::Clock::now());
  ASSERT_TRUE(q_->ResolveUnknownEndTimes(ctx_));
  const auto repaired = q_->GetNetworkPeriods(ctx_, t(199), t(201));
  ASSERT_EQ(repaired->size(), 1u);
  EXPECT_GE(utils::UnixSeconds(repaired->front().ended_at), before);
  EXPECT_EQ(Scalar("SELECT value FROM app_metadata WHERE key = 'network_period:x'"), "not json");
  // The schema stays the one every version knows.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "4");
}

TEST_F(QueryTest, EndedContextStopsStatements) {
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  cancel();
  auto got = q_->GetAllOutages(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(comm::kErrCanceled));
  EXPECT_FALSE(q_->StartMonitorSession(ctx));
  EXPECT_EQ(Scalar("SELECT count(*) FROM monitor_sessions"), "0");

  // A statement already running is interrupted when its context ends.
  sqlite::Pool pool(sqlite::FileUri(DbPath()));
  auto [slow_ctx, slow_cancel] = comm::WithTimeout(comm::Context::Background(), 50ms);
  auto lease = pool.Get(slow_ctx);
  ASSERT_TRUE(lease);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = (*lease)->Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(lease->Explain(r.error()).Is(comm::kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(QueryTest, AfterClose) {
  ASSERT_TRUE(q_->Close());
  EXPECT_FALSE(q_->GetAllOutages(ctx_));
  EXPECT_FALSE(q_->StartMonitorSession(ctx_));
}

// Files that are not what they should be: errors, log lines, and the file
// left exactly as it was.
class BrokenFileTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    (void)q_->Close();
    q_.reset();
  }
};

TEST_F(BrokenFileTest, EmptyOrForeignFiles) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not a database", std::string(4096, 'x')},
      {"truncated header", "SQLite format 3"},
  };
  const std::string path = DbPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto q = InitializeDb(ctx_);
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().message().find("file is not a database"), std::string::npos) << q.error().message();
    EXPECT_EQ(testing::ReadFile(path), c.content);
  }
  EXPECT_NE(LogSince().find(R"("msg":"Failed to initialize DB.","error":"file is not a database")"),
            std::string::npos);

  // An empty file is what a first start leaves when it is killed before its
  // schema was written: it becomes a whole database.
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  auto q = InitializeDb(ctx_);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE((*q)->StartMonitorSession(ctx_));
  EXPECT_TRUE((*q)->GetAllOutages(ctx_));
  config::Config r;
  EXPECT_TRUE((*q)->ReadConfigTable(ctx_, r));
  (void)(*q)->Close();
}

// Runs fn on a thread of its own without the capabilities that let root
// disregard file modes, so that a mode binds the test as it binds a user.
// Capabilities belong to a thread: the test's other threads keep theirs.
void WithFileModesEnforced(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
    }
    fn();
  });
  t.join();
}

// A database that cannot be written at the start (its file or its directory
// read-only) is still read, and written as soon as it can be, without a new
// start.
TEST_F(QueryTest, ReadOnlyAtTheStartIsWrittenOnceWritable) {
  struct Case {
    const char* name;
    std::string path;
    mode_t read_only, writable;
  };
  const Case cases[] = {
      {"file", DbPath(), 0444, 0644},
      {"directory", home_ + "/.pulsevane", 0550, 0770},
  };
  (void)q_->Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.path.c_str(), c.read_only), 0);
    WithFileModesEnforced([&] {
      auto q = InitializeQuery(ctx_);  // a whole schema: nothing to write
      ASSERT_TRUE(q) << q.error().message();
      auto refused = (*q)->StartMonitorSession(ctx_);
      EXPECT_FALSE(refused);
      EXPECT_TRUE((*q)->GetAllMonitorSessions(ctx_));
      ASSERT_EQ(::chmod(c.path.c_str(), c.writable), 0);
      EXPECT_TRUE((*q)->StartMonitorSession(ctx_));
      EXPECT_TRUE((*q)->StartMonitorSession(ctx_));
      (void)(*q)->Close();
    });
    ASSERT_EQ(::chmod(c.path.c_str(), c.writable), 0);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM monitor_sessions"), "4");
}

TEST(DataDirectoryTest, CannotBeMade) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.Path().c_str());
  std::ofstream(home.Path() + "/.pulsevane") << "a file in the way";
  auto q = InitializeDb(comm::Context::Background());
  ASSERT_FALSE(q);
  EXPECT_EQ(testing::ReadFile(home.Path() + "/.pulsevane"), "a file in the way");
}

TEST(FileURITest, PathsWithUriCharacters) {
  EXPECT_EQ(sqlite::FileUri("/home/u/.pulsevane/pulsevane.db"), "file:/home/u/.pulsevane/pulsevane.db");
  EXPECT_EQ(sqlite::FileUri("/tmp/a?mode=ro#x%y/db"), "file:/tmp/a%3Fmode=ro%23x%25y/db");

  testing::TempDir base;
  const std::string home = base.Path() + "/we?ird#ho%me";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  testing::ScopedEnv env("HOME", home.c_str());
  auto q = InitializeQuery(comm::Context::Background());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE((*q)->StartMonitorSession(comm::Context::Background()));
  struct stat st{};
  EXPECT_EQ(::stat((home + "/.pulsevane/pulsevane.db").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
}  // namespace pulsevane::db
