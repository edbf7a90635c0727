// Record lists too large to hold at once: made while they are sent, a
// piece at a time, with the bytes of the list built whole; what clients
// that stop reading cost the server; and the daily list's validator.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "api/server_fixture.h"
#include "stats/stats.h"
#include "support/process.h"

namespace pulsevane::api::routes {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;

// The daily list with today's monitored seconds taken out: with a session
// open they grow while the list is made.
std::string WithoutLastMonitoredSec(std::string daily) {
  constexpr std::string_view kKey = "\"MonitoredSec\":";
  const std::size_t at = daily.rfind(kKey);
  if (at == std::string::npos) return daily;
  const std::size_t from = at + kKey.size();
  return daily.erase(from, daily.find('}', from) - from);
}

// Clients that each send one request and then read nothing: the answer
// piles up in their receive queues and, once those are full, in the
// server's send buffers.
class Stalled {
 public:
  Stalled(unsigned short port, int count, const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A small window: the answer stalls after a few MB in the server's
      // send buffer.
      const int window = 16 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "client " << i << ": " << std::strerror(errno);
      }
      fds_.push_back(fd);
    }
  }
  ~Stalled() { Close(); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

  // Whether every client has something waiting unread.
  bool AllAnswered() const {
    for (const int fd : fds_) {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) return false;
    }
    return true;
  }
  // Reads what client `i` has been sent until the server closes the
  // connection or `wait` passes; whether it closed.
  bool ReadToEnd(std::size_t i, std::string& out, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  void Close() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory back for a while, and its
// figures say nothing of the server's; the histories are smaller, too.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// VmRSS of this process (the server runs in it) in MiB.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024.0;
  }
  return 0;
}

class AnswersTest : public ServerFixture {
 protected:
  // `count` outages, one every `step` seconds from `first`, each lasting a
  // minute or so and carrying a network state of about `state_bytes` with
  // characters that must be escaped; every seventh state differs from the
  // others. Returns the start of the last.
  std::int64_t SeedOutages(std::int64_t first, int count, std::int64_t step, int state_bytes) {
    Sql("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(count - 1) +
        ") INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) "
        "SELECT " + std::to_string(first) + " + x * " + std::to_string(step) + ", " + std::to_string(first) +
        " + x * " + std::to_string(step) + " + 60 + x % 50, 60 + x % 50, 'recovered', "
        "'{\"Name\": \"<wlan' || (x % 7 = 0) || '>\",' || char(10) || '\"Pad\": \"' || hex(zeroblob(" +
        std::to_string(state_bytes / 2) + ")) || '\"}', x % 8 FROM n");
    return first + (count - 1) * step;
  }

  std::string OutagesJson(const std::vector<records::Outage>& list) {
    utils::json::Writer w;
    w.BeginArray();
    for (const auto& o : list) records::WriteJson(w, o, config::cfg_store.GetLanguage());
    w.EndArray();
    return w.Take() + "\n";
  }

  // The answer of a large list: in chunks, without a length.
  std::string Body(const std::string& target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked") << target;
    EXPECT_EQ(r.Header("content-length"), "") << target;
    return r.body;
  }
};

// Lists of several MB each come in pieces; every byte is the one the whole
// list built in memory would give.
TEST_F(AnswersTest, LargeListsKeepTheirBytes) {
  const std::int64_t now = utils::UnixSeconds(utils::Clock::now());
  const std::int64_t first = utils::UnixSeconds(utils::DayStart(utils::Clock::now())) - 21 * 86400 + 3600;
  // 60 outages a day for 20 days, some across midnight, the last ended
  // before now; and many sessions, one of them open.
  const std::int64_t last = SeedOutages(first, 1200, 1439, 2000);
  ASSERT_LT(last + 200, now);
  Sql("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 5999) "
      "INSERT INTO monitor_sessions(started_at, ended_at, end_reason) SELECT " + std::to_string(first - 600) +
      " + x * 280, " + std::to_string(first - 600) + " + x * 280 + 200, 'sleep' FROM n");
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(now - 100) + ")");

  const std::string all = Body("/outages");
  EXPECT_GT(all.size(), 2u << 20);
  EXPECT_EQ(all, OutagesJson(*q_->GetAllOutages(ctx_)));

  // A period cuts the outages at its ends.
  const std::int64_t from = first + 5 * 86400 + 1234, to = first + 15 * 86400 + 4321;
  const std::string range = "?start=" + std::to_string(from) + "&end=" + std::to_string(to);
  const std::string some = Body("/outages" + range);
  EXPECT_GT(some.size(), 1u << 20);
  EXPECT_EQ(some, OutagesJson(*q_->GetOutages(ctx_, utils::FromUnix(from), utils::FromUnix(to + 1))));

  const std::string sessions = Body("/sessions");
  EXPECT_GT(sessions.size(), 300u << 10);
  utils::json::Writer w;
  w.BeginArray();
  const auto stored = q_->GetAllMonitorSessions(ctx_);
  ASSERT_TRUE(stored);
  for (const auto& s : *stored) records::WriteJson(w, s);
  w.EndArray();
  EXPECT_EQ(sessions, w.Take() + "\n");

  // The daily reports against a pair of period queries per day: with the
  // outages stored in the order of their starts, and once one that began
  // earlier has been added after them.
  const auto per_day = [&] {
    utils::json::Writer days;
    days.BeginArray();
    const std::string lang = config::cfg_store.GetLanguage();
    utils::DayRangeIter(utils::DayStart(q_->GetFirstMonitorSession(ctx_)->started_at), utils::Clock::now(),
                        [&](utils::Time d, auto) {
                          const auto end = utils::NextDayStart(d);
                          records::DailyOutageReport rep;
                          rep.date = utils::FormatDate(d);
                          rep.outages = *q_->GetOutages(ctx_, d, end);
                          const auto day_sessions = *q_->GetMonitorSessions(ctx_, d, end);
                          rep.monitoring_active = !day_sessions.empty();
                          rep.monitored_sec =
                              stats::CalculatePeriod(d, end, {}, day_sessions, utils::Clock::now()).monitor_active_sec;
                          records::WriteJson(days, rep, lang);
                          return true;
                        });
    days.EndArray();
    return WithoutLastMonitoredSec(days.Take() + "\n");
  };
  const std::string daily = WithoutLastMonitoredSec(Body("/dailyoutages"));
  EXPECT_GT(daily.size(), 2u << 20);
  EXPECT_EQ(daily, per_day());
  const std::int64_t midnight = utils::UnixSeconds(utils::DayStart(utils::FromUnix(first))) + 3 * 86400;
  Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(" +
      std::to_string(midnight - 700) + "," + std::to_string(midnight + 700) + ",1400,'recovered','{}',3)");
  EXPECT_EQ(WithoutLastMonitoredSec(Body("/dailyoutages")), per_day());
}

// Clients that ask for tens of MB and read nothing hold one piece each in
// the server (and the kernel's buffers), not their answers; the server
// goes on serving others meanwhile, and forgets them once they close.
TEST_F(AnswersTest, ClientsThatNeverReadCostLittle) {
  SeedOutages(1700000000, kSanitized ? 2000 : 4000, 600, 4000);
  const double before = ResidentMiB();
  constexpr int kClients = 20;
  Stalled clients(port_, kClients, "/outages");
  // Each answer (about 17 MB) has begun; whole answers would take 340 MB.
  ASSERT_TRUE(testing::Eventually([&] { return clients.AllAnswered(); }, 120s));
  double peak = ResidentMiB();
  for (const auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    peak = std::max(peak, ResidentMiB());
  }
  if (!kSanitized) {
    EXPECT_LT(peak - before, 200) << "VmRSS " << before << " MiB before, " << peak << " MiB with the clients";
  }
  EXPECT_EQ(server_->OpenConnections(), static_cast<std::size_t>(kClients));

  // Neither the blocking pool nor the database waits for them.
  EXPECT_EQ(Get("/outages?start=1&end=2").body, "[]\n");

  clients.Close();
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }, 10s));
}

// While a client does not read, its answer holds no lock on the file:
// writes go on at once. The list goes on after the last row it has sent:
// rows deleted meanwhile are not sent, and it ends whole. An answer whose
// read fails after its first piece ends without its last chunk, so that no
// client takes it for whole.
TEST_F(AnswersTest, AnswersWaitingForTheirClientHoldNoLock) {
  SeedOutages(1700000000, kSanitized ? 2000 : 4000, 600, 4000);
  {
    Stalled client(port_, 1, "/outages");  // newest first: the oldest come last
    ASSERT_TRUE(testing::Eventually([&] { return client.AllAnswered(); }, 60s));
    // Far less than the server's write limit (60 s), for which the answer
    // would wait with its client.
    Sql("PRAGMA busy_timeout = 3000; DELETE FROM outages WHERE started_at < 1700000000 + 600 * 100");
    std::string raw;
    EXPECT_FALSE(client.ReadToEnd(0, raw, 2s));  // kept alive
    ASSERT_TRUE(raw.ends_with("\r\n0\r\n\r\n")) << raw.substr(raw.size() > 200 ? raw.size() - 200 : 0);
    // The oldest outages have gone, and none is sent twice.
    const std::string pad = "\"StartedAt\":";
    EXPECT_EQ(raw.find(pad + std::to_string(1700000000 + 600 * 99) + ","), std::string::npos);
    EXPECT_NE(raw.find(pad + std::to_string(1700000000 + 600 * 100) + ","), std::string::npos);
    std::size_t starts = 0;
    for (auto at = raw.find(pad); at != std::string::npos; at = raw.find(pad, at + 1)) ++starts;
    EXPECT_EQ(starts, static_cast<std::size_t>((kSanitized ? 2000 : 4000) - 100));
  }
  {
    Stalled client(port_, 1, "/outages");
    ASSERT_TRUE(testing::Eventually([&] { return client.AllAnswered(); }, 60s));
    Sql("PRAGMA busy_timeout = 3000; ALTER TABLE outages RENAME TO gone");
    std::string raw;
    EXPECT_TRUE(client.ReadToEnd(0, raw, 60s));  // closed
    EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
    EXPECT_NE(LogSince().find(R"("msg":"Failed to retrieve outages records.")"), std::string::npos);
    Sql("ALTER TABLE gone RENAME TO outages");
  }
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }, 10s));
}

// HTTP/1.0 has no chunks: a large list ends with the connection.
TEST_F(AnswersTest, ListsToHTTP10ClientsEndWithTheConnection) {
  SeedOutages(1700000000, 400, 600, 1000);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /outages HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = raw.substr(0, head_end);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(raw.substr(head_end + 4), OutagesJson(*q_->GetAllOutages(ctx_)));
}

// The daily list and the figures carry a tag of the records they were made
// from: asked again with it, they answer 304 until the records change (or,
// while an outage is open, the second). /stats of a past reference second
// stays the same; one of now changes with every second.
TEST_F(AnswersTest, DailyListAndStatsAnswer304UntilTheRecordsChange) {
  const std::int64_t now = utils::UnixSeconds(utils::Clock::now());
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(now - 3 * 86400) +
      "," + std::to_string(now - 60) + ",'app_shutdown')");
  Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(" +
      std::to_string(now - 86400) + "," + std::to_string(now - 86000) + ",400,'recovered','{}',3)");
  const std::string past_stats = "/stats?firstweekday=mon&start=" + std::to_string(now - 3600);
  for (const std::string target : {"/dailyoutages", past_stats.c_str()}) {
    SCOPED_TRACE(target);
    auto first = Get(target);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(first.Header("cache-control"), "no-cache");
    auto again = Get(target, {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("etag"), tag);
    // Listed among others, or weak: the same.
    EXPECT_EQ(Get(target, {{"If-None-Match", "\"x\", W/" + tag}}).status, 304);
    EXPECT_EQ(Get(target, {{"If-None-Match", "\"x\""}}).status, 200);

    // Any change moves the tag on.
    Sql("UPDATE outages SET end_reason = end_reason || '.'");
    auto changed = Get(target, {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.Header("etag"), tag);
  }

  // An open outage grows: the daily list changes with the second.
  Sql("INSERT INTO outages(started_at, network_state, diagnostics) VALUES(" + std::to_string(now - 30) + ",'{}',0)");
  const std::string open_tag = Get("/dailyoutages").Header("etag");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Get("/dailyoutages", {{"If-None-Match", open_tag}}).status, 200);
  const std::string today_stats = Get("/stats?firstweekday=mon").Header("etag");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Get("/stats?firstweekday=mon", {{"If-None-Match", today_stats}}).status, 200);
}

class WriteLimitTest : public AnswersTest {
 protected:
  ServerLimits Limits() const override {
    ServerLimits limits;
    limits.write_timeout = 300ms;
    return limits;
  }
};

// A client that stops reading loses its connection once the write limit has
// passed without progress, although it keeps its end open.
TEST_F(WriteLimitTest, AClientThatStopsReadingIsCutOff) {
  SeedOutages(1700000000, kSanitized ? 2000 : 4000, 600, 4000);
  Stalled client(port_, 1, "/outages");
  ASSERT_TRUE(testing::Eventually([&] { return client.AllAnswered(); }, 60s));
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }, 10s));
  EXPECT_EQ(Get("/outages?start=1&end=2").body, "[]\n");
}

}  // namespace
}  // namespace pulsevane::api::routes
