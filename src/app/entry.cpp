#include "app/entry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/types/types.h"
#include "app/flags.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "comm/wait_group.h"
#include "config/config.h"
#include "db/init.h"
#include "utils/build_info.h"
#include "utils/logger.h"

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
  }

  asio::io_context& context() { return ioc_; }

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
  bool stopped_ = false;
};

}  // namespace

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

  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  Runtime runtime(cancel);

  // The database: created on the first start, repaired after a crash. A
  // failure here ends the run at once (it has been logged).
  auto opened = db::initializeDB(ctx);
  if (!opened) return 1;
  std::shared_ptr<db::Query> q = std::move(*opened);
  logger.Debug("DB initialized");

  // A stored configuration that is missing or unreadable leaves the
  // defaults in force, without a word.
  config::Config rcfg;
  if (q->ReadConfigTable(ctx, rcfg)) {
    logger.Debug("Notifying of config change");
    config::CfgStore.Set(rcfg);
  }
  logger.Debug("Done");

  auto conn_broadcaster = comm::NewBroadcaster<api::types::ConnState>();
  comm::WaitGroup wg;
  // The status item subscribes before anything can publish, so it sees
  // every status of the run.
  auto sysctrl_notifier = conn_broadcaster->Subscribe(true);

  std::once_flag cleanup_once;
  auto cleanup = [&] {
    std::call_once(cleanup_once, [&] {
      cancel();
      wg.Wait();
    });
  };

  // Until the status item exists the main thread just waits for the end of
  // the run, then runs the shutdown sequence.
  ctx.Wait();
  cleanup();

  (void)q->Close();
  cancel();
  runtime.Stop();
  return 0;
}

}  // namespace pulsevane::app
