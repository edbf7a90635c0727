// The metrics as the monitoring world reads them, with its real programs:
// Debian's Prometheus scrapes the program's /metrics (asking for
// OpenMetrics first, as it does) and the node exporter's textfile collector
// reads the file the program keeps; both run in the program's network
// namespace, started and stopped by the test. Prometheus's query API then
// reports pulsevane_up from both ways in, and the outage counter rises by
// one after an outage the test causes. promtool accepts both outputs and
// the alerting rules that ship with the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/binary_fixture.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using Mode = testing::FakeHttpServer::Mode;

constexpr unsigned short kPrometheusPort = 9090;
constexpr unsigned short kNodeExporterPort = 9100;

class MetricsTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/prometheus", X_OK) != 0 || ::access("/usr/bin/prometheus-node-exporter", X_OK) != 0) {
      GTEST_SKIP() << "needs Debian's prometheus and prometheus-node-exporter";
    }
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    textfiles_ = home_.Path() + "/textfiles";
    std::filesystem::create_directories(textfiles_);
    config::Config c = config::DefaultAppConfig();
    c.probe_urls = std::vector<std::string>{net_.Server().Url()};
    c.monitor_interval = 1;
    c.resolve_external_info = false;
    c.notifications = false;
    c.metrics_textfile = textfiles_;
    StoreSettings(c);
  }
  void TearDown() override {
    for (auto* p : {&prometheus_, &node_exporter_}) {
      if (*p) {
        (*p)->Signal(SIGTERM);
        if (!(*p)->Wait(10s)) {
          (*p)->Signal(SIGKILL);
          (void)(*p)->Wait(5s);
        }
      }
    }
    ProgramTest::TearDown();
  }

  // Prometheus's answer to an instant query: each series' job and value,
  // as "job=value" lines in job order.
  std::string Query(const std::string& promql) {
    std::string encoded;
    for (const unsigned char c : promql) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
        encoded += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        encoded += buf;
      }
    }
    testing::HttpResponse r;
    InNetnsOf(net_.Pid(), [&] { r = testing::Fetch(kPrometheusPort, "GET", "/api/v1/query?query=" + encoded); });
    if (r.status != 200) return "status " + std::to_string(r.status);
    static const std::regex kSeries(R"re("job":"([a-z]+)"[^}]*\},"value":\[[0-9.]+,"([^"]*)"\])re");
    std::vector<std::string> lines;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), kSeries), end; it != end; ++it) {
      lines.push_back((*it)[1].str() + "=" + (*it)[2].str());
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // promtool's verdict on metrics text: "" when it accepts them.
  std::string Promtool(const std::string& text) {
    const std::string file = home_.Path() + "/check.prom";
    std::ofstream(file) << text;
    const auto r = testing::Run({"sh", "-c", "promtool check metrics < \"$0\"", file});
    return r.exit_code == 0 ? "" : r.out + r.err;
  }

  std::string textfiles_;
  std::unique_ptr<testing::Process> prometheus_;
  std::unique_ptr<testing::Process> node_exporter_;
};

TEST_F(MetricsTest, PrometheusAndTheNodeExporterReadThem) {
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();
  const std::string prom_file = textfiles_ + "/pulsevane.prom";
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(prom_file); }, 10s)) << LogText();

  // Both outputs pass promtool: /metrics in the 0.0.4 text (what promtool
  // reads) and the file.
  const auto text = Fetch(port, "GET", "/metrics", {{"Accept", "text/plain;version=0.0.4"}});
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Promtool(text.body), "") << text.body;
  EXPECT_EQ(Promtool(testing::ReadFile(prom_file)), "") << testing::ReadFile(prom_file);
  const auto open_metrics = Fetch(port, "GET", "/metrics");
  EXPECT_EQ(open_metrics.Header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(open_metrics.body.ends_with("# EOF\n"));
  // The rules that ship with the program.
  const auto rules =
      testing::Run({"promtool", "check", "rules", PULSEVANE_SOURCE_DIR "/packaging/monitoring/pulsevane-rules.yml"});
  EXPECT_EQ(rules.exit_code, 0) << rules.out << rules.err;

  const std::string config = home_.Path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        << "rule_files: ['" PULSEVANE_SOURCE_DIR "/packaging/monitoring/pulsevane-rules.yml']\n"
                        << "scrape_configs:\n"
                        << "  - job_name: pulsevane\n    static_configs: [{targets: ['127.0.0.1:" << port << "']}]\n"
                        << "  - job_name: node\n    static_configs: [{targets: ['127.0.0.1:" << kNodeExporterPort
                        << "']}]\n";
  node_exporter_ = std::make_unique<testing::Process>(net_.Inside(
      {"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(kNodeExporterPort),
       "--collector.disable-defaults", "--collector.textfile", "--collector.textfile.directory=" + textfiles_}));
  prometheus_ = std::make_unique<testing::Process>(net_.Inside(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + home_.Path() + "/tsdb",
       "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)}));

  // Both ways in report the program running, and no outage yet.
  EXPECT_TRUE(testing::Eventually([&] { return Query("pulsevane_up") == "node=1\npulsevane=1\n"; }, 60s))
      << Query("pulsevane_up") << "\n" << Query("up");
  EXPECT_EQ(Query("sum by (job) (pulsevane_outages_total)"), "node=0\npulsevane=0\n");
  EXPECT_EQ(Query("count by (job) (pulsevane_network_info)"), "node=1\npulsevane=1\n");

  // An outage: the counter rises by one on both.
  net_.Server().SetMode(Mode::k503);
  ASSERT_TRUE(testing::Eventually([&] { return Query("sum by (job) (pulsevane_outages_total)") == "node=1\npulsevane=1\n"; },
                                  60s))
      << Query("sum by (job) (pulsevane_outages_total)");
  EXPECT_EQ(Query("max by (job) (pulsevane_connection_state{pulsevane_connection_state=\"offline\"})"),
            "node=1\npulsevane=1\n");
  net_.Server().SetMode(Mode::k204);
  EXPECT_TRUE(testing::Eventually(
      [&] { return Query("max by (job) (pulsevane_last_outage_end_timestamp_seconds > 0)").find("pulsevane=") !=
                   std::string::npos; },
      30s));

  // A stop leaves a file that says so.
  StopProgram();
  EXPECT_NE(testing::ReadFile(prom_file).find("\npulsevane_up 0\n"), std::string::npos) << testing::ReadFile(prom_file);
}

}  // namespace
}  // namespace pulsevane
