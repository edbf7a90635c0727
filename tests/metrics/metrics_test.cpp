/*
 * Tests the metrics path from stored figures to what a scraper reads. A fixed Snapshot is rendered
 * in the OpenMetrics and the 0.0.4 text forms, and an Accept header chooses between them. The
 * Collector builds snapshots from rows seeded through the DbFixture's Sql, probe timings and a
 * connection broadcaster. The textfile writer and the TextfileKeeper put that rendering on disk;
 * the keeper's coroutine runs on an io_context thread and is cancelled so its final file can be
 * checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "comm/cancellation.h"
#include "metrics/collector.h"
#include "metrics/exposition.h"
#include "metrics/textfile.h"
#include "support/process.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"

namespace pulsevane::metrics {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A fixed reading that renders the same way each time. The network name holds a quote, an accented
// letter, a backslash and a newline, so label escaping is exercised.
Snapshot Sample() {
  Snapshot s;
  s.connection = Snapshot::Connection::kOffline;
  s.outages[records::kDiagStatusDnsFailed] = 3;
  s.outages[records::kDiagLocalNetworkFailure] = 1;
  s.downtime_sec = 125;
  s.monitored_sec = 86400;
  // The std::nullopt period has nothing monitored. BothForms expects day to show 0.9985 and no
  // period="week" series at all.
  s.availability = {0.9985, std::nullopt, 1.0};
  // Counts per bucket bound, each the number of probes at or below it. count is 3 but the last
  // bound holds only 2, so one probe lies above every bound and only the +Inf bucket (3) includes
  // it.
  s.probes.cumulative = {0, 1, 2, 2, 2, 2, 2, 2, 2, 2};
  s.probes.count = 3;
  s.probes.sum_sec = 7.25;
  s.probes.created = utils::FromUnix(1700000000);
  s.last_outage_start = 1700000100;
  s.last_outage_end = 0;
  s.network = Snapshot::Network{"wifi", "Caf\"é\\\n", true};
  s.version = "v2.3";
  return s;
}

// The two forms of one reading: types, units, the counters' names, the
// histogram, the escaped label and the end marker where each form has them.
TEST(ExpositionTest, BothForms) {
  const std::string om = Render(Sample(), Format::kOpenMetrics);
  const std::string text = Render(Sample(), Format::kText004);
  for (const char* line : {
           "# TYPE pulsevane_outages counter\n",
           "pulsevane_outages_total{diagnosis=\"DNSFailed\"} 3\n",
           "# TYPE pulsevane_connection_state stateset\n",
           "pulsevane_connection_state{pulsevane_connection_state=\"offline\"} 1\n",
           "# UNIT pulsevane_downtime_seconds seconds\n",
           "pulsevane_availability_ratio{period=\"day\"} 0.9985\n",
           "pulsevane_probe_duration_seconds_bucket{le=\"1.0\"} 2\n",
           "pulsevane_probe_duration_seconds_created 1700000000\n",
           "# TYPE pulsevane_network info\n",
           "pulsevane_network_info{kind=\"wifi\",network=\"Caf\\\"é\\\\\\n\",vpn=\"true\"} 1\n",
       }) {
    EXPECT_NE(om.find(line), std::string::npos) << line;
  }
  // The build info series is the last sample, followed by the # EOF terminator.
  EXPECT_TRUE(om.ends_with("pulsevane_build_info{version=\"v2.3\"} 1\n# EOF\n"));
  EXPECT_EQ(om.find("period=\"week\""), std::string::npos);  // nothing monitored this week

  // The 0.0.4 form keeps _total in the TYPE name and falls back to gauge for stateset and info. It
  // writes the bound as "1" and shows the +Inf bucket equal to the count, 3.
  for (const char* line : {"# TYPE pulsevane_outages_total counter\n", "# TYPE pulsevane_connection_state gauge\n",
                           "# TYPE pulsevane_network_info gauge\n",
                           "pulsevane_probe_duration_seconds_bucket{le=\"1\"} 2\n",
                           "pulsevane_probe_duration_seconds_bucket{le=\"+Inf\"} 3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // None of the OpenMetrics-only lines, suffixes or types may leak into the text form.
  for (const char* absent : {"# UNIT", "# EOF", "_created", "stateset", " info\n"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(ExpositionTest, NegotiationAndNames) {
  const std::pair<const char*, Format> accepts[] = {
      {"", Format::kOpenMetrics},
      {"*/*", Format::kOpenMetrics},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.5,*/*;q=0.1", Format::kText004},
      {"TEXT/PLAIN", Format::kText004},
  };
  for (const auto& [accept, want] : accepts) EXPECT_EQ(Negotiate(accept), want) << accept;
  // The first 12 hex digits of SHA-256: the same name gives the same label anywhere.
  EXPECT_EQ(HashedName("Home"), "3a78695388b3");  // sha256sum of "Home"
  EXPECT_EQ(HashedName("Home").size(), 12u);
  // Hashing is case-sensitive, so two spellings of a name stay apart.
  EXPECT_NE(HashedName("home"), HashedName("Home"));
}

// The rules and the dashboard that ship with the program name only series
// the program gives.
TEST(ExpositionTest, ShippedRulesAndDashboardNameRealSeries) {
  // Every series named in the shipped files must begin a sample line of this rendering. A "\n"
  // before it and a "{" or space after it means that a match only in a # TYPE or # UNIT line does
  // not count.
  const std::string om = Render(Sample(), Format::kOpenMetrics);
  for (const char* file : {"pulsevane-rules.yml", "pulsevane-fleet-dashboard.json"}) {
    const std::string text = testing::ReadFile(std::string(PULSEVANE_SOURCE_DIR "/packaging/monitoring/") + file);
    ASSERT_FALSE(text.empty()) << file;
    static const std::regex kSeries(R"(pulsevane_[a-z_]+)");
    int named = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), kSeries), end; it != end; ++it, ++named) {
      const std::string series = it->str();
      const bool given = om.find("\n" + series + "{") != std::string::npos ||
                         om.find("\n" + series + " ") != std::string::npos;
      EXPECT_TRUE(given) << file << ": " << series;
    }
    // More than three matches are required, so a file that names almost nothing fails instead of
    // passing vacuously.
    EXPECT_GT(named, 3) << file;
  }
}

class CollectorTest : public db::DbFixture {};

// The figures come from the database, are kept while it does not change
// (time alone adds to an open session and outage), and are worked out again
// once it does.
TEST_F(CollectorTest, FromTheDatabaseKeptUntilItChanges) {
  // Seeds one closed session lasting 3600 s, one session still open since now-600, and one closed
  // 60 s outage whose diagnostics value is 1.
  const std::int64_t now = utils::UnixSeconds(utils::Clock::now());
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(now - 7200) + "," +
      std::to_string(now - 3600) + ",'sleep')");
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(now - 600) + ")");
  Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(" +
      std::to_string(now - 7000) + "," + std::to_string(now - 6940) + ",60,'recovered','{}',1)");
  auto br = comm::NewBroadcaster<records::ConnState>();
  br->NotifyAll({records::kStateOnline, "", "", ""});
  auto probes = std::make_shared<ProbeTimes>();
  probes->Observe(30ms);
  probes->Observe(7s);
  Collector c(q_, probes, br);

  auto first = c.Collect(comm::Context::Background(), false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->connection, Snapshot::Connection::kOnline);
  // Diagnostics value 1 is counted under kDiagStatusDnsFailed.
  EXPECT_EQ(first->outages[records::kDiagStatusDnsFailed], 1);
  EXPECT_EQ(first->downtime_sec, 60);
  // 3600 closed plus 600 open seconds, with two seconds of slack for the clock moving between
  // seeding and reading.
  EXPECT_GE(first->monitored_sec, 3600 + 600);
  EXPECT_LE(first->monitored_sec, 3600 + 602);
  EXPECT_EQ(first->last_outage_start, now - 7000);
  EXPECT_EQ(first->last_outage_end, now - 6940);
  EXPECT_EQ(first->probes.count, 2u);
  EXPECT_EQ(first->probes.cumulative[3], 1u);  // <= 0.05 s
  EXPECT_EQ(first->probes.cumulative.back(), 1u);  // 7 s is above every bound

  // Another program writes: the next reading works the figures out again.
  Sql("INSERT INTO outages(started_at, network_state, diagnostics) VALUES(" + std::to_string(now - 100) + ",'{}',3)");
  br->NotifyAll({records::kStateOffline, "", "", ""});
  // The next reading must fall in a later whole second than the first.
  std::this_thread::sleep_for(1100ms);
  auto second = c.Collect(comm::Context::Background(), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection, Snapshot::Connection::kOffline);
  EXPECT_EQ(second->outages[records::kDiagLocalNetworkFailure], 1);
  EXPECT_EQ(second->last_outage_end, 0);
  // The old 60 s plus at least the 100 s the open outage has run.
  EXPECT_GE(second->downtime_sec, 60 + 100);
  // Nothing changes but time: the open outage and session grow with it.
  std::this_thread::sleep_for(1100ms);
  auto third = c.Collect(comm::Context::Background(), false);
  ASSERT_TRUE(third);
  EXPECT_GT(third->downtime_sec, second->downtime_sec);
  // Between the second and third reading, the open outage and the open session both grow by the
  // same elapsed time, so the two differences match.
  EXPECT_EQ(third->monitored_sec - second->monitored_sec, third->downtime_sec - second->downtime_sec);
}

// The network the machine is on: the open network period's, its Wi-Fi name
// hashed unless names are allowed.
TEST_F(CollectorTest, TheNetworkOfTheOpenPeriod) {
  const auto now = utils::Clock::now();
  ASSERT_TRUE(q_->StartNetworkPeriod(
      comm::Context::Background(), now - 10s,
      R"({"SSID":"Home","IfaceType":"wifi","VPNActive":true,"DefaultIface":{"Name":"wlan0"}})"));
  // Without probes or a broadcaster the connection is reported as kUnknown.
  Collector c(q_, nullptr, nullptr);
  auto hashed = c.Collect(comm::Context::Background(), false);
  ASSERT_TRUE(hashed);
  ASSERT_TRUE(hashed->network);
  EXPECT_EQ(hashed->network->kind, "wifi");
  EXPECT_EQ(hashed->network->name, HashedName("Home"));
  EXPECT_TRUE(hashed->network->vpn);
  // Passing true to Collect returns the raw Wi-Fi name instead of its hash.
  EXPECT_EQ(c.Collect(comm::Context::Background(), true)->network->name, "Home");
  EXPECT_EQ(hashed->connection, Snapshot::Connection::kUnknown);
}

TEST(TextfileTest, WholeFilesNeverThroughALink) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteTextfile(dir.Path(), "a 1\n"));
  // A second write replaces the whole file rather than appending.
  ASSERT_TRUE(WriteTextfile(dir.Path(), "b 2\n"));
  EXPECT_EQ(testing::ReadFile(dir.Path() + "/pulsevane.prom"), "b 2\n");
  // A link planted where the temporary file goes is replaced, not followed.
  const std::string victim = dir.Path() + "/victim";
  std::ofstream(victim) << "keep";
  // Plants a link at the temporary path that the writer uses before renaming.
  ASSERT_EQ(::symlink(victim.c_str(), (dir.Path() + "/.pulsevane.prom.tmp").c_str()), 0);
  ASSERT_TRUE(WriteTextfile(dir.Path(), "c 3\n"));
  // The link's target is left untouched, and the link itself does not survive the write.
  EXPECT_EQ(testing::ReadFile(victim), "keep");
  EXPECT_EQ(testing::ReadFile(dir.Path() + "/pulsevane.prom"), "c 3\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/.pulsevane.prom.tmp"));
  ASSERT_TRUE(RemoveTextfile(dir.Path()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/pulsevane.prom"));
  // Removing a file that is absent still counts as success.
  EXPECT_TRUE(RemoveTextfile(dir.Path()));  // none there: fine
  const auto missing = WriteTextfile(dir.Path() + "/nowhere", "x");
  ASSERT_FALSE(missing);
  // A failed write names the temporary path it could not create.
  EXPECT_NE(missing.error().message().find("/nowhere/.pulsevane.prom.tmp"), std::string::npos);
}

class TextfileKeeperTest : public db::DbFixture {};

// The keeper writes the file, moves it when the setting moves (the old one
// removed), and leaves one that says pulsevane_up 0 when the run ends.
TEST_F(TextfileKeeperTest, KeepsMovesAndSignsOff) {
  testing::TempDir a, b;
  asio::io_context io(1);
  asio::thread_pool pool(2);
  auto keeper = std::make_shared<TextfileKeeper>(std::make_shared<Collector>(q_, nullptr, nullptr),
                                                 comm::SystemClock(), pool.get_executor());
  config::Config c = config::DefaultAppConfig();
  // A one-second interval makes the keeper write well within the 5 s waits below.
  c.monitor_interval = 1;
  c.metrics_textfile = a.Path();
  // The first setting is given before Run starts, so the first file goes to a.
  keeper->OnConfigUpdate(c);
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  // The keeper runs on a strand of io; the future lets the test wait for the coroutine to end.
  auto done = asio::co_spawn(asio::make_strand(io), keeper->Run(ctx), asio::use_future);
  std::thread loop([&] { io.run(); });

  const std::string in_a = a.Path() + "/pulsevane.prom", in_b = b.Path() + "/pulsevane.prom";
  EXPECT_TRUE(testing::Eventually([&] { return testing::ReadFile(in_a).find("pulsevane_up 1\n") != std::string::npos; },
                                  5s));
  c.metrics_textfile = b.Path();
  keeper->OnConfigUpdate(c);
  // Moving the setting both writes in b and removes the file left in a.
  EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(in_b) && !std::filesystem::exists(in_a); }, 5s));
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // get() rethrows any exception the coroutine ended with.
  done.get();
  // After cancellation the keeper's last write leaves pulsevane_up 0 in the current directory.
  EXPECT_NE(testing::ReadFile(in_b).find("\npulsevane_up 0\n"), std::string::npos) << testing::ReadFile(in_b);
  // Stops io before joining its thread, then joins the pool that the keeper used.
  io.stop();
  loop.join();
  pool.join();
}

}  // namespace
}  // namespace pulsevane::metrics
