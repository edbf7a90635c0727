// The loopback HTTP server as the dashboard sees it: real requests over TCP
// to the server and router the program runs, over the three-year history of
// history_fixture.h (about 1,100 days, 10,000 outages, 3,000 sessions).
//   build/release/bench/http_bench
// Each case times single requests, each on its own connection (connect
// included), and reports their p50 and p95: as counters in microseconds and
// in a table in milliseconds at the end. Targets: GET /dailyoutages p95
// <= 100 ms, and its p50 at most that of sqlite3 -json writing the same
// rows (to /dev/null); GET
// /stats p95 <= 10 ms; GET /metrics p95 <= 2 ms; GET /stats with 500 /connstatus streams open p95
// <= 20 ms. The last case also reports the process's resident memory with
// the streams open (the server runs in this process).
// The memory case runs first and reports the resident memory (VmRSS) idle,
// after five /dailyoutages and 10 s later, and with 40 clients that ask a
// second server for /outages over a history of 100,000 outages and never
// read: at the peak, once they have left and 10 s later. Targets: within
// 6 MiB of idle 10 s after the large answers; within 16 MiB of idle with
// the readers, and after they have left.
// Every request goes to 127.0.0.1 only; each case stops after a fixed number
// of requests or a fixed time, whichever comes first.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/file_tree.h"
#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "records/records.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "comm/elastic_pool.h"
#include "history_fixture.h"
#include "platform/process.h"
#include "utils/calendar.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 500;
// No stream set-up or wait may take longer than this.
constexpr auto kIoTimeout = 10s;
// A case ends early after this many stalled requests (see Budget).
constexpr int kMaxStalls = 100;
// The whole run ends here even if something hangs.
constexpr auto kWatchdog = 300s;
// The memory case: clients that never read, and the history they ask for.
constexpr int kReaders = 40;
constexpr int kReaderOutages = 100000;

// The in-process server, wired as the program wires it: the router over the
// history's database, an empty file tree, the connection-status broadcaster,
// one event-loop thread and up to four threads for database work, as the
// program runs it.
class Server {
 public:
  explicit Server(std::shared_ptr<pv::db::Query> q)
      : work_(asio::make_work_guard(ioc_)), conn_status_(pv::comm::NewBroadcaster<pv::records::ConnState>()) {
    auto router = pv::api::routes::NewRouter(std::move(q), pv::api::routes::FileTree(), conn_status_,
                                             blocking_.GetExecutor());
    srv_ = std::make_unique<pv::api::routes::HttpServer>(
        ioc_, [router](pv::api::routes::Request& req, pv::api::routes::ResponseWriter& w) {
          return router->ServeHttp(req, w);
        });
    if (auto listening = srv_->Listen("127.0.0.1", 0); !listening) {
      std::fprintf(stderr, "http_bench: cannot listen on 127.0.0.1\n");
      std::exit(1);
    }
    for (int i = 0; i < 1; ++i) {
      threads_.emplace_back([this] {
        {
          std::lock_guard lock(mu_);
          loop_tids_.push_back(::gettid());
        }
        ioc_.run();
      });
    }
    srv_->Serve([this](const pv::utils::Error& e) {
      if (!e.Is(pv::api::routes::kErrServerClosed)) std::fprintf(stderr, "http_bench: server stopped early\n");
      served_ = true;
    });
  }

  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short Port() const { return srv_->Port(); }
  std::size_t OpenConnections() const { return srv_->OpenConnections(); }
  pv::comm::Broadcaster<pv::records::ConnState>& ConnStatus() { return *conn_status_; }

  // How many event-loop threads are at this moment inside poll(): an idle
  // loop thread waits in epoll_wait, so one in poll() is held by a blocking
  // socket call and serves nothing else meanwhile.
  int LoopThreadsInPoll() const {
    std::vector<pid_t> tids;
    {
      std::lock_guard lock(mu_);
      tids = loop_tids_;
    }
    int n = 0;
    for (const pid_t tid : tids) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
      long nr = -1;
      if (!(in >> nr)) continue;  // "running"
#ifdef SYS_poll
      if (nr == SYS_poll) ++n;
#endif
      if (nr == SYS_ppoll) ++n;
    }
    return n;
  }

  // Shuts the server down the way the program does at exit, then ends the
  // event loop and the database threads.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    auto [ctx, release] = pv::comm::WithTimeout(pv::comm::Context::Background(), std::chrono::seconds(2));
    if (auto r = srv_->Shutdown(ctx); !r) std::fprintf(stderr, "http_bench: server shutdown timed out\n");
    release();
    if (!srv_->Join()) {
      std::fprintf(stderr, "http_bench: server tasks did not end\n");
      std::_Exit(1);
    }
    for (const auto until = SteadyClock::now() + 2s; !served_ && SteadyClock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    blocking_.Join();
    srv_.reset();
  }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  pv::comm::ElasticPool blocking_{{.max_threads = 4}};
  std::shared_ptr<pv::comm::Broadcaster<pv::records::ConnState>> conn_status_;
  std::unique_ptr<pv::api::routes::HttpServer> srv_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<pid_t> loop_tids_;
  std::atomic<bool> served_ = false;
  bool stopped_ = false;
};

// A blocking TCP socket whose reads give up at a deadline (Asio's
// synchronous reads have no timeout of their own).
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineSocket(asio::io_context& ioc) : socket_(ioc) {}
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  void ExpiresAt(SteadyClock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  tcp::socket socket_;
  SteadyClock::time_point deadline_ = SteadyClock::now();
};

tcp::endpoint Loopback(unsigned short port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// A client that sends each GET on a new connection ("Connection: close"),
// so every timing includes the TCP connect on loopback.
class Client {
 public:
  explicit Client(unsigned short port) : port_(port), host_("127.0.0.1:" + std::to_string(port)) {}

  // The body is a view of the client's buffer, valid until the next Get:
  // copying several MB per request would time the client's allocator.
  struct Reply {
    unsigned status = 0;
    std::string_view body;
  };

  // The reply, or none with `error` set; `stalled` tells whether the
  // answer did not come within `patience`.
  std::optional<Reply> Get(const std::string& target, std::chrono::milliseconds patience, std::string& error,
                           bool& stalled) {
    beast::error_code ec;
    stalled = false;
    stream_.emplace(ioc_);
    stream_->ExpiresAt(SteadyClock::now() + patience);
    stream_->Socket().connect(Loopback(port_), ec);
    if (ec) return Fail("connect: " + ec.message(), error);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    req.keep_alive(false);
    http::write(*stream_, req, ec);
    if (ec) return Fail("write: " + ec.message(), error);
    // The server closes the connection after the answer ("Connection:
    // close"): read everything in large pieces, as a browser would, then
    // split off the head; a body in chunks is joined in place, as a
    // browser joins it. The buffer keeps its size from one request to the next; only what
    // arrives is written into it (no zero-filling per read).
    std::size_t got = 0;
    for (;;) {
      if (raw_.size() < got + kReadSize) raw_.resize(std::max(2 * raw_.size(), got + kReadSize));
      got += stream_->read_some(asio::buffer(raw_.data() + got, kReadSize), ec);
      if (ec) break;
    }
    stalled = ec == asio::error::timed_out;
    if (ec && ec != asio::error::eof) return Fail("read: " + ec.message(), error);
    Close();
    const std::string_view raw(raw_.data(), got);
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return Fail("read: no HTTP answer", error);
    std::string_view body = raw.substr(head_end + 4);
    if (raw.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string_view::npos) {
      char* const start = raw_.data() + head_end + 4;
      std::size_t in = 0, out = 0;
      for (;;) {
        const auto line_end = body.find("\r\n", in);
        if (line_end == std::string_view::npos) return Fail("read: broken chunk", error);
        const std::size_t size = std::strtoul(body.data() + in, nullptr, 16);
        in = line_end + 2;
        if (size == 0) break;
        if (in + size + 2 > body.size()) return Fail("read: short chunk", error);
        std::memmove(start + out, start + in, size);
        out += size;
        in += size + 2;
      }
      body = std::string_view(start, out);
    }
    return Reply{static_cast<unsigned>(std::atoi(raw_.c_str() + 9)), body};
  }

  void Close() {
    if (!stream_) return;
    beast::error_code ignored;
    stream_->Socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->Socket().close(ignored);
    stream_.reset();
    buffer_.clear();
  }

 private:
  std::optional<Reply> Fail(std::string what, std::string& error) {
    error = std::move(what);
    Close();
    return std::nullopt;
  }

  asio::io_context ioc_;
  unsigned short port_;
  std::string host_;
  static constexpr std::size_t kReadSize = 1 << 20;
  std::optional<DeadlineSocket> stream_;
  beast::flat_buffer buffer_;
  std::string raw_;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// VmRSS of this process in KiB; 0 when it cannot be read.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Nearest rank: the smallest sample at or above the fraction q of them.
double Percentile(const std::vector<double>& sorted_ms, double q) {
  if (sorted_ms.empty()) return 0;
  const auto rank = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted_ms.size()))), 1, sorted_ms.size());
  return sorted_ms[rank - 1];
}

struct Row {
  std::string name;
  std::size_t requests = 0;
  int stalled = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double target_p95_ms = 0;  // 0: no target
  std::string note;
};

pv::bench::HistoryFixture* g_history = nullptr;
Server* g_server = nullptr;
// The readers' server, over a copy of the history with more outages.
Server* g_readers_server = nullptr;
std::vector<Row> g_rows;

// How much a case may do. `stall` is how long one request may go
// unanswered before it is given up, closed and counted as stalled: well above
// the case's target, so a merely slow answer is still timed.
struct Budget {
  int warmup;
  int requests;
  std::chrono::seconds time;
  std::chrono::milliseconds stall;
};

// Times `target`, one connection per request: a few warm-up requests, then
// up to budget.requests timed ones or until budget.time has passed. Every
// answer must be a 200 whose body starts with `body_start`. A request that
// stalls (no answer within budget.stall) is closed, counted and left out of
// the timings; after kMaxStalls the case ends. Sets the benchmark's time to
// the mean answered request and its counters to the percentiles.
std::optional<Row> TimeRequests(benchmark::State& state, const std::string& name, const std::string& target,
                                char body_start, Budget budget, double target_p95_ms,
                                std::string* last_body = nullptr) {
  Client client(g_server->Port());
  std::string error;
  int stalls = 0;
  enum class Outcome { kOk, kStalled, kFailed };
  auto fetch = [&](std::string* body) {
    bool stalled = false;
    auto reply = client.Get(target, budget.stall, error, stalled);
    if (stalled) {
      ++stalls;
      return Outcome::kStalled;
    }
    if (reply && (reply->status != 200 || reply->body.empty() || reply->body.front() != body_start)) {
      error = "GET " + target + ": status " + std::to_string(reply->status) + ", body " +
              std::string(reply->body.substr(0, 80));
      reply.reset();
    }
    if (!reply) return Outcome::kFailed;
    if (body) body->assign(reply->body);
    return Outcome::kOk;
  };

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(budget.requests));
  const auto stop_at = SteadyClock::now() + budget.time;
  std::string body;
  for (int warm = 0; warm < budget.warmup && stalls < kMaxStalls && SteadyClock::now() < stop_at;) {
    const auto outcome = fetch(nullptr);
    if (outcome == Outcome::kFailed) {
      state.SkipWithError(error.c_str());
      return std::nullopt;
    }
    if (outcome == Outcome::kOk) ++warm;
  }
  while (static_cast<int>(ms.size()) < budget.requests && stalls < kMaxStalls && SteadyClock::now() < stop_at) {
    const auto t0 = SteadyClock::now();
    const auto outcome = fetch(&body);
    const auto t1 = SteadyClock::now();
    if (outcome == Outcome::kFailed) {
      state.SkipWithError(error.c_str());
      return std::nullopt;
    }
    if (outcome == Outcome::kOk) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (ms.empty()) {
    state.SkipWithError(("no request answered; " + std::to_string(stalls) + " stalled").c_str());
    return std::nullopt;
  }

  double total = 0;
  for (const double v : ms) total += v;
  std::sort(ms.begin(), ms.end());
  Row row{name, ms.size(), stalls, Percentile(ms, 0.50), Percentile(ms, 0.95), target_p95_ms, {}};
  state.SetIterationTime(total / 1000.0 / static_cast<double>(ms.size()));
  state.counters["requests"] = static_cast<double>(ms.size());
  state.counters["stalled"] = static_cast<double>(stalls);
  state.counters["p50_us"] = row.p50_ms * 1000.0;
  state.counters["p95_us"] = row.p95_ms * 1000.0;
  state.counters["body_bytes"] = static_cast<double>(body.size());
  if (last_body) *last_body = std::move(body);
  return row;
}

std::string DbPath() { return (g_history->home / ".pulsevane/pulsevane.db").string(); }

// The median time in ms of `sqlite3 -json` writing the rows /dailyoutages
// reads (the outages and sessions that overlap the days since the first
// session) to /dev/null; 0 when sqlite3 cannot be run. The program is
// started directly, without a shell.
double SqliteJsonMs(int runs) {
  pv::comm::Context ctx;
  auto first = g_history->q->GetFirstMonitorSession(ctx);
  if (!first) return 0;
  const std::string from = std::to_string(pv::utils::UnixSeconds(pv::utils::DayStart(first->started_at)));
  const std::string to =
      std::to_string(pv::utils::UnixSeconds(pv::utils::NextDayStart(pv::utils::DayStart(pv::utils::Clock::now()))));
  const std::string overlap = " WHERE (ended_at IS NULL OR ended_at > " + from + ") AND started_at < " + to + ";";
  const std::string sql =
      "SELECT started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics FROM outages" + overlap +
      "SELECT started_at, ended_at, end_reason FROM monitor_sessions" + overlap;
  const std::string db = DbPath();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string arg0 = "sqlite3", arg1 = "-json", arg2 = db, arg3 = sql;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    const auto t0 = SteadyClock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return Percentile(ms, 0.5);
}

void BmDailyOutages(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    auto row = TimeRequests(state, "GET /dailyoutages", "/dailyoutages", '[', {3, 100, 15s, 1000ms}, 100, &body);
    if (!row) return;
    const auto days = CountOf(body, "\"Date\"");
    const double sqlite_ms = SqliteJsonMs(9);
    state.counters["days"] = static_cast<double>(days);
    state.counters["sqlite3_json_ms"] = sqlite_ms;
    char note[160];
    const double ratio = sqlite_ms > 0 ? row->p50_ms / sqlite_ms : 0.0;
    std::snprintf(note, sizeof note, "%zu days; sqlite3 -json of its rows %.3f ms, p50 / that %.2f <= 1.0 %s", days,
                  sqlite_ms, ratio, sqlite_ms > 0 && ratio <= 1.0 ? "ok" : "MISS");
    row->note = note;
    g_rows.push_back(*row);
  }
}

void BmStats(benchmark::State& state) {
  for (auto _ : state) {
    auto row = TimeRequests(state, "GET /stats?firstweekday=mon", "/stats?firstweekday=mon", '{',
                            {5, 2000, 8s, 250ms}, 10);
    if (!row) return;
    g_rows.push_back(*row);
  }
}

// A Prometheus scrape: the first works the history's figures out, the rest
// find them kept and add the time since.
void BmMetrics(benchmark::State& state) {
  for (auto _ : state) {
    auto row = TimeRequests(state, "GET /metrics", "/metrics", '#', {5, 2000, 8s, 250ms}, 2);
    if (!row) return;
    g_rows.push_back(*row);
  }
}

void BmOutagesRecentDay(benchmark::State& state) {
  for (auto _ : state) {
    const std::int64_t start = pv::utils::UnixSeconds(pv::utils::DayStart(g_history->now - 24h));
    const std::string target = "/outages?start=" + std::to_string(start) + "&end=" + std::to_string(start + 86399);
    std::string body;
    auto row = TimeRequests(state, "GET /outages (one recent day)", target, '[', {5, 2000, 8s, 250ms}, 0, &body);
    if (!row) return;
    const auto outages = CountOf(body, "\"StartedAt\"");
    state.counters["outages"] = static_cast<double>(outages);
    row->note = std::to_string(outages) + " outages";
    g_rows.push_back(*row);
  }
}

// The open /connstatus streams: each has sent its request and received the
// response head and the first event.
class Streams {
 public:
  explicit Streams(unsigned short port) : port_(port) {}
  ~Streams() { Close(); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Empty on success, the failure otherwise.
  std::string Open(int count) {
    const std::string request =
        "GET /connstatus HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      auto& s = sockets_.emplace_back(std::make_unique<DeadlineSocket>(ioc_));
      beast::error_code ec;
      s->Socket().connect(Loopback(port_), ec);
      if (!ec) asio::write(s->Socket(), asio::buffer(request), ec);
      if (ec) return "stream " + std::to_string(i) + ": " + ec.message();
    }
    // The answers, in the order of opening; the server handles them all at
    // once meanwhile.
    const auto deadline = SteadyClock::now() + kIoTimeout;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      auto& s = *sockets_[i];
      s.ExpiresAt(deadline);
      std::string got;
      char chunk[1024];
      for (;;) {
        if (const auto head_end = got.find("\r\n\r\n"); head_end != std::string::npos) {
          const auto data = got.find("data:", head_end);
          if (data != std::string::npos && got.find("\n\n", data) != std::string::npos) break;
        }
        beast::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return "stream " + std::to_string(i) + ": " + ec.message();
        got.append(chunk, n);
      }
      if (!got.starts_with("HTTP/1.1 200")) return "stream " + std::to_string(i) + ": " + got.substr(0, got.find('\r'));
    }
    return {};
  }

  void Close() {
    for (auto& s : sockets_) {
      beast::error_code ignored;
      s->Socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->Socket().close(ignored);
    }
    sockets_.clear();
  }

 private:
  unsigned short port_;
  asio::io_context ioc_;
  std::vector<std::unique_ptr<DeadlineSocket>> sockets_;
};

// Waits, at most kIoTimeout, until the server holds at most `n` connections.
bool WaitConnectionsAtMost(std::size_t n, Server* server = g_server) {
  for (const auto until = SteadyClock::now() + kIoTimeout; SteadyClock::now() < until;) {
    if (server->OpenConnections() <= n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return server->OpenConnections() <= n;
}

// Clients that send one request each and then read nothing: what arrives
// stays in their sockets' receive queues.
class Readers {
 public:
  ~Readers() { Close(); }

  // Empty on success, the failure otherwise.
  std::string Open(unsigned short port, int count, const std::string& target) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return "socket: " + std::string(std::strerror(errno));
      fds_.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return "connect: " + std::string(std::strerror(errno));
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "send: " + std::string(std::strerror(errno));
      }
    }
    return {};
  }

  // How many have received something (and left it unread).
  int Answered() const {
    int n = 0;
    for (const int fd : fds_) {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) ++n;
    }
    return n;
  }

  void Close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Samples VmRSS every 10 ms while `go_on` holds, and returns the largest.
template <class Pred>
long PeakWhile(Pred go_on) {
  long peak = ResidentKiB();
  while (go_on()) {
    std::this_thread::sleep_for(10ms);
    peak = std::max(peak, ResidentKiB());
  }
  return peak;
}

void BmMemory(benchmark::State& state) {
  for (auto _ : state) {
    if (!WaitConnectionsAtMost(0)) {
      state.SkipWithError("connections of earlier cases are still open");
      return;
    }
    std::string error;
    bool stalled = false;
    {
      Client client(g_server->Port());
      if (!client.Get("/stats?firstweekday=mon", 5000ms, error, stalled)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    std::this_thread::sleep_for(1s);
    const long idle = ResidentKiB();

    // Large answers, read whole. The client, with the answer in its buffer,
    // is gone before the figures are taken: it lives in this process too.
    long daily_peak = idle;
    {
      Client client(g_server->Port());
      for (int i = 0; i < 5; ++i) {
        auto reply = client.Get("/dailyoutages", 10000ms, error, stalled);
        if (!reply || reply->status != 200) {
          state.SkipWithError(("GET /dailyoutages: " + error).c_str());
          return;
        }
        daily_peak = std::max(daily_peak, ResidentKiB());
      }
    }
    const long after_daily = ResidentKiB();
    std::this_thread::sleep_for(10s);
    const long daily_10s = ResidentKiB();

    // Clients that ask for a large answer and never read it.
    Readers readers;
    const auto until = SteadyClock::now() + 120s;
    if (auto failed = readers.Open(g_readers_server->Port(), kReaders, "/outages"); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    long peak = PeakWhile([&] { return readers.Answered() < kReaders && SteadyClock::now() < until; });
    const int answered = readers.Answered();
    const auto settle = SteadyClock::now() + 2s;
    peak = std::max(peak, PeakWhile([&] { return SteadyClock::now() < settle; }));
    const std::size_t open = g_readers_server->OpenConnections();
    readers.Close();
    const bool forgotten = WaitConnectionsAtMost(0, g_readers_server);
    std::this_thread::sleep_for(1s);
    const long after_readers = ResidentKiB();
    std::this_thread::sleep_for(10s);
    const long readers_10s = ResidentKiB();

    state.counters["idle_MiB"] = MiB(idle);
    state.counters["daily_peak_MiB"] = MiB(daily_peak);
    state.counters["after_daily_MiB"] = MiB(after_daily);
    state.counters["daily_10s_MiB"] = MiB(daily_10s);
    state.counters["readers_peak_MiB"] = MiB(peak);
    state.counters["after_readers_MiB"] = MiB(after_readers);
    state.counters["readers_10s_MiB"] = MiB(readers_10s);
    state.SetIterationTime(1);

    std::printf(
        "\nVmRSS (MiB)                                   absolute  over idle  target\n"
        "idle                                          %8.1f\n"
        "5 x GET /dailyoutages, peak                   %8.1f  %+9.1f\n"
        "  right after                                 %8.1f  %+9.1f\n"
        "  10 s later                                  %8.1f  %+9.1f  <= +6 %s\n"
        "%d readers of /outages (%d outages), peak     %8.1f  %+9.1f  <= +16 %s  (%d answered, %zu open)\n"
        "  after they left                             %8.1f  %+9.1f  <= +16 %s%s\n"
        "  10 s later                                  %8.1f  %+9.1f\n",
        MiB(idle), MiB(daily_peak), MiB(daily_peak - idle), MiB(after_daily), MiB(after_daily - idle),
        MiB(daily_10s), MiB(daily_10s - idle), MiB(daily_10s - idle) <= 6 ? "ok" : "MISS", kReaders,
        kReaderOutages, MiB(peak), MiB(peak - idle), MiB(peak - idle) <= 16 ? "ok" : "MISS", answered, open,
        MiB(after_readers), MiB(after_readers - idle), MiB(after_readers - idle) <= 16 ? "ok" : "MISS",
        forgotten ? "" : " (connections still open)", MiB(readers_10s), MiB(readers_10s - idle));
    std::fflush(stdout);
  }
}

void BmStatsWith500Streams(benchmark::State& state) {
  for (auto _ : state) {
    if (!WaitConnectionsAtMost(0)) {
      state.SkipWithError("connections of earlier cases are still open");
      return;
    }
    const long rss_before = ResidentKiB();
    Streams streams(g_server->Port());
    if (auto failed = streams.Open(kStreams); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    const std::size_t open = g_server->OpenConnections();
    const long rss_streams = ResidentKiB();
    const int loops_in_poll = g_server->LoopThreadsInPoll();
    auto row = TimeRequests(state, "GET /stats?firstweekday=mon, 500 streams", "/stats?firstweekday=mon", '{',
                            {5, 2000, 8s, 250ms}, 20);
    streams.Close();
    if (!row) return;
    state.counters["streams"] = static_cast<double>(open);
    state.counters["rss_MiB"] = static_cast<double>(rss_streams) / 1024.0;
    state.counters["loop_threads_in_poll"] = loops_in_poll;
    char note[200];
    std::snprintf(note, sizeof note,
                  "%zu connections open; VmRSS %.1f MiB with streams (%.1f MiB before); "
                  "%d of the loop thread(s) held in poll()",
                  open, static_cast<double>(rss_streams) / 1024.0, static_cast<double>(rss_before) / 1024.0,
                  loops_in_poll);
    row->note = note;
    g_rows.push_back(*row);
    if (!WaitConnectionsAtMost(0)) std::fprintf(stderr, "http_bench: streams still open after closing them\n");
  }
}

void PrintTable() {
  std::printf("\n%-44s %9s %8s %10s %10s %12s  %s\n", "Request", "requests", "stalled", "p50 ms", "p95 ms",
              "p95 target", "");
  for (const auto& r : g_rows) {
    char target[32] = "-";
    if (r.target_p95_ms > 0) {
      std::snprintf(target, sizeof target, "<= %.0f %s", r.target_p95_ms, r.p95_ms <= r.target_p95_ms ? "ok" : "MISS");
    }
    std::printf("%-44s %9zu %8d %10.3f %10.3f %12s  %s\n", r.name.c_str(), r.requests, r.stalled, r.p50_ms,
                r.p95_ms, target, r.note.c_str());
  }
  std::fflush(stdout);
}

// The readers' history: a copy of the three-year history with outages
// added up to kReaderOutages, spread over the same years.
std::shared_ptr<pv::db::Query> ReadersHistory(const pv::bench::HistoryFixture& history) {
  const std::string path = (history.home / "readers.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open((history.home / ".pulsevane/pulsevane.db").c_str(), &db) != SQLITE_OK) return nullptr;
  const std::string copy = "VACUUM INTO '" + path + "'";
  const int copied = sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (copied != SQLITE_OK || sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, "
                     "diagnostics) VALUES(?, ?, ?, 'recovered', ?, ?)",
                     -1, &st, nullptr);
  std::mt19937_64 rng(7);
  const std::int64_t end = pv::utils::UnixSeconds(history.now);
  const std::int64_t start = end - std::int64_t{pv::bench::kDays} * 86400;
  std::vector<std::int64_t> starts;
  for (int i = pv::bench::kOutages; i < kReaderOutages; ++i) {
    starts.push_back(start + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(end - start)));
  }
  std::sort(starts.begin(), starts.end());
  for (const auto s : starts) {
    const std::int64_t d = 4 + static_cast<std::int64_t>(rng() % 120);
    sqlite3_bind_int64(st, 1, s);
    sqlite3_bind_int64(st, 2, std::min(s + d, end - 1));
    sqlite3_bind_int64(st, 3, std::min(s + d, end - 1) - s);
    sqlite3_bind_text(st, 4, pv::bench::kNetworkState, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 5, static_cast<int>(rng() % 8));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (committed != SQLITE_OK) return nullptr;
  pv::comm::Context ctx;
  auto q = pv::db::Query::New(ctx, pv::db::sqlite::FileUri(path));
  return q ? *q : nullptr;
}

}  // namespace

BENCHMARK(BmMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmDailyOutages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmStats)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmMetrics)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmOutagesRecentDay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BmStatsWith500Streams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // As the program does at start-up.
  pv::platform::TuneAllocator();

  // A hung connection must not keep the run going.
  std::thread([] {
    std::this_thread::sleep_for(kWatchdog);
    std::fprintf(stderr, "http_bench: still running after %lld s, giving up\n",
                 static_cast<long long>(std::chrono::seconds(kWatchdog).count()));
    std::_Exit(2);
  }).detach();

  // The streams and the server's side of them need about 1,000 descriptors.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Writes to a client that has just gone must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  {
    pv::bench::HistoryFixture history;  // generated before anything is timed
    auto readers_q = ReadersHistory(history);
    if (!readers_q) {
      std::fprintf(stderr, "http_bench: cannot make the readers' history\n");
      return 1;
    }
    Server server(history.q);
    Server readers_server(readers_q);
    g_history = &history;
    g_server = &server;
    g_readers_server = &readers_server;
    // Every /connstatus stream starts with this status.
    server.ConnStatus().NotifyAll(
        pv::records::ConnState{pv::records::kStateOnline, "203.0.113.42", "Example Telecom", "Wi-Fi"});

    benchmark::RunSpecifiedBenchmarks();
    PrintTable();

    readers_server.Stop();
    server.Stop();
    g_readers_server = nullptr;
    g_server = nullptr;
    g_history = nullptr;
    (void)readers_q->Close();
  }
  benchmark::Shutdown();
}
