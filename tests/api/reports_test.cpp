// The report downloads through the real server: file names, the archive's
// entries, the PDF's pages, and failures answered before a byte of a file.

#include <gtest/gtest.h>
#include "support/local_time.h"
#include <zip.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "netmon/network_state.h"
#include "support/process.h"
#include "api/server_fixture.h"
#include "support/temp_dir.h"
#include "utils/calendar.h"
#include "utils/locations.h"

namespace pulsevane::api::routes {
namespace {

using namespace std::chrono_literals;

// Local times of the zone the test fixes.
std::int64_t Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return utils::UnixSeconds(testing::LocalTime(y, mo, d, h, mi, s));
}

std::string WiFiState(const std::string& ssid) {
  netmon::NetworkState s;
  auto iface = std::make_shared<netmon::InterfaceRecord>();
  iface->index = 3;
  iface->mtu = 1500;
  iface->name = "wlan0";
  s.default_iface = iface;
  s.iface_type = netmon::kNitWiFi;
  s.ssid = ssid;
  s.default_gateway = *netmon::IP::Parse("192.168.1.1");
  s.isp = "Example, Inc.";
  return s.String();
}

// The names of an archive's entries, in order, with their contents.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (za == nullptr) {
    ADD_FAILURE() << "not an archive: " << zip_error_strerror(&err);
    if (src != nullptr) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f != nullptr) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out.emplace_back(st.name, data);
  }
  zip_close(za);
  return out;
}

class ReportsTest : public ServerFixture {
 protected:
  void AddOutage(std::int64_t start, std::int64_t seconds, const std::string& state) {
    Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(" +
        std::to_string(start) + "," + std::to_string(start + seconds) + "," + std::to_string(seconds) +
        ",'recovered','" + state + "',1)");
  }
  void AddSession(std::int64_t start, std::int64_t end) {
    Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(start) + "," +
        std::to_string(end) + ",'app_shutdown')");
  }
  // The text poppler reads from a PDF, and its page count.
  std::pair<std::string, int> ReadPdf(const std::string& bytes) {
    const std::string path = dir_.Path() + "/report.pdf";
    std::ofstream(path, std::ios::binary) << bytes;
    auto text = testing::Run({"pdftotext", "-layout", path, "-"});
    auto info = testing::Run({"pdfinfo", path});
    int pages = 0;
    if (auto at = info.out.find("Pages:"); at != std::string::npos) pages = std::stoi(info.out.substr(at + 6));
    return {text.out, pages};
  }

  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  testing::TempDir dir_;
};

TEST_F(ReportsTest, FileNamesNameThePeriodOfTheOutages) {
  const std::int64_t march5 = Local(2024, 3, 5, 14, 3, 22);
  AddSession(Local(2024, 3, 1), Local(2024, 4, 1));
  AddOutage(march5, 45, WiFiState("Home"));
  const std::string march = "start=" + std::to_string(Local(2024, 3, 1)) + "&end=" + std::to_string(Local(2024, 4, 1) - 1);
  const std::string june = "start=" + std::to_string(Local(2024, 6, 1)) + "&end=" + std::to_string(Local(2024, 7, 1) - 1);
  struct Case {
    std::string query;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"?" + march, "_from_2024-03-01_to_2024-03-31"},
      {"?" + june, ""},  // no outage in the period
      {"", "_from_2024-03-01_to_" + utils::FormatDate(utils::Clock::now())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto csv = Get("/csv" + c.query);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.Header("content-type"), "application/zip");
    EXPECT_EQ(csv.Header("content-disposition"), "attachment;filename=pulsevane" + c.suffix + ".zip");
    auto pdf = Get("/pdf" + c.query);
    ASSERT_EQ(pdf.status, 200) << pdf.body;
    EXPECT_EQ(pdf.Header("content-type"), "application/pdf");
    EXPECT_EQ(pdf.Header("content-disposition"), "attachment;filename=pulsevane_report" + c.suffix + ".pdf");
    EXPECT_TRUE(pdf.body.starts_with("%PDF-"));
  }
}

TEST_F(ReportsTest, ArchiveHoldsBothDocumentsAndThePdfItsPages) {
  auto empty = Entries(Get("/csv").body);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].first, "outages.csv");
  EXPECT_EQ(empty[0].second,
            "started_at,ended_at,duration_seconds,reason,end_reason,interface_type,interface_name,SSID,gateway_ip,"
            "public_ip,ISP,cause\n");
  EXPECT_EQ(empty[1].first, "summary.csv");

  AddSession(Local(2024, 3, 1), Local(2024, 3, 3));
  AddOutage(Local(2024, 3, 2, 10), 400, WiFiState("Home"));
  const std::string range = "?start=" + std::to_string(Local(2024, 3, 1)) + "&end=" + std::to_string(Local(2024, 3, 3) - 1);
  auto entries = Entries(Get("/csv" + range).body);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].second.find(",Wi-Fi,wlan0,Home,192.168.1.1,-,\"Example, Inc.\",\n"), std::string::npos)
      << entries[0].second;
  EXPECT_TRUE(entries[1].second.starts_with("period_start,")) << entries[1].second;

  auto [text, pages] = ReadPdf(Get("/pdf" + range).body);
  EXPECT_GE(pages, 3);
  EXPECT_NE(text.find("PulseVane Internet Outage Report"), std::string::npos) << text;
  EXPECT_NE(text.find("Wi-Fi(Home)"), std::string::npos) << text;

  auto c = config::DefaultAppConfig();
  c.language = "de";
  config::cfg_store.Set(c);
  auto [german, german_pages] = ReadPdf(Get("/pdf" + range).body);
  EXPECT_GE(german_pages, 3);
  EXPECT_NE(german.find("PulseVane Internet-Ausfallbericht"), std::string::npos) << german;
  EXPECT_NE(german.find("März"), std::string::npos) << german;
}

// An outage going on has lasted until now in outages.csv, with a range and
// without one.
TEST_F(ReportsTest, OngoingOutageCountsUpToNowInTheArchive) {
  const std::int64_t now = utils::UnixSeconds(utils::Clock::now());
  AddSession(now - 7200, now - 3600);
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(now - 3600) + ")");
  Sql("INSERT INTO outages(started_at, network_state, diagnostics) VALUES(" + std::to_string(now - 600) + ",'" +
      WiFiState("Home") + "',0)");
  const std::string range = "?start=" + std::to_string(now - 7200) + "&end=" + std::to_string(now + 3600);
  for (const std::string& query : {std::string(), range}) {
    SCOPED_TRACE(query);
    auto entries = Entries(Get("/csv" + query).body);
    ASSERT_EQ(entries.size(), 2u);
    const std::string& csv = entries[0].second;
    const auto row = csv.find('\n') + 1;
    ASSERT_LT(row, csv.size()) << csv;
    // started_at, ended_at (the zero time while open), then the seconds so far.
    const auto first = csv.find(',', row), second = csv.find(',', first + 1), third = csv.find(',', second + 1);
    EXPECT_EQ(csv.substr(first + 1, second - first - 1), "0001-01-01T00:00:00Z") << csv;
    const std::int64_t seconds = std::stoll(csv.substr(second + 1, third - second - 1));
    EXPECT_GE(seconds, 600) << csv;
    EXPECT_LE(seconds, 660) << csv;
  }
}

TEST_F(ReportsTest, FailuresAnswerBeforeAByteOfTheFile) {
  for (const char* path : {"/csv", "/pdf"}) {
    SCOPED_TRACE(path);
    auto bad = Get(std::string(path) + "?start=5&end=1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Failed to validate query params.\n");
    auto post = testing::Fetch(port_, "POST", path);
    EXPECT_EQ(post.status, 405);
  }
  AddSession(Local(2024, 3, 1), Local(2024, 3, 3));
  AddOutage(Local(2024, 3, 2, 10), 60, "{not json");
  for (const char* path : {"/csv", "/pdf"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("content-disposition"), "");
    EXPECT_EQ(r.body, std::string(kInternalError) + "\n");
  }
  const std::string log = testing::ReadFile(utils::FullLogFileName());
  EXPECT_NE(log.find(R"("msg":"Failed to export outages.")"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"Failed to export PDF.")"), std::string::npos);
}

// A long report (100,000 outages over three years takes seconds to build)
// is abandoned when the run stops and when its client leaves: the answer is
// the failure, never a partial report, and it comes at once.
TEST_F(ReportsTest, LongBuildEndsWithTheRunOrItsClient) {
  const std::int64_t now = utils::UnixSeconds(utils::Clock::now());
  const std::int64_t start = now - 1100LL * 86400;
  AddSession(start, now - 60);
  Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
      "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) "
      "SELECT " + std::to_string(start) + " + i * 940, " + std::to_string(start) + " + i * 940 + 30, 30, "
      "'recovered', '" + WiFiState("Home") + "', 1 FROM n");
  // Cut while the records are read or while the report is laid out.
  const std::string abandoned = R"re("msg":"Failed to (export PDF|retrieve outages/monitor sessions records)\.".*"context canceled")re";
  auto logged_abandoned = [&](std::size_t from) {
    const std::string log = LogSince().substr(from);
    return std::regex_search(log, std::regex(abandoned));
  };

  {
    SCOPED_TRACE("the run stops");
    // A server of its own whose router is handed the run's context.
    auto [run, stop] = comm::WithCancel(comm::Context::Background());
    auto router = NewRouter(q_, FileTree(), broadcaster_, pool_.get_executor(), run);
    HttpServer server(ioc_, [router](Request& req, ResponseWriter& w) { return router->ServeHttp(req, w); }, {});
    ASSERT_TRUE(server.Listen("127.0.0.1", 0));
    server.Serve([](const utils::Error&) {});
    std::optional<testing::HttpResponse> answer;
    std::thread client([&] { answer = testing::Fetch(server.Port(), "GET", "/pdf"); });
    std::this_thread::sleep_for(1s);
    const auto stopped = std::chrono::steady_clock::now();
    stop();
    client.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, std::string(kInternalError) + "\n");
    EXPECT_TRUE(logged_abandoned(0)) << LogSince();
    auto [limit, release] = comm::WithTimeout(comm::Context::Background(), 2s);
    EXPECT_TRUE(server.Shutdown(limit));
    ASSERT_TRUE(server.Join());
  }
  {
    SCOPED_TRACE("the client leaves");
    const std::size_t before = LogSince().size();
    testing::RawExchange(port_, "GET /pdf HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", 1s);
    EXPECT_TRUE(testing::Eventually([&] { return logged_abandoned(before); }, 1s))
        << LogSince().substr(before);
  }
}

// A range beyond the whole days a Time holds is refused at once, with the
// reason in the log, rather than clamped into a report of a period nobody
// asked for (the second below once built 3,659 pages). A day at either
// bound is a report like any other.
TEST_F(ReportsTest, RangesBeyondTheRecordAreRefused) {
  struct Case {
    std::string query;
    int status;
    std::string logged;  // the reason, for a refusal
  };
  const std::string first = std::to_string(kFirstRangeSecond), last = std::to_string(kLastRangeSecond);
  const std::vector<Case> cases{
      {"?start=-62135596800&end=-62135596700", 400, "start request parameter is before 1677-09-22T00:00:00Z"},
      {"?start=1&end=9223372036854775806", 400, "end request parameter is after 2262-04-10T23:59:59Z"},
      {"?start=" + std::to_string(kFirstRangeSecond - 1) + "&end=1", 400, "start request parameter is before"},
      {"?start=1&end=253402300799", 400, "end request parameter is after"},  // 9999-12-31T23:59:59Z
      {"?start=" + first + "&end=" + std::to_string(kFirstRangeSecond + 86399), 200, ""},
      {"?start=" + std::to_string(kLastRangeSecond - 86399) + "&end=" + last, 200, ""},
  };
  // A day at either bound has the pages of any other day.
  const int day_pages = ReadPdf(Get("/pdf?start=1700000000&end=1700086399").body).second;
  ASSERT_GE(day_pages, 1);
  for (const char* path : {"/pdf", "/csv"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + c.query);
      const std::size_t before = LogSince().size();
      const auto began = std::chrono::steady_clock::now();
      auto r = Get(path + c.query);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_EQ(r.body, "Failed to validate query params.\n");
        EXPECT_EQ(r.Header("content-disposition"), "");
        const std::string log = LogSince().substr(before);
        EXPECT_NE(log.find(R"("msg":"Failed to validate query params.")"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      } else if (std::string(path) == "/pdf") {
        EXPECT_EQ(ReadPdf(r.body).second, day_pages);
      }
    }
  }
}

// A page of another site that has found the port may not start report
// builds; the browser marks its requests "Sec-Fetch-Site: cross-site". The
// dashboard's own requests, other values and tools that send none pass.
TEST_F(ReportsTest, CrossSiteReportRequestsAreRefused) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases{
      {"/pdf", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/csv", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/pdf?start=1&end=2", {{"sec-fetch-site", "cross-site"}}, 403},
      {"/csv", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"/pdf", {{"Sec-Fetch-Site", "same-site"}}, 200},
      {"/pdf", {{"Sec-Fetch-Site", "none"}}, 200},
      {"/pdf", {}, 200},
      // Other paths answer as before: they read, and build nothing large.
      {"/outages", {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
    auto r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Cross-site request refused.\n");
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("content-disposition"), "");
    }
  }
}

// A stored session that begins before the earliest Time (a damaged row)
// reads as that earliest Time. The summary of everything counts its length
// exactly instead of overflowing, and the statistics answer as usual.
TEST_F(ReportsTest, RecordFromBeforeTheEarliestTime) {
  const std::int64_t march10 = Local(2024, 3, 10);
  AddSession(-62135596800, march10);
  AddOutage(Local(2024, 3, 5, 10), 60, WiFiState("Home"));
  auto csv = Get("/csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  const auto entries = Entries(csv.body);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1].first, "summary.csv");
  // From -9223372036.854775808 s to march10.
  const std::string active = std::to_string(march10 + utils::kMaxUnixSeconds);
  EXPECT_NE(entries[1].second.find("," + active + ",1,60,"), std::string::npos) << entries[1].second;
  EXPECT_NE(entries[1].second.find(",99.99%"), std::string::npos) << entries[1].second;

  auto stats = Get("/stats?firstweekday=mon&start=" + std::to_string(march10 - 1));
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_NE(stats.body.find(R"("month":{"Outages":1,"TotalDownTimeDurationSec":60,)"), std::string::npos)
      << stats.body;
  // Nine days up to the reference second.
  EXPECT_NE(stats.body.find(R"("MonitorActiveSec":777599,)"), std::string::npos) << stats.body;
}

// Report builds that wait at their start until the test lets them go,
// counted as they run: the lane's seam (ReportLaneOptions::observe).
class HeldBuilds {
 public:
  void Observe(bool begins) {
    std::unique_lock lock(mu_);
    if (!begins) {
      --running_;
      return;
    }
    ++started_;
    most_ = std::max(most_, ++running_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0, started_ = 0;
  bool released_ = false;
};

// A server of its own whose reports are built on a pool of their own, as
// the program does, with every build held at its start.
class LaneTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    ReportLaneOptions options;
    options.executor = lane_pool_.get_executor();
    options.observe = [this](bool begins) { held_.Observe(begins); };
    lane_router_ = NewRouter(q_, FileTree(), broadcaster_, pool_.get_executor(), comm::Context::Background(), options);
    lane_server_ = std::make_unique<HttpServer>(
        ioc_, [r = lane_router_](Request& req, ResponseWriter& w) { return r->ServeHttp(req, w); }, ServerLimits{});
    ASSERT_TRUE(lane_server_->Listen("127.0.0.1", 0));
    lane_server_->Serve([](const utils::Error&) {});
    lane_port_ = lane_server_->Port();
  }
  void TearDown() override {
    held_.Release();
    if (lane_server_) {
      auto [limit, release] = comm::WithTimeout(comm::Context::Background(), std::chrono::seconds(2));
      EXPECT_TRUE(lane_server_->Shutdown(limit));
      if (!lane_server_->Join()) {
        ADD_FAILURE() << "the server's tasks did not end";
        (void)lane_server_.release();
      }
    }
    lane_pool_.join();
    ReportsTest::TearDown();
  }

  // A report request on a connection of its own, left open.
  std::unique_ptr<testing::Connection> Ask(const std::string& path) {
    auto c = std::make_unique<testing::Connection>(lane_port_);
    EXPECT_TRUE(c->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(lane_port_) +
                        "\r\nConnection: close\r\n\r\n"));
    return c;
  }
  // The status of the answer on `c`, once its head has come (0: none).
  static int StatusOf(testing::Connection& c) {
    if (!c.WaitFor("\r\n\r\n", std::chrono::seconds(10))) return 0;
    return std::atoi(c.Received().c_str() + std::string_view("HTTP/1.1 ").size());
  }
  // Whether the lane comes to hold `building` builds and `waiting` waiters.
  bool LaneHolds(std::size_t building, std::size_t waiting) {
    return testing::Eventually(
        [&] { return lane_router_->Reports().Building() == building && lane_router_->Reports().Waiting() == waiting; },
        std::chrono::seconds(10));
  }

  HeldBuilds held_;
  boost::asio::thread_pool lane_pool_{2};
  std::shared_ptr<Router> lane_router_;
  std::unique_ptr<HttpServer> lane_server_;
  unsigned short lane_port_ = 0;
};

// Two builds at once, four waiting in turn; a request beyond them is
// refused at once with the time to wait, and every waiter is built in the
// end, never more than two at a time.
TEST_F(LaneTest, TwoBuildAtOnceFourWaitAndMoreAreRefused) {
  std::vector<std::unique_ptr<testing::Connection>> asked;
  for (int i = 0; i < 6; ++i) asked.push_back(Ask(i % 2 == 0 ? "/pdf" : "/csv"));
  ASSERT_TRUE(LaneHolds(2, 4));
  EXPECT_TRUE(testing::Eventually([&] { return held_.Started() == 2; }, std::chrono::seconds(10)));

  for (const char* path : {"/pdf", "/csv"}) {
    SCOPED_TRACE(path);
    auto refused = testing::Fetch(lane_port_, "GET", path);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("retry-after"), "5");
    EXPECT_EQ(refused.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.Header("content-disposition"), "");
    EXPECT_EQ(refused.body, "Too many reports are being built. Please try again in a few seconds.\n");
  }
  EXPECT_NE(LogSince().find(R"("msg":"Too many reports requested at once; request refused.")"), std::string::npos);

  held_.Release();
  for (auto& c : asked) EXPECT_EQ(StatusOf(*c), 200) << c->Received().substr(0, 200);
  EXPECT_EQ(held_.Started(), 6);
  EXPECT_EQ(held_.Most(), 2);
  EXPECT_TRUE(LaneHolds(0, 0));
}

// A waiter whose client leaves is out of the queue at once and never
// built; the lane's turns are not lost with it.
TEST_F(LaneTest, WaiterWhoseClientLeavesNeverBuilds) {
  auto first = Ask("/pdf");
  auto second = Ask("/csv");
  ASSERT_TRUE(LaneHolds(2, 0));
  auto leaving = Ask("/pdf");
  auto staying = Ask("/csv");
  ASSERT_TRUE(LaneHolds(2, 2));
  leaving->Close();
  EXPECT_TRUE(LaneHolds(2, 1));

  held_.Release();
  EXPECT_EQ(StatusOf(*first), 200);
  EXPECT_EQ(StatusOf(*second), 200);
  EXPECT_EQ(StatusOf(*staying), 200);
  EXPECT_TRUE(LaneHolds(0, 0));
  EXPECT_EQ(held_.Started(), 3);
  EXPECT_EQ(testing::Fetch(lane_port_, "GET", "/pdf").status, 200);
  EXPECT_EQ(held_.Started(), 4);
}

// While four reports hold the lane (two building, two waiting), the rest
// of the server answers: statistics and a configuration change.
TEST_F(LaneTest, OtherRequestsAnswerWhileReportsBuild) {
  std::vector<std::unique_ptr<testing::Connection>> asked;
  for (int i = 0; i < 4; ++i) asked.push_back(Ask("/pdf"));
  ASSERT_TRUE(LaneHolds(2, 2));

  auto stats = testing::Fetch(lane_port_, "GET", "/stats?firstweekday=mon");
  EXPECT_EQ(stats.status, 200) << stats.body;
  EXPECT_NE(stats.body.find(R"("day":{"Outages":0,)"), std::string::npos) << stats.body;
  auto c = config::DefaultAppConfig();
  c.language = "de";
  auto saved = testing::Fetch(lane_port_, "POST", "/config", {{"Content-Type", "application/json"}}, config::ToJson(c));
  EXPECT_EQ(saved.status, 200) << saved.body;

  held_.Release();
  for (auto& a : asked) EXPECT_EQ(StatusOf(*a), 200);
}

}  // namespace
}  // namespace pulsevane::api::routes
