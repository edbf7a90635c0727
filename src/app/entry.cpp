#include "app/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <signal.h>
#include <unistd.h>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/file_tree.h"
#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "records/records.h"
#include "alerts/outage_alerts.h"
#include "metrics/collector.h"
#include "metrics/textfile.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/systray.h"
#include "app/web_content.h"
#include "comm/broadcaster.h"
#include "comm/clock.h"
#include "comm/context.h"
#include "comm/elastic_pool.h"
#include "comm/wait_group.h"
#include "config/config.h"
#include "connmon/monitor.h"
#include "db/init.h"
#include "platform/desktop.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "utils/build_info.h"
#include "utils/locations.h"
#include "utils/logger.h"
#include "utils/service_hosts.h"
#include "utils/thread_name.h"

namespace asio = boost::asio;

namespace pulsevane::app {
namespace {

using namespace std::chrono_literals;

// The event loop that every activity's I/O runs on, with the signal catcher
// that stops the run.
class Runtime {
 public:
  // `stop` begins the orderly stop (it may be called more than once).
  explicit Runtime(std::function<void()> stop)
      : work_(asio::make_work_guard(ioc_)), signal_strand_(asio::make_strand(ioc_)),
        signals_(signal_strand_, SIGINT, SIGTERM) {
    // The first SIGINT, SIGTERM or SIGHUP (a closed terminal, the end of
    // the desktop session) stops the run; later ones are caught and do
    // nothing until signal catching stops. A hang-up that the starter chose
    // to ignore (nohup) stays ignored.
    struct sigaction hangup{};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
      boost::system::error_code ec;
      signals_.add(SIGHUP, ec);
    }
    Arm(std::move(stop));
    // One thread: everything on it is short (blocking work goes to the
    // pools), and each thread more is one more to wake and to hand work
    // between; a probe cost eight times the wake-ups on two.
    thread_ = std::thread([this] {
      // Named, so that a look at the process's threads tells them apart.
      utils::NameThisThread("pv-io");
      ioc_.run();
    });
  }

  ~Runtime() { Stop(); }

  // Stops catching signals (they have their default effect again) and ends
  // the event loop.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    // On the signal strand, so that a handler that is just re-arming cannot
    // slip past the cancel.
    asio::post(signal_strand_, [this] {
      catching_ = false;
      boost::system::error_code ec;
      signals_.cancel(ec);
      signals_.clear(ec);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    blocking_.Join();
    reports_.Join();
  }

  asio::io_context& context() { return ioc_; }
  // For blocking work (database statements) off the event loop's threads.
  asio::any_io_executor Blocking() { return blocking_.GetExecutor(); }
  // For report builds, apart from the rest: a long report never holds up
  // the statements of other requests (see api::routes::ReportLane).
  asio::any_io_executor Reports() { return reports_.GetExecutor(); }

 private:
  void Arm(std::function<void()> stop) {
    signals_.async_wait([this, stop](const boost::system::error_code& ec, int) {
      if (ec || !catching_) return;
      stop();
      Arm(stop);
    });
  }

  asio::io_context ioc_{1};  // run by one thread
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> signal_strand_;
  asio::signal_set signals_;
  bool catching_ = true;  // only touched on signal_strand_
  std::thread thread_;
  // Threads only while there is work: an idle program holds none.
  comm::ElasticPool blocking_{{.max_threads = 4, .idle_limit = 30s, .thread_name = "pv-blocking"}};
  comm::ElasticPool reports_{
      {.max_threads = api::routes::ReportLaneOptions{}.builds, .idle_limit = 30s, .thread_name = "pv-report"}};
  bool stopped_ = false;
};

// A fatal start-up or server error: the process ends at once with status 1,
// skipping the shutdown sequence (the error has been logged; every log
// record is already written).
[[noreturn]] void Fatal() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// The monitoring activity: the connection monitor, configured from the
// store and following it, on a strand of its own until ctx ends. `ended`
// and then `wg` are released when it has ended, whichever way.
void UptimeMonitor(Runtime& runtime, const comm::Context& ctx, comm::WaitGroup& wg, comm::CancelFunc ended,
                   std::shared_ptr<db::Query> q, std::shared_ptr<comm::Broadcaster<records::ConnState>> br,
                   std::shared_ptr<metrics::ProbeTimes> probe_times, const utils::Logger& logger) {
  const config::Config cfg = config::cfg_store.Get();
  auto monitor = connmon::NewMonitor({connmon::WithOnlineMonInterval(connmon::OnlineIntervalOf(cfg)),
                                      connmon::WithProbeUrls(cfg.probe_urls.value_or(std::vector<std::string>{})),
                                      connmon::WithClock(comm::SystemClock()),
                                      connmon::WithProbeTimes(std::move(probe_times))});
  config::cfg_store.Subscribe(monitor);
  // Desktop notifications of the monitor's outages, for as long as it runs
  // (its events outlive them: the monitor is held until they end).
  auto outage_alerts =
      std::make_shared<alerts::OutageAlerts>(platform::NewDesktopNotifier(), comm::SystemClock(), runtime.Blocking());
  outage_alerts->Configure(alerts::SettingsOf(cfg));
  config::cfg_store.Subscribe(outage_alerts);
  wg.Add(1);
  asio::co_spawn(asio::make_strand(runtime.context()), outage_alerts->Run(ctx, monitor->OutageEvents()),
                 [outage_alerts, monitor, &wg, logger](std::exception_ptr e) {
                   if (e) logger.Error("Outage notifications ended.", {{"error", utils::DescribeException(e)}});
                   wg.Done();
                 });
  asio::co_spawn(asio::make_strand(runtime.context()),
                 monitor->Start(ctx, std::move(q), std::move(br), runtime.Blocking()),
                 [monitor, &wg, ended, logger](std::exception_ptr e, utils::Status started) {
                   if (e) {
                     logger.Error("Failed to start connection monitor.", {{"error", utils::DescribeException(e)}});
                   } else if (!started) {
                     logger.Error("Failed to start connection monitor.", {{"error", started.error()}});
                   }
                   ended();
                   wg.Done();
                 });
}

// How long a start that finds the lock held waits for its holder to finish
// starting (and publish its address) or to finish stopping (and free the
// lock). A stop takes the server's 2 s and the monitor's end; the bound also
// keeps a second start beside a holder without an address from hanging.
constexpr auto kInstanceWait = 10s;
constexpr auto kInstancePoll = 50ms;

// A second start while PulseVane runs: opens the running instance's
// dashboard and ends (0).
int OpenRunningDashboard(const utils::Logger& logger, const std::string& address) {
  const std::string database = utils::FullDbFileName().value_or("");
  logger.Info("PulseVane is already running.", {{"database", database}, {"dashboard", address}});
  if (::isatty(STDOUT_FILENO)) {
    std::printf("PulseVane is already running. Dashboard: %s\n", address.c_str());
    std::fflush(stdout);
  }
  if (auto r = platform::OpenUrl(address); !r) {
    logger.Error("Cannot open Pulsevane dashboard", {{"error", r.error()}});
    return 1;
  }
  return 0;
}

// The instance lock, or the status a second start ends with. The lock is
// the truth: its holder may be running, still starting (no address yet) or
// stopping (its address is withdrawn first thing, the lock goes only with
// the process). So this waits, within kInstanceWait, until either the lock
// is free, which it then takes, or a running holder names its address,
// whose dashboard it opens (0). After the bound it says that PulseVane runs
// and ends with 1.
std::variant<db::InstanceLock, int> TakeInstance(const utils::Logger& logger) {
  auto take = [&]() -> std::optional<db::InstanceLock> {
    auto lock = db::InstanceLock::Take();
    if (lock) return std::move(*lock);
    if (lock.error().Is(db::kErrAlreadyRunning)) return std::nullopt;
    logger.Error("Failed to initialize DB.", {{"error", lock.error()}});
    Fatal();
  };
  const auto deadline = std::chrono::steady_clock::now() + kInstanceWait;
  for (;;) {
    if (auto lock = take()) return std::move(*lock);
    if (const auto address = PublishedDashboardAddress()) {
      // The holder may have begun to stop right after the address was read.
      // It withdraws the address before anything else and keeps the lock
      // to its end: a lock still held and the same address still there
      // after the read mean it was running then.
      if (auto lock = take()) return std::move(*lock);
      if (PublishedDashboardAddress() == address) return OpenRunningDashboard(logger, *address);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kInstancePoll);
  }
  logger.Error("PulseVane is already running.", {{"database", utils::FullDbFileName().value_or("")}});
  std::fprintf(stderr, "PulseVane is already running.\n");
  return 1;
}

}  // namespace

std::string DashboardAddr(const std::string& address) {
  const auto colon = address.find_last_of(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return "http://" + address;
  return "http://127.0.0.1:" + address.substr(colon + 1);
}

int Main(int argc, char** argv) {
  // A closed socket or pipe, or a stray kill -PIPE, is no reason to end: writes report EPIPE as an error instead.
  ::signal(SIGPIPE, SIG_IGN);
  const utils::Logger logger = utils::GetLogger();
  logger.Info("Starting...");

  const Flags flags = ParseFlags(std::vector<std::string>(argv, argv + argc), std::cerr);
  if (flags.exit_status) return *flags.exit_status;
  if (flags.version) {
    std::printf("Version: %.*s\nType: %.*s\nBuild time: %.*s\n", static_cast<int>(utils::kBuildVersion.size()),
                utils::kBuildVersion.data(), static_cast<int>(utils::kBuildType.size()), utils::kBuildType.data(),
                static_cast<int>(utils::kBuildTime.size()), utils::kBuildTime.data());
    return 0;
  }

  // Where the system asks the user before a program may read the Wi-Fi
  // name, this is where it asks; a refusal only leaves the name empty.
  if (auto r = platform::RequestLocationAuthorization(); !r) {
    logger.Warn("Request location authorization failed.", {{"error", r.error()}});
  }

  platform::TuneAllocator();
  // Every connection to the dashboard holds a descriptor, as do the
  // monitor's probes and the database: take the whole allowance, and let
  // the server keep at most half of it.
  api::routes::ServerLimits server_limits;
  if (auto raised = platform::RaiseDescriptorLimit()) {
    logger.Debug("Descriptor limit.", [&] { return utils::Attrs{{"limit", raised->soft}}; });
    server_limits.max_connections = api::routes::ConnectionCapFor(raised->soft);
  } else {
    logger.Warn("Failed to raise the descriptor limit.", {{"error", raised.error()}});
    if (auto current = platform::GetDescriptorLimits()) {
      server_limits.max_connections = api::routes::ConnectionCapFor(current->soft);
    }
  }
  // One PulseVane per database, before anything reads or repairs it: the
  // repair takes every open record for one that an ended run left behind,
  // which a second instance would do to the first one's live records. The
  // lock is held until the process ends. A start that only waits for it
  // holds nothing yet, so a signal may end it the default way.
  auto taken = TakeInstance(logger);
  if (const int* status = std::get_if<int>(&taken)) return *status;
  db::InstanceLock instance = std::get<db::InstanceLock>(std::move(taken));
  // The last run's port is read first; an address that run left behind is
  // then gone before anyone can read it.
  const std::optional<unsigned short> last_port = LastDashboardPort();
  ForgetDashboardAddress();

  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  // The stop begins by withdrawing the dashboard's address, before anything
  // else: a start from then on waits for the lock instead of opening the
  // dashboard of an instance that is going away.
  auto stop = [cancel] {
    WithdrawDashboardAddress();
    cancel();
  };
  Runtime runtime(stop);
  // Every way out of this function ends the run's context first, so that
  // nothing the runtime still runs waits for an end that never comes.
  struct CancelOnExit {
    comm::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  // The database: created on the first start, repaired after a crash. A
  // failure here ends the run at once (it has been logged). A stop signal
  // that arrives meanwhile does not cut the set-up short (it would end the
  // run with status 1): the set-up finishes, bounded by the database's busy
  // time-out, and the run then stops in order.
  auto opened = db::InitializeDb(comm::Context::Background());
  if (!opened) Fatal();
  std::shared_ptr<db::Query> q = std::move(*opened);
  logger.Debug("DB initialized");

  // The dashboard's files are built into the program.
  auto web = api::routes::FileTree(api::routes::WebContentFiles()).Sub("frontend");
  if (!web) {
    logger.Error("Failed to get the dashboard files.", {{"error", web.error()}});
    Fatal();
  }

  // A stored configuration that is missing or unreadable leaves the
  // defaults in force, without a word.
  config::Config rcfg;
  if (q->ReadConfigTable(comm::Context::Background(), rcfg)) {
    logger.Debug("Notifying of config change");
    config::cfg_store.Set(rcfg);
  }
  logger.Debug("Done");

  auto conn_broadcaster = comm::NewBroadcaster<records::ConnState>();
  // The run's context reaches the report builds, so that a stop does not
  // wait for a long one.
  api::routes::ReportLaneOptions reports;
  reports.executor = runtime.Reports();
  auto router =
      api::routes::NewRouter(q, std::move(*web), conn_broadcaster, runtime.Blocking(), ctx, std::move(reports));
  // The metrics: served at /metrics and, where the settings ask, kept as a
  // file for a node exporter.
  auto probe_times = std::make_shared<metrics::ProbeTimes>();
  auto metrics_collector = std::make_shared<metrics::Collector>(q, probe_times, conn_broadcaster);
  router->UseMetrics(metrics_collector);

  // The listener comes before the monitor: a listener that cannot start
  // ends the run at once, before the monitor has opened a record that would
  // be left open.
  // Owned through a pointer: a server whose tasks do not end at shutdown
  // is left allocated rather than destroyed under them (see cleanup).
  auto server = std::make_unique<api::routes::HttpServer>(
      runtime.context(),
      [router](api::routes::Request& req, api::routes::ResponseWriter& w) { return router->ServeHttp(req, w); },
      server_limits);
  api::routes::HttpServer& srv = *server;
  // A dashboard page still open from the last run reconnects by itself when
  // the server is back at the same address: the last run's port comes
  // first, and only when it is taken does the system choose one.
  utils::Status listening = utils::Fail("no port of an earlier run");
  if (last_port) {
    listening = srv.Listen("127.0.0.1", *last_port);
    if (!listening) {
      logger.Info("The last run's port is taken.", {{"port", *last_port}, {"error", listening.error()}});
    }
  }
  if (!listening) listening = srv.Listen("127.0.0.1", 0);
  if (!listening) {
    logger.Error("Cannot start listener.", {{"error", listening.error()}});
    Fatal();
  }

  comm::WaitGroup wg;
  wg.Add(1);
  // The status item subscribes before anything can publish, so it sees
  // every status of the run.
  auto sysctrl_notifier = conn_broadcaster->Subscribe(true);
  auto [monitor_ended, end_monitor] = comm::WithCancel(comm::Context::Background());
  UptimeMonitor(runtime, ctx, wg, end_monitor, q, conn_broadcaster, probe_times, logger);
  auto textfile = std::make_shared<metrics::TextfileKeeper>(metrics_collector, comm::SystemClock(), runtime.Blocking());
  textfile->OnConfigUpdate(config::cfg_store.Get());
  config::cfg_store.Subscribe(textfile);
  wg.Add(1);
  asio::co_spawn(asio::make_strand(runtime.context()), textfile->Run(ctx),
                 [textfile, &wg, logger](std::exception_ptr e) {
                   if (e) logger.Error("Metrics file ended.", {{"error", utils::DescribeException(e)}});
                   wg.Done();
                 });

  logger.Info("Server started.", {{"address", srv.Address()}});
  wg.Add(1);
  srv.Serve([&wg, &logger, stop, monitor_ended](const utils::Error& e) {
    if (e.Is(api::routes::kErrServerClosed)) {
      wg.Done();
      return;
    }
    logger.Error("Cannot start the server", {{"error", e}});
    // The run ends with status 1, but the monitor first ends its open
    // outage and session with their real time (bounded: a monitor that
    // does not end leaves them to the next start's repair).
    stop();
    monitor_ended.WaitFor(std::chrono::seconds(2));
    Fatal();
  });

  std::once_flag cleanup_once;
  auto cleanup = [&] {
    std::call_once(cleanup_once, [&] {
      stop();
      auto [shutdown_ctx, release] = comm::WithTimeout(comm::Context::Background(), std::chrono::seconds(2));
      if (auto r = srv.Shutdown(shutdown_ctx); !r) logger.Warn("HTTP server shutdown failed.", {{"error", r.error()}});
      wg.Wait();
      release();
      // The server's tasks end on the event loop, which still runs here.
      if (!srv.Join()) (void)server.release();
    });
  };

  const std::string dashboard = DashboardAddr(srv.Address());
  if (auto r = PublishDashboardAddress(dashboard); !r) {
    logger.Warn("Failed to publish the dashboard address.", {{"error", r.error()}});
  }
  if (auto r = RememberDashboardPort(srv.Port()); !r) {
    logger.Warn("Failed to remember the dashboard port.", {{"error", r.error()}});
  }
  if (::isatty(STDOUT_FILENO)) {
    std::printf("PulseVane is running. Dashboard: %s\n", dashboard.c_str());
    std::fflush(stdout);
  }

  // The status item, or without a desktop the same loop without one.
  std::unique_ptr<platform::TrayToolkit> toolkit;
  if (auto made = platform::NewTrayToolkit(LogTrayNotices())) {
    toolkit = std::move(*made);
  } else {
    logger.Info("Running without a tray icon.", {{"reason", made.error()}});
    toolkit = platform::NewHeadlessToolkit();
  }
  auto tray = std::make_shared<Systray>(*toolkit);
  config::cfg_store.Subscribe(tray);
  tray->SystrayControl(ctx, cleanup, sysctrl_notifier, dashboard,
                       "https://" + std::string(utils::kWebHost) + "/contact.html");
  // Normally done from the status item's loop; also when that never ran.
  cleanup();

  (void)q->Close();
  cancel();
  runtime.Stop();
  return 0;
}

}  // namespace pulsevane::app
