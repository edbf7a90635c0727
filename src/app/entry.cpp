#include "app/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unistd.h>
#include <csignal>
#include <exception>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/file_tree.h"
#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "api/types/types.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/systray.h"
#include "app/web_content.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "comm/wait_group.h"
#include "config/config.h"
#include "connmon/monitor.h"
#include "db/init.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "utils/build_info.h"
#include "utils/locations.h"
#include "utils/logger.h"
#include "utils/service_hosts.h"

namespace asio = boost::asio;

namespace pulsevane::app {
namespace {

// The event loop that every activity's I/O runs on, with the signal catcher
// that ends the run's context.
class Runtime {
 public:
  explicit Runtime(comm::CancelFunc cancel)
      : work_(asio::make_work_guard(ioc_)), signal_strand_(asio::make_strand(ioc_)),
        signals_(signal_strand_, SIGINT, SIGTERM) {
    // The first SIGINT or SIGTERM ends the run; later ones are caught and
    // do nothing until signal catching stops.
    Arm(std::move(cancel));
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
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
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  asio::io_context& context() { return ioc_; }
  // For blocking work (database statements) off the event loop's threads.
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

 private:
  void Arm(comm::CancelFunc cancel) {
    signals_.async_wait([this, cancel](const boost::system::error_code& ec, int) {
      if (ec || !catching_) return;
      cancel();
      Arm(cancel);
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> signal_strand_;
  asio::signal_set signals_;
  bool catching_ = true;  // only touched on signal_strand_
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_{4};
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
// store and following it, on a strand of its own until ctx ends. `wg` is
// released when it has ended, whichever way.
void uptimeMonitor(Runtime& runtime, const comm::Context& ctx, comm::WaitGroup& wg, std::shared_ptr<db::Query> q,
                   std::shared_ptr<comm::Broadcaster<api::types::ConnState>> br, const utils::Logger& logger) {
  const config::Config cfg = config::CfgStore.Get();
  auto monitor = connmon::NewMonitor({connmon::WithOnlineMonInterval(std::chrono::seconds(cfg.MonitorInterval)),
                                      connmon::WithProbeURLs(cfg.ProbeURLs.value_or(std::vector<std::string>{}))});
  config::CfgStore.Subscribe(monitor);
  asio::co_spawn(asio::make_strand(runtime.context()), monitor->Start(ctx, std::move(q), std::move(br), runtime.blocking()),
                 [monitor, &wg, logger](std::exception_ptr e, utils::Status started) {
                   if (e) {
                     logger.Error("Failed to start connection monitor.", {{"error", utils::DescribeException(e)}});
                   } else if (!started) {
                     logger.Error("Failed to start connection monitor.", {{"error", started.error()}});
                   }
                   wg.Done();
                 });
}

// A second start while PulseVane runs: opens the running instance's
// dashboard and ends (0), or says that it runs when its address cannot be
// had (1).
int ShowRunningInstance(const utils::Logger& logger) {
  const std::string database = utils::FullDBFileName().value_or("");
  // The running instance publishes its address once it listens: a start
  // right after it waits for that a little.
  const auto address = RunningDashboardAddress(std::chrono::seconds(5));
  if (!address) {
    logger.Error("PulseVane is already running.", {{"database", database}});
    std::fprintf(stderr, "PulseVane is already running.\n");
    return 1;
  }
  logger.Info("PulseVane is already running.", {{"database", database}, {"dashboard", *address}});
  if (::isatty(STDOUT_FILENO)) {
    std::printf("PulseVane is already running. Dashboard: %s\n", address->c_str());
    std::fflush(stdout);
  }
  if (auto r = platform::OpenURL(*address); !r) {
    logger.Error("Cannot open Pulsevane dashboard", {{"error", r.error()}});
    return 1;
  }
  return 0;
}

}  // namespace

std::string dashboardAddr(const std::string& address) {
  const auto colon = address.find_last_of(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return "http://" + address;
  return "http://127.0.0.1:" + address.substr(colon + 1);
}

int Main(int argc, char** argv) {
  const utils::Logger logger = utils::GetLogger();
  logger.Info("Starting...");

  const Flags flags = ParseFlags(std::vector<std::string>(argv, argv + argc), std::cerr);
  if (flags.exit_status) return *flags.exit_status;
  if (flags.version) {
    std::printf("Version: %.*s\nType: %s\nBuild time: %.*s\n", static_cast<int>(utils::BuildVersion.size()),
                utils::BuildVersion.data(), "Release", static_cast<int>(utils::BuildTime.size()),
                utils::BuildTime.data());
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
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  Runtime runtime(cancel);
  // Every way out of this function ends the run's context first, so that
  // nothing the runtime still runs waits for an end that never comes.
  struct CancelOnExit {
    comm::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  // One PulseVane per database, before anything reads or repairs it: the
  // repair takes every open record for one that an ended run left behind,
  // which a second instance would do to the first one's live records. The
  // lock is held until the process ends.
  auto instance = db::InstanceLock::Take();
  if (!instance) {
    if (instance.error().Is(db::ErrAlreadyRunning)) return ShowRunningInstance(logger);
    logger.Error("Failed to initialize DB.", {{"error", instance.error()}});
    Fatal();
  }
  // An address left by an earlier run is gone before anyone can read it.
  ForgetDashboardAddress();

  // The database: created on the first start, repaired after a crash. A
  // failure here ends the run at once (it has been logged).
  auto opened = db::initializeDB(ctx);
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
  if (q->ReadConfigTable(ctx, rcfg)) {
    logger.Debug("Notifying of config change");
    config::CfgStore.Set(rcfg);
  }
  logger.Debug("Done");

  auto conn_broadcaster = comm::NewBroadcaster<api::types::ConnState>();
  auto router = api::routes::NewRouter(q, std::move(*web), conn_broadcaster, runtime.blocking());

  comm::WaitGroup wg;
  wg.Add(1);
  // The status item subscribes before anything can publish, so it sees
  // every status of the run.
  auto sysctrl_notifier = conn_broadcaster->Subscribe(true);
  uptimeMonitor(runtime, ctx, wg, q, conn_broadcaster, logger);

  api::routes::HttpServer srv(runtime.context(),
                              [router](api::routes::Request& req, api::routes::ResponseWriter& w) {
                                return router->ServeHTTP(req, w);
                              },
                              server_limits);
  if (auto listening = srv.Listen("127.0.0.1", 0); !listening) {
    logger.Error("Cannot start listener.", {{"error", listening.error()}});
    Fatal();
  }
  logger.Info("Server started.", {{"address", srv.Address()}});
  wg.Add(1);
  srv.Serve([&wg, &logger](const utils::Error& e) {
    if (e.Is(api::routes::ErrServerClosed)) {
      wg.Done();
      return;
    }
    logger.Error("Cannot start the server", {{"error", e}});
    Fatal();
  });

  std::once_flag cleanup_once;
  auto cleanup = [&] {
    std::call_once(cleanup_once, [&] {
      cancel();
      auto [shutdown_ctx, release] = comm::WithTimeout(comm::Context::Background(), std::chrono::seconds(2));
      if (auto r = srv.Shutdown(shutdown_ctx); !r) logger.Warn("HTTP server shutdown failed.", {{"error", r.error()}});
      wg.Wait();
      release();
    });
  };

  const std::string dashboard = dashboardAddr(srv.Address());
  if (auto r = PublishDashboardAddress(dashboard); !r) {
    logger.Warn("Failed to publish the dashboard address.", {{"error", r.error()}});
  }
  if (::isatty(STDOUT_FILENO)) {
    std::printf("PulseVane is running. Dashboard: %s\n", dashboard.c_str());
    std::fflush(stdout);
  }

  // The status item, or without a desktop the same loop without one.
  std::unique_ptr<platform::TrayToolkit> toolkit;
  if (auto made = platform::NewTrayToolkit()) {
    toolkit = std::move(*made);
  } else {
    logger.Info("Running without a tray icon.", {{"reason", made.error()}});
    toolkit = platform::NewHeadlessToolkit();
  }
  auto tray = std::make_shared<Systray>(*toolkit);
  config::CfgStore.Subscribe(tray);
  tray->systrayControl(ctx, cleanup, sysctrl_notifier, dashboard,
                       "https://" + std::string(utils::kWebHost) + "/contact.html");
  WithdrawDashboardAddress();

  (void)q->Close();
  cancel();
  runtime.Stop();
  return 0;
}

}  // namespace pulsevane::app
