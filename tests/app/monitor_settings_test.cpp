// The whole program with stored settings it cannot use as they are: probe
// URLs that do not parse (written by an older version or another tool) and
// an interval of 0. Monitoring runs all the same.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/binary_fixture.h"
#include "support/http_client.h"

namespace pulsevane {
namespace {

// Each test stores its own settings before the start.
class MonitorSettingsTest : public ProgramTest {
 protected:
  config::Config Settings(std::vector<std::string> urls, std::int64_t interval) {
    config::Config c = config::DefaultAppConfig();
    c.probe_urls = std::move(urls);
    c.monitor_interval = interval;
    c.resolve_external_info = false;
    return c;
  }
};

// Unparseable URLs among the stored ones are skipped, each said once; the
// others are probed, and a session runs.
TEST_F(MonitorSettingsTest, StoredURLsThatDoNotParseAreSkipped) {
  StoreSettings(Settings({"a b", "http://[::1", net_.Server().Url()}, 1));
  ASSERT_NE(Start(), 0) << LogText();
  EXPECT_TRUE(testing::Eventually([&] { return net_.Server().Requests() >= 2; }, 10s)) << LogText();
  EXPECT_EQ(Query("SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL;"), "1\n");
  StopProgram();
  const std::string log = LogText();
  EXPECT_EQ(Logged(log, "Failed to start connection monitor."), 0) << log;
  EXPECT_EQ(Logged(log, "Failed to parse ping URL."), 2) << log;
}

// Nothing stored can be probed: the program waits, records nothing, and
// probes a corrected list within a second or two of its arrival.
TEST_F(MonitorSettingsTest, NoUsableStoredURLWaitsForACorrection) {
  StoreSettings(Settings({"%zz"}, 1));
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(net_.Server().Requests(), 0);
  InNetnsOf(net_.Pid(), [&] {
    auto r = testing::Fetch(port, "POST", "/config", {{"Content-Type", "application/json"}},
                            R"({"MonitorInterval":1,"ProbeURLs":[")" + net_.Server().Url() +
                                R"("],"ResolveExternalInfo":false,"Language":"en"})");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  EXPECT_TRUE(testing::Eventually([&] { return net_.Server().Requests() >= 1; }, 3s)) << LogText();
  StopProgram();
  EXPECT_EQ(Query("SELECT count(*) FROM outages; SELECT end_reason FROM monitor_sessions;"), "0\napp_shutdown\n");
}

// A stored interval of 0 still leaves a second between probes while online.
TEST_F(MonitorSettingsTest, AZeroIntervalProbesOnceASecond) {
  StoreSettings(Settings({net_.Server().Url()}, 0));
  ASSERT_NE(Start(), 0) << LogText();
  ASSERT_TRUE(testing::Eventually([&] { return net_.Server().Requests() >= 2; }, 10s));
  const int before = net_.Server().Requests();
  std::this_thread::sleep_for(3s);
  const int probes = net_.Server().Requests() - before;
  EXPECT_LE(probes, 5) << "probes in 3 s";
  EXPECT_GE(probes, 2) << "probes in 3 s";
  StopProgram();
}

}  // namespace
}  // namespace pulsevane
