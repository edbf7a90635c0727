#pragma once
// The connection monitor: in cycles it probes the internet, turns the
// results into a five-state connection state, records outages (once their
// diagnosis is in) and monitoring sessions, and publishes online and
// offline. It owns the network and power monitors and follows both.
//
// Start runs as a coroutine on its own strand for the whole run; the state,
// the record handles and the network snapshot belong to it alone. Probes and
// diagnoses run as coroutines of their own, owned by the run's task group
// and awaited before Start returns; they hand their results over. Database
// statements run on the blocking executor.
//
// An outage or a session whose start or end cannot be written (the database
// locked by another program beyond its busy time-out, a full disk, a file
// made read-only) is kept with its own times, network state and diagnosis,
// and written at the head of every cycle until it is; each failure is
// logged once. Records of one kind are written in the order they began, an
// older one's end before a newer one's start, so the database never holds
// two open outages or two open sessions of one run; at most
// kMaxUnwrittenRecords of each kind wait. Shutdown keeps trying for up to
// Timings::shutdownWriteLimit.
//
// A record's length is measured on the boot clock (utils::Stamp), which a
// step of the wall clock does not move, and its end is its start plus that
// length: a clock set back or forward while an outage or session lasts
// can neither change its length nor put its end before its start. A step
// is logged once, when first seen ("Clock step detected.").
//
// A sleep is recorded when it is announced, not after the wake: the open
// outage and the session end with "sleep" at the announced moment, and the
// system is let go to sleep (the notice's hold dropped) only after those
// writes. Power notices cut every wait of the cycle short, so that none is
// taken late; the wake starts a new session at once and probing resumes
// after waitAfterWakeup.
//
// Every wait of the run and every record's time come from the clock it is
// handed (WithClock): the system's in the program, one a test moves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/records.h"
#include "comm/broadcaster.h"
#include "comm/clock.h"
#include "comm/context.h"
#include "comm/doorbell.h"
#include "comm/queue.h"
#include "config/config.h"
#include "connmon/diagnostics.h"
#include "db/query.h"
#include "metrics/probe_times.h"
#include "netmon/network_monitor.h"
#include "powermon/power_monitor.h"
#include "utils/ring_list.h"
#include "utils/stamp.h"

namespace pulsevane::connmon {

using utils::Duration;

enum ConnState : int {
  kStateUnknown = 0,
  kStateOnline = 1,
  kStatePendingOffline = 2,
  kStateOffline = 3,
  kStatePendingOnline = 4,
};
std::string_view String(ConnState s);

// Records of one kind (outages, sessions) that may wait to be written; an
// outage that begins while as many wait is not recorded.
inline constexpr std::size_t kMaxUnwrittenRecords = 64;

class ConnMonitor;
using Option = std::function<void(ConnMonitor&)>;

class ConnMonitor final : public config::UpdateSubscriber {
 public:
  // Every wait of the state machine; tests shorten them.
  struct Timings {
    Duration request_timeout = std::chrono::seconds(2);
    Duration wait_after_wakeup = std::chrono::seconds(10);  // from the wake's new session to the first probe
    Duration wait_after_net_change = std::chrono::seconds(5);
    Duration offline_mon_interval = std::chrono::seconds(2);
    Duration pause_timeout = std::chrono::seconds(10);
    // How long shutdown keeps retrying record ends that fail (a database
    // locked by another program); each try may also wait the database's
    // busy time-out. What is still unwritten then is closed by the next
    // start's repair.
    Duration shutdown_write_limit = std::chrono::seconds(10);
  };
  using NetworkMonitorFactory = std::function<std::shared_ptr<netmon::NetworkMonitor>(bool resolve_external_info)>;
  using PowerMonFactory = std::function<std::shared_ptr<powermon::PowerMon>()>;

  ConnMonitor();

  // Runs until ctx ends, then writes the final records and returns no
  // error, whatever the probe URLs are (see NextProbeUrl). Must be started
  // on an executor that runs one handler at a time (a strand). `blocking`
  // runs the database statements.
  boost::asio::awaitable<utils::Status> Start(comm::Context ctx, std::shared_ptr<db::Query> q,
                                              std::shared_ptr<comm::Broadcaster<records::ConnState>> br,
                                              boost::asio::any_io_executor blocking);

  void OnConfigUpdate(const config::Config& c) override;

  Duration MonitorInterval();
  Duration StateMonInterval();
  std::string ProbeUrlCurrent();
  void ProbeUrlNext();

  ConnState State() const { return state_; }

  // Each outage's start and end as they are recorded (whether or not the
  // database took them yet). Subscribe before Start; nothing is replayed.
  comm::Broadcaster<records::OutageEvent>& OutageEvents() { return outage_events_; }

  // Settings, applied by options before Start.
  Timings timings;
  NetworkMonitorFactory network_monitor_factory;
  PowerMonFactory power_monitor_factory;
  std::shared_ptr<Diagnoser> diagnoser;
  // What records' times and the run's waits come from. The probe's request
  // time-out (timings.requestTimeout) runs on the system's clock: it bounds
  // a request to a server that does not answer.
  std::shared_ptr<comm::Clock> clock = comm::SystemClock();
  // Where the time of each probe that got an answer is counted; none: nowhere.
  std::shared_ptr<metrics::ProbeTimes> probe_times;

 private:
  friend Option WithOnlineMonInterval(Duration);
  friend Option WithProbeUrls(std::vector<std::string>);

  struct ProbeResult {
    std::uint64_t id;
    bool online;
  };
  struct Run;

  boost::asio::awaitable<void> Pinger(comm::Context ctx, std::uint64_t id,
                                      std::shared_ptr<comm::Handoff<ProbeResult>> out);
  // The URL the next probe fetches, advancing the ring past it and past
  // every URL that cannot be probed (unparseable, or of another scheme than
  // http and https); none while no usable URL is configured. Each skipped
  // URL is logged once per configuration.
  std::optional<std::string> NextProbeUrl();
  boost::asio::awaitable<bool> HandlePause(Run& run, bool paused);
  // A sleep as it begins: probes and diagnosis stop, the open outage and
  // the session end at the moment the sleep was announced, and then the
  // notice (with its hold on the sleep) is let go. Pauses the run.
  boost::asio::awaitable<void> TakeSleep(Run& run, powermon::Notice notice);
  // A wait of the cycle that only shutdown and power notices cut short.
  enum class WaitEnd { kElapsed, kShutdown, kPower };
  boost::asio::awaitable<WaitEnd> WaitUnlessPower(Run& run, Duration d);
  boost::asio::awaitable<void> UpdateConnState(Run& run, bool connected);
  // The clocks now; a step of the wall clock since the last reading is
  // logged.
  utils::Stamp Now(Run& run);
  enum class Kind { kOutage, kSession, kNetwork };
  // An outage that begins at `at`, written at once if the database allows.
  boost::asio::awaitable<void> StartOutage(Run& run, const utils::Stamp& at, const DiagResult& diag);
  // A session that begins at `at`, written by the next WriteRecords.
  void AddMonitorSession(Run& run, const utils::Stamp& at);
  // The network period on run.netshot that begins at `at`, after the open
  // one ends there; written at once if the database allows.
  boost::asio::awaitable<void> StartNetworkPeriod(Run& run, const utils::Stamp& at);
  // The open record of that kind ends at the boot-clock moment `boot`;
  // written at once if the database allows.
  boost::asio::awaitable<void> EndRecord(Run& run, Kind kind, std::chrono::nanoseconds boot, std::string_view reason);
  // Writes the starts and ends of that kind not written yet, oldest first,
  // up to the first that fails; true when none is left unwritten.
  boost::asio::awaitable<bool> WriteRecords(Run& run, Kind kind);
  boost::asio::awaitable<void> WriteFinalRecords(Run& run);
  void PublishOnline(Run& run);

  boost::asio::awaitable<void> Cycles(Run& run);

  std::mutex cfgmu_;
  Duration online_mon_interval_{0};
  utils::RingList probe_urls_;
  // What the probes have said about the current list, so that each reason
  // is logged once per configuration: the list's generation, and which URLs
  // were skipped.
  std::uint64_t probe_urls_gen_ = 0;
  std::uint64_t reported_gen_ = 0;
  bool reported_unusable_ = false;
  std::set<std::string> reported_skipped_;

  std::atomic<ConnState> state_{kStateUnknown};
  comm::Broadcaster<records::OutageEvent> outage_events_{false};
};

std::shared_ptr<ConnMonitor> NewMonitor(std::initializer_list<Option> options = {});
// The wait between probes while online that a configuration asks for: its
// MonitorInterval, but never less than a second (a stored 0 would probe
// without pause).
Duration OnlineIntervalOf(const config::Config& c);
Option WithOnlineMonInterval(Duration timeout);
Option WithProbeUrls(std::vector<std::string> urls);
Option WithTimings(ConnMonitor::Timings t);
Option WithNetworkMonitor(ConnMonitor::NetworkMonitorFactory f);
Option WithPowerMonitor(ConnMonitor::PowerMonFactory f);
Option WithDiagnoser(std::shared_ptr<Diagnoser> d);
Option WithClock(std::shared_ptr<comm::Clock> clock);
Option WithProbeTimes(std::shared_ptr<metrics::ProbeTimes> times);

}  // namespace pulsevane::connmon
