#include "connmon/monitor.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <exception>
#include <thread>

#include "comm/blocking.h"
#include "comm/cancellation.h"
#include "comm/check.h"
#include "comm/task_group.h"
#include "utils/logger.h"
#include "webclient/http_get.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;
using records::ConnState;
using utils::Clock;
using utils::Time;
using webclient::ErrBodyRead;
using webclient::HttpGet;
using webclient::HttpGetOptions;

namespace {

const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

// For the waits that shutdown does not cut short.
const comm::Context kNoStop = comm::Context::Background();

// Between tries of the final record ends at shutdown.
constexpr auto kFinalWriteGap = std::chrono::milliseconds(200);

// Power notices that may wait for the monitor: a sleep and its wake arrive
// close together and neither may be lost.
constexpr std::size_t kPowerQueue = 16;

}  // namespace

std::string_view String(connState s) {
  switch (s) {
    case stateUnknown:
      return "stateUnknown";
    case stateOnline:
      return "stateOnline";
    case statePendingOffline:
      return "statePendingOffline";
    case stateOffline:
      return "stateOffline";
    case statePendingOnline:
      return "statePendingOnline";
  }
  return "Unknow state value is passed";
}

// What one run of Start holds; it belongs to the run's coroutine alone.
struct ConnMonitor::Run {
  comm::Context ctx;
  std::shared_ptr<db::Query> q;
  std::shared_ptr<comm::Broadcaster<ConnState>> br;
  asio::any_io_executor blocking;
  asio::any_io_executor ex;
  comm::StrandCheck strand;
  std::shared_ptr<comm::Doorbell> bell;
  std::shared_ptr<comm::Handoff<ProbeResult>> statusCh;
  // Every probe and diagnosis of the run; awaited before Start returns.
  comm::TaskGroup tasks{"connection monitor"};
  // The network and power monitors' loops, which run until the run ends.
  comm::TaskGroup watchers{"network and power monitors"};

  std::shared_ptr<netmon::NetworkMonitor> nmon;
  netmon::NetworkState netshot;
  // An outage or a session of this run from its start until its start and
  // its end are both written; what is not written yet is written later as
  // it was first meant.
  struct Record {
    utils::Stamp start;
    std::int64_t handle = -1;  // its row, once its start is written
    std::optional<Time> end;   // once it has ended: its start plus its length
    std::string reason;
    records::Outage outage;    // outages: what their start writes
    bool start_reported = false;  // a failure to write it has been logged
    bool end_reported = false;
  };
  // Oldest first, and only the last may still be open. Written in this
  // order, so that the database never holds two open records of one kind.
  std::deque<Record> outages;
  std::deque<Record> sessions;
  bool sessions_full_reported = false;
  utils::ClockStepWatch steps;
  std::deque<Record>& RecordsOf(Kind kind) { return kind == Kind::kOutage ? outages : sessions; }
  static bool Open(const std::deque<Record>& records) { return !records.empty() && !records.back().end; }
  comm::Broadcaster<netmon::NetworkState>::Subscription netstate;
  std::shared_ptr<powermon::PowerMon> pmon;
  comm::Broadcaster<powermon::Notice>::Subscription pmstate;

  std::shared_ptr<Diagnoser> diag;
  comm::Context diagCtx;
  comm::CancelFunc diagCancel;
  std::shared_ptr<comm::Handoff<DiagResult>> diagChan;

  // Probes still in flight, by id; the newest is the current cycle's.
  std::map<std::uint64_t, comm::CancelFunc> probes;
  std::uint64_t currentProbe = 0;
  std::uint64_t nextProbe = 0;

  bool paused = false;
  // After a wake: the first probe waits waitAfterWakeup.
  bool wakeWait = false;

  void NewDiagContext() {
    auto [c, cancel] = comm::WithCancel(ctx);
    diagCtx = c;
    diagCancel = cancel;
  }
  void CancelDiag() {
    diagCancel();
    NewDiagContext();
  }
  void CancelProbe(std::uint64_t id) {
    if (auto it = probes.find(id); it != probes.end()) {
      it->second();
      probes.erase(it);
    }
  }
  // After a network change or a sleep no probe of before may decide the
  // state: they asked another network.
  void CancelProbes() {
    for (auto& [id, cancel] : probes) cancel();
    probes.clear();
  }
};

ConnMonitor::ConnMonitor()
    : network_monitor_factory([](bool resolve) { return netmon::New({netmon::WithResolveExternalInfo(resolve)}); }),
      power_monitor_factory([] { return powermon::New(); }) {}

void ConnMonitor::OnConfigUpdate(const config::Config& c) {
  Log().Debug("ConnMonitor:OnConfigUpdate");
  std::lock_guard lock(cfgmu_);
  probe_urls_ = utils::RingList::FromSlice(c.ProbeURLs.value_or(std::vector<std::string>{}));
  ++probe_urls_gen_;
  online_mon_interval_ = OnlineIntervalOf(c);
}

Duration ConnMonitor::monitorInterval() {
  std::lock_guard lock(cfgmu_);
  return online_mon_interval_;
}

Duration ConnMonitor::stateMonInterval() {
  return state_ == stateOnline ? monitorInterval() : timings.offlineMonInterval;
}

std::string ConnMonitor::probeURLCurent() {
  std::lock_guard lock(cfgmu_);
  return probe_urls_.Value();
}

void ConnMonitor::probeURLNext() {
  std::lock_guard lock(cfgmu_);
  probe_urls_.Next();
}

std::optional<std::string> ConnMonitor::nextProbeURL() {
  std::lock_guard lock(cfgmu_);
  if (reported_gen_ != probe_urls_gen_) {
    reported_gen_ = probe_urls_gen_;
    reported_unusable_ = false;
    reported_skipped_.clear();
  }
  for (std::size_t tried = 0; tried < probe_urls_.Size(); ++tried) {
    std::string url = probe_urls_.Value();
    probe_urls_.Next();
    // What cannot be probed is skipped, each said once per configuration:
    // one of a scheme the probe cannot fetch, or one that is not a usable
    // URL (stored by an older version or another tool). The settings
    // endpoint stores only what this same rule accepts.
    auto usable = config::CheckProbeURL(url);
    if (usable) return url;
    if (!reported_skipped_.insert(url).second) continue;
    if (usable.error().Is(config::ErrProbeURLScheme)) {
      Log().Warn("Probe URL is not supported; it is skipped.", {{"url", url}});
    } else {
      Log().Error("Failed to parse ping URL.", {{"url", url}, {"error", usable.error()}});
    }
  }
  if (!reported_unusable_) Log().Warn("No usable probe URL is configured; the connection is not checked.");
  reported_unusable_ = true;
  return std::nullopt;
}

// One probe: a GET of the next usable URL; online only for 204 with an
// empty body. URLs this probe cannot fetch (another scheme than http or https) are
// skipped rather than counted as failures, which would record outages that
// are not there. While no URL can be probed (none is usable, or the current
// one does not parse) there is nothing to ask: the probe looks at the
// configuration again each second and delivers nothing meanwhile, so the
// connection is neither judged up nor down and a corrected list is probed
// at once.
asio::awaitable<void> ConnMonitor::pinger(comm::Context ctx, std::uint64_t id,
                                          std::shared_ptr<comm::Handoff<ProbeResult>> out) {
  std::optional<std::string> url;
  while (!(url = nextProbeURL())) {
    if (!co_await clock->SleepFor(ctx, std::chrono::seconds(1))) co_return;
  }
  utils::HttpHeaders headers;
  headers.Set("Cache-Control", "no-cache");
  headers.Set("User-Agent", kProbeUserAgent);
  // Whether there is a body at all is all that counts: one byte tells.
  const HttpGetOptions options{.timeout = timings.requestTimeout, .body_limit = 1};
  auto res = co_await HttpGet(ctx, *url, headers, options);
  bool online = false;
  if (!res) {
    if (ctx.Done()) {
      Log().Debug("Context cancelled in pinger");
      co_return;
    }
    if (res.error().Is(ErrBodyRead))
      Log().Debug("ReadAll failed.", [&] { return utils::Attrs{{"error", res.error()}}; });
  } else {
    online = res->status == 204 && res->body.empty() && !res->truncated;
  }
  out->Offer(ctx, ProbeResult{id, online});
}

utils::Stamp ConnMonitor::now(Run& run) {
  const utils::Stamp s = clock->StampNow();
  if (auto step = run.steps.Observe(s)) {
    const auto seconds = std::chrono::round<std::chrono::seconds>(step->by()).count();
    Log().Warn("Clock step detected.", {{"from", utils::FormatRFC3339(step->expected)},
                                        {"to", utils::FormatRFC3339(step->now)},
                                        {"seconds", static_cast<std::int64_t>(seconds)}});
  }
  return s;
}

asio::awaitable<void> ConnMonitor::startOutage(Run& run, const utils::Stamp& at, const DiagResult& diag) {
  if (run.outages.size() >= kMaxUnwrittenRecords) {
    Log().Error("Failed to StartOutage.", {{"error", "too many records wait to be written"}});
    co_return;
  }
  Run::Record r;
  r.start = at;
  r.outage.StartedAt = at.wall;
  r.outage.NetworkState = run.netshot.String();
  r.outage.Diagnostics = diag.Status;
  run.outages.push_back(std::move(r));
  co_await writeRecords(run, Kind::kOutage);
}

void ConnMonitor::addMonitorSession(Run& run, const utils::Stamp& at) {
  if (run.sessions.size() >= kMaxUnwrittenRecords) {
    if (!run.sessions_full_reported) {
      Log().Warn("Failed to StartMonitorSession.", {{"error", "too many records wait to be written"}});
    }
    run.sessions_full_reported = true;
    return;
  }
  run.sessions_full_reported = false;
  Run::Record r;
  r.start = at;
  run.sessions.push_back(std::move(r));
}

asio::awaitable<void> ConnMonitor::endRecord(Run& run, Kind kind, std::chrono::nanoseconds boot,
                                             std::string_view reason) {
  auto& records = run.RecordsOf(kind);
  if (!Run::Open(records)) co_return;
  Run::Record& r = records.back();
  r.end = utils::WallAt(r.start, boot);
  r.reason = std::string(reason);
  co_await writeRecords(run, kind);
}

asio::awaitable<bool> ConnMonitor::writeRecords(Run& run, Kind kind) {
  const bool outage = kind == Kind::kOutage;
  auto& records = run.RecordsOf(kind);
  while (!records.empty()) {
    Run::Record& r = records.front();
    if (r.handle == -1) {
      auto h = co_await comm::Blocking(run.blocking, [&] {
        return outage ? run.q->StartOutage(comm::Context(), r.outage)
                      : run.q->StartMonitorSession(comm::Context(), r.start.wall);
      });
      if (!h) {
        if (!r.start_reported) {
          if (outage) {
            Log().Error("Failed to StartOutage.", {{"error", h.error()}});
          } else {
            Log().Warn("Failed to StartMonitorSession.", {{"error", h.error()}});
          }
        }
        r.start_reported = true;
        co_return false;
      }
      r.handle = *h;
      if (r.start_reported) {
        Log().Info(outage ? "Outage start written." : "Monitor session start written.",
                   {{"time", utils::FormatRFC3339(r.start.wall)}});
      }
    }
    if (!r.end) co_return true;  // the open one, always the last
    auto e = co_await comm::Blocking(run.blocking, [&] {
      return outage ? run.q->EndOutage(comm::Context(), r.handle, *r.end, r.reason)
                    : run.q->EndMonitorSession(comm::Context(), *r.end, r.reason, r.handle);
    });
    if (!e) {
      if (!r.end_reported) {
        if (outage) {
          Log().Error("Failed to EndOutage.", {{"error", e.error()}});
        } else {
          Log().Warn("EndMonitorSession failed.", {{"error", e.error()}});
        }
      }
      r.end_reported = true;
      co_return false;
    }
    if (r.end_reported) {
      Log().Info(outage ? "Outage end written." : "Monitor session end written.",
                 {{"time", utils::FormatRFC3339(*r.end)}});
    }
    records.pop_front();
  }
  co_return true;
}

// Shutdown: the open records end now; these and everything still unwritten
// are tried at least once and retried until shutdownWriteLimit has passed,
// so that a locked database delays the stop but cannot hold it for ever.
asio::awaitable<void> ConnMonitor::writeFinalRecords(Run& run) {
  const auto deadline = clock->Now() + timings.shutdownWriteLimit;
  const utils::Stamp at = now(run);
  co_await endRecord(run, Kind::kOutage, at.boot, records::EndReasonAppShutdown);
  co_await endRecord(run, Kind::kSession, at.boot, records::EndReasonAppShutdown);
  for (bool first = true;; first = false) {
    if (!first) co_await clock->SleepFor(kNoStop, kFinalWriteGap);
    const bool outages = co_await writeRecords(run, Kind::kOutage);
    const bool sessions = co_await writeRecords(run, Kind::kSession);
    if (outages && sessions) co_return;
    if (clock->Now() >= deadline) break;
  }
  // Rows already there are closed by the next start's repair; records whose
  // start never reached the database are gone.
  auto unstarted = [](const std::deque<Run::Record>& records) {
    return static_cast<std::int64_t>(
        std::count_if(records.begin(), records.end(), [](const Run::Record& r) { return r.handle == -1; }));
  };
  const std::int64_t lost_outages = unstarted(run.outages);
  const std::int64_t lost_sessions = unstarted(run.sessions);
  if (lost_outages > 0 || lost_sessions > 0) {
    Log().Error("Records not written at shutdown are lost.", {{"outages", lost_outages}, {"sessions", lost_sessions}});
  }
  auto started = [](const Run::Record& r) { return r.handle != -1; };
  if (std::any_of(run.outages.begin(), run.outages.end(), started) ||
      std::any_of(run.sessions.begin(), run.sessions.end(), started)) {
    Log().Warn("Record ends not written at shutdown; the next start closes the records.");
  }
}

void ConnMonitor::publishOnline(Run& run) {
  ConnState s;
  s.State = records::StateOnline;
  s.PublicIP = run.netshot.PublicIP.String();
  s.ISP = run.netshot.ISP;
  s.Connection = std::string(netmon::PrettyString(run.netshot.IfaceType));
  if (run.netshot.IfaceType == netmon::NITWiFi && !run.netshot.SSID.empty()) {
    s.Connection += "(" + run.netshot.SSID + ")";
  }
  run.br->NotifyAll(s);
}

asio::awaitable<void> ConnMonitor::updateConnState(Run& run, bool connected) {
  static constexpr connState kNext[5][2] = {
      // connected: false, true
      {stateOffline, stateOnline},         // stateUnknown
      {statePendingOffline, stateOnline},  // stateOnline
      {stateOffline, stateOnline},         // statePendingOffline
      {stateOffline, statePendingOnline},  // stateOffline
      {stateOffline, stateOnline},         // statePendingOnline
  };
  PV_CHECK_ON_STRAND(run.strand);
  const connState prev = state_.load();
  const connState next = kNext[prev][connected ? 1 : 0];
  if (next == prev) co_return;
  state_ = next;
  Log().Debug("State transition: ", [&] {
    return utils::Attrs{{"old", static_cast<int>(prev)}, {"new", static_cast<int>(next)}};
  });
  switch (next) {
    case stateOnline: {
      auto [fresh, err] = co_await run.nmon->CurrentState(run.ctx);
      if (err) {
        Log().Debug("Failed to get network state.", [&] { return utils::Attrs{{"error", *err}}; });
      } else {
        run.netshot = std::move(fresh);
      }
      co_await endRecord(run, Kind::kOutage, now(run).boot, records::EndReasonRecovered);
      if (prev != statePendingOffline) {
        Log().Debug("ONLINE");
        publishOnline(run);
      }
      break;
    }
    case stateOffline:
      if (prev == statePendingOffline || (prev == stateUnknown && !Run::Open(run.outages))) {
        Log().Debug("Start diagnostics");
        run.tasks.Spawn(run.ex, run.diag->RunDiagnostics(run.diagCtx, run.diagChan));
      }
      break;
    case statePendingOnline:
      Log().Debug("Cancelling diagnostics.");
      run.CancelDiag();
      break;
    default:
      break;
  }
}

asio::awaitable<bool> ConnMonitor::handlePause(Run& run, bool paused) {
  PV_CHECK_ON_STRAND(run.strand);
  if (!paused) co_return false;
  const auto deadline = clock->Now() + timings.pauseTimeout;
  for (;;) {
    if (run.ctx.Done()) co_return false;
    if (auto n = run.pmstate->TryReceive()) {
      switch (n->event) {
        case powermon::PESuspend:
          // Already recorded: this one holds nothing up.
          Log().Info("Paused, continue");
          co_return true;
        case powermon::PEWakeUp:
          Log().Info("Wakeup");
          state_ = stateUnknown;
          run.wakeWait = true;
          co_return false;
        default:
          co_return false;
      }
    }
    if (!co_await clock->WaitUntil(*run.bell, deadline)) {
      Log().Debug("handlePause timer expired. Wakeup");
      state_ = stateUnknown;
      run.wakeWait = true;
      co_return false;
    }
  }
}

asio::awaitable<void> ConnMonitor::takeSleep(Run& run, powermon::Notice notice) {
  PV_CHECK_ON_STRAND(run.strand);
  run.CancelProbes();
  run.CancelDiag();
  run.paused = true;
  Log().Debug("Sleep: Ending outage and monitor sessions", [&] {
    return utils::Attrs{{"time", utils::FormatRFC3339(notice.at)}};
  });
  // The notice tells the sleep's moment on the wall clock, a moment ago:
  // that moment on the boot clock is the records' end.
  const std::chrono::nanoseconds asleep = utils::BootAt(now(run), notice.at);
  co_await endRecord(run, Kind::kOutage, asleep, records::EndReasonSleep);
  co_await endRecord(run, Kind::kSession, asleep, records::EndReasonSleep);
  // Written (or pending with its time): the system may sleep now.
  notice.hold.reset();
}

asio::awaitable<ConnMonitor::WaitEnd> ConnMonitor::waitUnlessPower(Run& run, Duration d) {
  const auto deadline = clock->Now() + std::chrono::duration_cast<comm::Clock::TimePoint::duration>(d);
  for (;;) {
    if (run.ctx.Done()) co_return WaitEnd::kShutdown;
    if (run.pmstate->Size() > 0) co_return WaitEnd::kPower;
    if (!co_await clock->WaitUntil(*run.bell, deadline)) {
      if (run.ctx.Done()) co_return WaitEnd::kShutdown;
      co_return run.pmstate->Size() > 0 ? WaitEnd::kPower : WaitEnd::kElapsed;
    }
  }
}

asio::awaitable<utils::Status> ConnMonitor::Start(comm::Context ctx, std::shared_ptr<db::Query> q,
                                                  std::shared_ptr<comm::Broadcaster<ConnState>> br,
                                                  asio::any_io_executor blocking) {
  // Whatever the stored probe URLs are, monitoring runs: a URL that cannot
  // be probed is skipped by the probe (and said once), and while none can be
  // the probe waits for a corrected list.
  Run run;
  run.ctx = ctx;
  run.q = std::move(q);
  run.br = std::move(br);
  run.blocking = std::move(blocking);
  run.ex = co_await asio::this_coro::executor;
  run.strand.Attach(run.ex);
  run.bell = std::make_shared<comm::Doorbell>(run.ex);
  run.statusCh = std::make_shared<comm::Handoff<ProbeResult>>(run.bell);

  run.nmon = network_monitor_factory(config::CfgStore.Get().ResolveExternalInfo);
  config::CfgStore.Subscribe(run.nmon);
  {
    auto [state, err] = co_await run.nmon->CurrentState(ctx);
    if (err) Log().Debug("Failed to get current network state.", [&] { return utils::Attrs{{"error", *err}}; });
    run.netshot = std::move(state);
  }
  addMonitorSession(run, now(run));
  co_await writeRecords(run, Kind::kSession);

  run.netstate = run.nmon->Changes().Subscribe(false);
  run.netstate->SetDoorbell(run.bell);
  run.pmon = power_monitor_factory();
  run.pmstate = run.pmon->Events().Subscribe(false, kPowerQueue);
  run.pmstate->SetDoorbell(run.bell);

  run.diag = diagnoser ? diagnoser : NewDiag();
  run.NewDiagContext();
  run.diagChan = std::make_shared<comm::Handoff<DiagResult>>(run.bell);

  // The watchers stop with the run, and also when the cycles end by a fault.
  auto [watch_ctx, stop_watchers] = comm::WithCancel(ctx);
  run.watchers.Spawn(run.ex, run.nmon->Start(watch_ctx));
  run.watchers.Spawn(run.ex, run.pmon->Start(watch_ctx));
  comm::Registration ring_on_end = ctx.OnDone([bell = run.bell] { bell->Ring(); });

  std::exception_ptr fault;
  try {
    co_await cycles(run);
  } catch (...) {
    // Recorded here and rethrown below, after the run has been wound down:
    // its tasks, records and watchers are settled either way.
    fault = std::current_exception();
  }

  // Shutdown: the final records are written whatever the context says.
  run.CancelProbes();
  run.diagCancel();
  co_await run.tasks.Join();
  co_await writeFinalRecords(run);
  Log().Debug("ConnMonitor finished");
  run.nmon->Changes().Unsubscribe(run.netstate);
  run.pmon->Events().Unsubscribe(run.pmstate);
  stop_watchers();
  co_await run.watchers.Join();
  if (fault) std::rethrow_exception(fault);
  co_return utils::Status{};
}

// The cycles of a run, until its context ends.
asio::awaitable<void> ConnMonitor::cycles(Run& run) {
  PV_CHECK_ON_STRAND(run.strand);
  const comm::Context& ctx = run.ctx;
  enum class Event { Shutdown, Diag, Power, Net, Status };
  for (;;) {
    // 1. The pause, while the computer sleeps.
    while ((run.paused = co_await handlePause(run, run.paused))) {
    }
    // 2. A session is open: after a sleep a new one starts here. 3. What
    // could not be written before is written now with its own times (a
    // sleep's ends were written, or kept, when it began); a session start
    // written late keeps its time too, so that the monitored time holds the
    // outages recorded meanwhile.
    const utils::Stamp head = now(run);
    if (!Run::Open(run.sessions)) {
      Log().Debug("Starting new monitor session");
      addMonitorSession(run, head);
    }
    co_await writeRecords(run, Kind::kOutage);
    co_await writeRecords(run, Kind::kSession);
    // After a wake the new session runs at once; the first probe waits
    // for the network to come back.
    if (run.wakeWait) {
      run.wakeWait = false;
      if (co_await waitUnlessPower(run, timings.waitAfterWakeup) == WaitEnd::kShutdown) co_return;
    }
    // 4. This cycle's probe.
    {
      auto [pctx, pcancel] = comm::WithCancel(ctx);
      run.currentProbe = ++run.nextProbe;
      run.probes[run.currentProbe] = pcancel;
      run.tasks.Spawn(run.ex, pinger(pctx, run.currentProbe, run.statusCh));
    }
    // 5. The first of the five events.
    Event event = Event::Shutdown;
    std::optional<DiagResult> diag;
    std::optional<powermon::Notice> power;
    std::optional<ProbeResult> probe;
    co_await comm::AwaitFirst(*run.bell, [&] {
      if (ctx.Done()) {
        event = Event::Shutdown;
      } else if ((diag = run.diagChan->TryTake())) {
        event = Event::Diag;
      } else if ((power = run.pmstate->TryReceive())) {
        event = Event::Power;
      } else if (run.netstate->TryReceive()) {
        event = Event::Net;
      } else if ((probe = run.statusCh->TryTake())) {
        event = Event::Status;
      } else {
        return false;
      }
      return true;
    });
    if (event == Event::Shutdown) co_return;

    bool outcome = false;
    bool next_cycle = false;
    switch (event) {
      case Event::Diag: {
        Log().Debug("OFFLINE", [&] { return utils::Attrs{{"reason", ToString(*diag)}}; });
        // Written first, so that whoever reads the outages on the status
        // finds it; an outage the database cannot take now is kept with its
        // time, network state and diagnosis until it is written.
        co_await startOutage(run, now(run), *diag);
        run.br->NotifyAll(ConnState{records::StateOffline, "", "", ""});
        break;
      }
      case Event::Power:
        Log().Debug("Received power event.", [&] {
          return utils::Attrs{{"event", std::string(powermon::String(power->event))}};
        });
        if (power->event == powermon::PESuspend) {
          co_await takeSleep(run, std::move(*power));
          next_cycle = true;
        }
        break;
      case Event::Net:
        run.CancelProbes();
        run.CancelDiag();
        Log().Debug("Network state changed");
        state_ = stateUnknown;
        if (co_await waitUnlessPower(run, timings.waitAfterNetChange) == WaitEnd::kShutdown) co_return;
        next_cycle = true;
        break;
      case Event::Status:
        // The probe that delivered is done; the current one is not wanted.
        run.CancelProbe(probe->id);
        run.CancelProbe(run.currentProbe);
        outcome = probe->online;
        break;
      case Event::Shutdown:
        break;
    }
    if (next_cycle) continue;
    // 6. The transition, then 7. the interval; shutdown and power notices
    // cut it short (a notice is taken at the next cycle's event wait).
    co_await updateConnState(run, outcome);
    if (co_await waitUnlessPower(run, stateMonInterval()) == WaitEnd::kShutdown) co_return;
  }
}

std::shared_ptr<ConnMonitor> NewMonitor(std::initializer_list<Option> options) {
  auto m = std::make_shared<ConnMonitor>();
  for (const auto& o : options) o(*m);
  return m;
}

Duration OnlineIntervalOf(const config::Config& c) {
  return std::chrono::seconds(std::max<std::int64_t>(1, c.MonitorInterval));
}

Option WithOnlineMonInterval(Duration timeout) {
  return [timeout](ConnMonitor& m) {
    std::lock_guard lock(m.cfgmu_);
    m.online_mon_interval_ = timeout;
  };
}

Option WithProbeURLs(std::vector<std::string> urls) {
  return [urls = std::move(urls)](ConnMonitor& m) {
    std::lock_guard lock(m.cfgmu_);
    m.probe_urls_ = utils::RingList::FromSlice(urls);
  };
}

Option WithTimings(ConnMonitor::Timings t) {
  return [t](ConnMonitor& m) { m.timings = t; };
}

Option WithNetworkMonitor(ConnMonitor::NetworkMonitorFactory f) {
  return [f = std::move(f)](ConnMonitor& m) { m.network_monitor_factory = f; };
}

Option WithPowerMonitor(ConnMonitor::PowerMonFactory f) {
  return [f = std::move(f)](ConnMonitor& m) { m.power_monitor_factory = f; };
}

Option WithDiagnoser(std::shared_ptr<Diagnoser> d) {
  return [d = std::move(d)](ConnMonitor& m) { m.diagnoser = d; };
}

Option WithClock(std::shared_ptr<comm::Clock> clock) {
  return [clock = std::move(clock)](ConnMonitor& m) { m.clock = clock; };
}

}  // namespace pulsevane::connmon
