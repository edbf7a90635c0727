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
#include "connmon/causes.h"
#include "connmon/shared.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;
using utils::Clock;
using utils::Time;
using webclient::HttpGet;
using webclient::HttpGetOptions;
using webclient::kErrBodyRead;

namespace {

// For the waits that shutdown does not cut short.
const comm::Context kNoStop = comm::Context::Background();

// Between tries of the final record ends at shutdown.
constexpr auto kFinalWriteGap = std::chrono::milliseconds(200);

// Power notices that may wait for the monitor: a sleep and its wake arrive
// close together and neither may be lost.
constexpr std::size_t kPowerQueue = 16;

}  // namespace

std::string_view String(ConnState s) {
  switch (s) {
    case kStateUnknown:
      return "stateUnknown";
    case kStateOnline:
      return "stateOnline";
    case kStatePendingOffline:
      return "statePendingOffline";
    case kStateOffline:
      return "stateOffline";
    case kStatePendingOnline:
      return "statePendingOnline";
  }
  return "Unknow state value is passed";
}

// What one run of Start holds; it belongs to the run's coroutine alone.
struct ConnMonitor::Run {
  comm::Context ctx;
  std::shared_ptr<db::Query> q;
  std::shared_ptr<comm::Broadcaster<records::ConnState>> br;
  asio::any_io_executor blocking;
  asio::any_io_executor ex;
  comm::StrandCheck strand;
  std::shared_ptr<comm::Doorbell> bell;
  std::shared_ptr<comm::Handoff<ProbeResult>> status_ch;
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
    netmon::NetworkState before;   // outages: the network as they began
    std::string end_network_state;  // outages that recovered: the snapshot with its end part, as stored
    std::string network_state;  // network periods: the network's snapshot
    bool start_reported = false;  // a failure to write it has been logged
    bool end_reported = false;
  };
  // Oldest first, and only the last may still be open. Written in this
  // order, so that the database never holds two open records of one kind.
  std::deque<Record> outages;
  std::deque<Record> sessions;
  // The networks monitoring ran on: one period from each session's start
  // and from each change of network, up to the next or the session's end.
  std::deque<Record> networks;
  bool sessions_full_reported = false;
  bool networks_full_reported = false;
  utils::ClockStepWatch steps;
  std::deque<Record>& RecordsOf(Kind kind) {
    switch (kind) {
      case Kind::kOutage:
        return outages;
      case Kind::kSession:
        return sessions;
      case Kind::kNetwork:
        break;
    }
    return networks;
  }
  static bool Open(const std::deque<Record>& records) { return !records.empty() && !records.back().end; }
  comm::Broadcaster<netmon::NetworkState>::Subscription netstate;
  std::shared_ptr<powermon::PowerMon> pmon;
  comm::Broadcaster<powermon::Notice>::Subscription pmstate;

  std::shared_ptr<Diagnoser> diag;
  comm::Context diag_ctx;
  comm::CancelFunc diag_cancel;
  std::shared_ptr<comm::Handoff<DiagResult>> diag_chan;

  // Probes still in flight, by id; the newest is the current cycle's.
  std::map<std::uint64_t, comm::CancelFunc> probes;
  std::uint64_t current_probe = 0;
  std::uint64_t next_probe = 0;

  bool paused = false;
  // After a wake: the first probe waits waitAfterWakeup.
  bool wake_wait = false;

  void NewDiagContext() {
    auto [c, cancel] = comm::WithCancel(ctx);
    diag_ctx = c;
    diag_cancel = cancel;
  }
  void CancelDiag() {
    diag_cancel();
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
  probe_urls_ = utils::RingList::FromSlice(c.probe_urls.value_or(std::vector<std::string>{}));
  ++probe_urls_gen_;
  online_mon_interval_ = OnlineIntervalOf(c);
}

Duration ConnMonitor::MonitorInterval() {
  std::lock_guard lock(cfgmu_);
  return online_mon_interval_;
}

Duration ConnMonitor::StateMonInterval() {
  return state_ == kStateOnline ? MonitorInterval() : timings.offline_mon_interval;
}

std::string ConnMonitor::ProbeUrlCurrent() {
  std::lock_guard lock(cfgmu_);
  return probe_urls_.Value();
}

void ConnMonitor::ProbeUrlNext() {
  std::lock_guard lock(cfgmu_);
  probe_urls_.Next();
}

std::optional<std::string> ConnMonitor::NextProbeUrl() {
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
    auto usable = config::CheckProbeUrl(url);
    if (usable) return url;
    if (!reported_skipped_.insert(url).second) continue;
    if (usable.error().Is(config::kErrProbeUrlScheme)) {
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
asio::awaitable<void> ConnMonitor::Pinger(comm::Context ctx, std::uint64_t id,
                                          std::shared_ptr<comm::Handoff<ProbeResult>> out) {
  std::optional<std::string> url;
  while (!(url = NextProbeUrl())) {
    if (!co_await clock->SleepFor(ctx, std::chrono::seconds(1))) co_return;
  }
  utils::HttpHeaders headers;
  headers.Set("Cache-Control", "no-cache");
  headers.Set("User-Agent", kProbeUserAgent);
  // Whether there is a body at all is all that counts: one byte tells.
  const HttpGetOptions options{.timeout = timings.request_timeout, .body_limit = 1};
  const auto asked = std::chrono::steady_clock::now();
  auto res = co_await HttpGet(ctx, *url, headers, options);
  if (res && probe_times) probe_times->Observe(std::chrono::steady_clock::now() - asked);
  bool online = false;
  if (!res) {
    if (ctx.Done()) {
      Log().Debug("Context cancelled in pinger");
      co_return;
    }
    if (res.error().Is(kErrBodyRead))
      Log().Debug("ReadAll failed.", [&] { return utils::Attrs{{"error", res.error()}}; });
  } else {
    online = res->status == 204 && res->body.empty() && !res->truncated;
  }
  out->Offer(ctx, ProbeResult{id, online});
}

utils::Stamp ConnMonitor::Now(Run& run) {
  const utils::Stamp s = clock->StampNow();
  if (auto step = run.steps.Observe(s)) {
    const auto seconds = std::chrono::round<std::chrono::seconds>(step->By()).count();
    Log().Warn("Clock step detected.", {{"from", utils::FormatRfc3339(step->expected)},
                                        {"to", utils::FormatRfc3339(step->now)},
                                        {"seconds", static_cast<std::int64_t>(seconds)}});
  }
  return s;
}

asio::awaitable<void> ConnMonitor::StartOutage(Run& run, const utils::Stamp& at, const DiagResult& diag) {
  if (run.outages.size() >= kMaxUnwrittenRecords) {
    Log().Error("Failed to StartOutage.", {{"error", "too many records wait to be written"}});
    co_return;
  }
  Run::Record r;
  r.start = at;
  r.outage.started_at = at.wall;
  r.outage.network_state = run.netshot.String();
  r.before = run.netshot;
  r.outage.diagnostics = diag.status;
  records::OutageEvent started;
  started.kind = records::OutageEvent::kStarted;
  started.started_at = at.wall;
  started.diagnostics = diag.status;
  outage_events_.NotifyAll(started);
  run.outages.push_back(std::move(r));
  co_await WriteRecords(run, Kind::kOutage);
}

void ConnMonitor::AddMonitorSession(Run& run, const utils::Stamp& at) {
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

asio::awaitable<void> ConnMonitor::StartNetworkPeriod(Run& run, const utils::Stamp& at) {
  co_await EndRecord(run, Kind::kNetwork, at.boot, "");
  if (run.networks.size() >= kMaxUnwrittenRecords) {
    if (!run.networks_full_reported) {
      Log().Warn("Failed to StartNetworkPeriod.", {{"error", "too many records wait to be written"}});
    }
    run.networks_full_reported = true;
    co_return;
  }
  run.networks_full_reported = false;
  Run::Record r;
  r.start = at;
  r.network_state = run.netshot.String();
  run.networks.push_back(std::move(r));
  co_await WriteRecords(run, Kind::kNetwork);
}

asio::awaitable<void> ConnMonitor::EndRecord(Run& run, Kind kind, std::chrono::nanoseconds boot,
                                             std::string_view reason) {
  auto& records = run.RecordsOf(kind);
  if (!Run::Open(records)) co_return;
  Run::Record& r = records.back();
  r.end = utils::WallAt(r.start, boot);
  r.reason = std::string(reason);
  if (kind == Kind::kOutage) {
    outage_events_.NotifyAll(records::OutageEvent{.kind = records::OutageEvent::kEnded,
                                                  .started_at = r.start.wall,
                                                  .ended_at = *r.end,
                                                  .diagnostics = r.outage.diagnostics,
                                                  .end_reason = r.reason});
  }
  co_await WriteRecords(run, kind);
}

namespace {

// What WriteRecords says of a kind's writes in the log.
struct RecordTexts {
  std::string_view start_failed, start_written, end_failed, end_written;
  bool errors;  // failures are errors (else warnings)
};

constexpr RecordTexts kOutageTexts{"Failed to StartOutage.", "Outage start written.", "Failed to EndOutage.",
                                   "Outage end written.", true};
constexpr RecordTexts kSessionTexts{"Failed to StartMonitorSession.", "Monitor session start written.",
                                    "EndMonitorSession failed.", "Monitor session end written.", false};
constexpr RecordTexts kNetworkTexts{"Failed to StartNetworkPeriod.", "Network period start written.",
                                    "Failed to EndNetworkPeriod.", "Network period end written.", false};

}  // namespace

asio::awaitable<bool> ConnMonitor::WriteRecords(Run& run, Kind kind) {
  const RecordTexts& texts =
      kind == Kind::kOutage ? kOutageTexts : kind == Kind::kSession ? kSessionTexts : kNetworkTexts;
  const auto failed = [&](std::string_view msg, const utils::Error& e) {
    if (texts.errors) {
      Log().Error(msg, {{"error", e}});
    } else {
      Log().Warn(msg, {{"error", e}});
    }
  };
  auto& records = run.RecordsOf(kind);
  while (!records.empty()) {
    Run::Record& r = records.front();
    if (r.handle == -1) {
      auto h = co_await comm::Blocking(run.blocking, [&]() -> utils::Result<std::int64_t> {
        switch (kind) {
          case Kind::kOutage:
            return run.q->StartOutage(comm::Context(), r.outage);
          case Kind::kSession:
            return run.q->StartMonitorSession(comm::Context(), r.start.wall);
          case Kind::kNetwork:
            break;
        }
        return run.q->StartNetworkPeriod(comm::Context(), r.start.wall, r.network_state);
      });
      if (!h) {
        if (!r.start_reported) failed(texts.start_failed, h.error());
        r.start_reported = true;
        co_return false;
      }
      r.handle = *h;
      if (r.start_reported) Log().Info(texts.start_written, {{"time", utils::FormatRfc3339(r.start.wall)}});
    }
    if (!r.end) co_return true;  // the open one, always the last
    auto e = co_await comm::Blocking(run.blocking, [&]() -> utils::Status {
      switch (kind) {
        case Kind::kOutage:
          if (!r.end_network_state.empty()) {
            return run.q->EndOutage(comm::Context(), r.handle, *r.end, r.reason, r.end_network_state);
          }
          return run.q->EndOutage(comm::Context(), r.handle, *r.end, r.reason);
        case Kind::kSession:
          return run.q->EndMonitorSession(comm::Context(), *r.end, r.reason, r.handle);
        case Kind::kNetwork:
          break;
      }
      return run.q->EndNetworkPeriod(comm::Context(), r.handle, *r.end);
    });
    if (!e) {
      if (!r.end_reported) failed(texts.end_failed, e.error());
      r.end_reported = true;
      co_return false;
    }
    if (r.end_reported) Log().Info(texts.end_written, {{"time", utils::FormatRfc3339(*r.end)}});
    records.pop_front();
  }
  co_return true;
}

// Shutdown: the open records end now; these and everything still unwritten
// are tried at least once and retried until shutdownWriteLimit has passed,
// so that a locked database delays the stop but cannot hold it for ever.
asio::awaitable<void> ConnMonitor::WriteFinalRecords(Run& run) {
  const auto deadline = clock->Now() + timings.shutdown_write_limit;
  const utils::Stamp at = Now(run);
  co_await EndRecord(run, Kind::kOutage, at.boot, records::kEndReasonAppShutdown);
  co_await EndRecord(run, Kind::kSession, at.boot, records::kEndReasonAppShutdown);
  co_await EndRecord(run, Kind::kNetwork, at.boot, "");
  for (bool first = true;; first = false) {
    if (!first) co_await clock->SleepFor(kNoStop, kFinalWriteGap);
    const bool outages = co_await WriteRecords(run, Kind::kOutage);
    const bool sessions = co_await WriteRecords(run, Kind::kSession);
    const bool networks = co_await WriteRecords(run, Kind::kNetwork);
    if (outages && sessions && networks) co_return;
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
      std::any_of(run.sessions.begin(), run.sessions.end(), started) ||
      std::any_of(run.networks.begin(), run.networks.end(), started)) {
    Log().Warn("Record ends not written at shutdown; the next start closes the records.");
  }
}

void ConnMonitor::PublishOnline(Run& run) {
  records::ConnState s;
  s.state = records::kStateOnline;
  s.public_ip = run.netshot.public_ip.String();
  s.isp = run.netshot.isp;
  s.connection = std::string(netmon::PrettyString(run.netshot.iface_type));
  if (run.netshot.iface_type == netmon::kNitWiFi && !run.netshot.ssid.empty()) {
    s.connection += "(" + run.netshot.ssid + ")";
  }
  run.br->NotifyAll(s);
}

asio::awaitable<void> ConnMonitor::UpdateConnState(Run& run, bool connected) {
  static constexpr ConnState kNext[5][2] = {
      // connected: false, true
      {kStateOffline, kStateOnline},         // kStateUnknown
      {kStatePendingOffline, kStateOnline},  // kStateOnline
      {kStateOffline, kStateOnline},         // kStatePendingOffline
      {kStateOffline, kStatePendingOnline},  // kStateOffline
      {kStateOffline, kStateOnline},         // kStatePendingOnline
  };
  PV_CHECK_ON_STRAND(run.strand);
  const ConnState prev = state_.load();
  const ConnState next = kNext[prev][connected ? 1 : 0];
  if (next == prev) co_return;
  state_ = next;
  Log().Debug("State transition: ", [&] {
    return utils::Attrs{{"old", static_cast<int>(prev)}, {"new", static_cast<int>(next)}};
  });
  switch (next) {
    case kStateOnline: {
      auto [fresh, err] = co_await run.nmon->CurrentState(run.ctx);
      if (err) {
        Log().Debug("Failed to get network state.", [&] { return utils::Attrs{{"error", *err}}; });
      } else {
        run.netshot = std::move(fresh);
      }
      const utils::Stamp at = Now(run);
      // The network as the outage ends, beside how it was as it began, and
      // what the two tell of its cause: stored with it.
      if (!err && Run::Open(run.outages)) {
        Run::Record& r = run.outages.back();
        const std::string_view cause =
            NameCause(r.before, run.netshot, r.outage.diagnostics, at.boot - r.start.boot);
        r.end_network_state = netmon::StoredWithAfter(r.before, run.netshot, cause);
      }
      co_await EndRecord(run, Kind::kOutage, at.boot, records::kEndReasonRecovered);
      // What the network looks like now may differ from when its period
      // began (the provider gave a new address, a name was looked up).
      if (Run::Open(run.networks) && run.networks.back().network_state != run.netshot.String()) {
        co_await StartNetworkPeriod(run, at);
      }
      if (prev != kStatePendingOffline) {
        Log().Debug("ONLINE");
        PublishOnline(run);
      }
      break;
    }
    case kStateOffline:
      if (prev == kStatePendingOffline || (prev == kStateUnknown && !Run::Open(run.outages))) {
        Log().Debug("Start diagnostics");
        run.tasks.Spawn(run.ex, run.diag->RunDiagnostics(run.diag_ctx, run.diag_chan));
      }
      break;
    case kStatePendingOnline:
      Log().Debug("Cancelling diagnostics.");
      run.CancelDiag();
      break;
    default:
      break;
  }
}

asio::awaitable<bool> ConnMonitor::HandlePause(Run& run, bool paused) {
  PV_CHECK_ON_STRAND(run.strand);
  if (!paused) co_return false;
  const auto deadline = clock->Now() + timings.pause_timeout;
  for (;;) {
    if (run.ctx.Done()) co_return false;
    if (auto n = run.pmstate->TryReceive()) {
      switch (n->event) {
        case powermon::kPeSuspend:
          // Already recorded: this one holds nothing up.
          Log().Info("Paused, continue");
          co_return true;
        case powermon::kPeWakeUp:
          Log().Info("Wakeup");
          state_ = kStateUnknown;
          run.wake_wait = true;
          co_return false;
        default:
          co_return false;
      }
    }
    if (!co_await clock->WaitUntil(*run.bell, deadline)) {
      Log().Debug("handlePause timer expired. Wakeup");
      state_ = kStateUnknown;
      run.wake_wait = true;
      co_return false;
    }
  }
}

asio::awaitable<void> ConnMonitor::TakeSleep(Run& run, powermon::Notice notice) {
  PV_CHECK_ON_STRAND(run.strand);
  run.CancelProbes();
  run.CancelDiag();
  run.paused = true;
  Log().Debug("Sleep: Ending outage and monitor sessions", [&] {
    return utils::Attrs{{"time", utils::FormatRfc3339(notice.at)}};
  });
  // The notice tells the sleep's moment on the wall clock, a moment ago:
  // that moment on the boot clock is the records' end.
  const std::chrono::nanoseconds asleep = utils::BootAt(Now(run), notice.at);
  co_await EndRecord(run, Kind::kOutage, asleep, records::kEndReasonSleep);
  co_await EndRecord(run, Kind::kSession, asleep, records::kEndReasonSleep);
  co_await EndRecord(run, Kind::kNetwork, asleep, "");
  // Written (or pending with its time): the system may sleep now.
  notice.hold.reset();
}

asio::awaitable<ConnMonitor::WaitEnd> ConnMonitor::WaitUnlessPower(Run& run, Duration d) {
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
                                                  std::shared_ptr<comm::Broadcaster<records::ConnState>> br,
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
  run.status_ch = std::make_shared<comm::Handoff<ProbeResult>>(run.bell);

  run.nmon = network_monitor_factory(config::cfg_store.Get().resolve_external_info);
  config::cfg_store.Subscribe(run.nmon);
  {
    auto [state, err] = co_await run.nmon->CurrentState(ctx);
    if (err) Log().Debug("Failed to get current network state.", [&] { return utils::Attrs{{"error", *err}}; });
    run.netshot = std::move(state);
  }
  {
    const utils::Stamp begun = Now(run);
    AddMonitorSession(run, begun);
    co_await WriteRecords(run, Kind::kSession);
    co_await StartNetworkPeriod(run, begun);
  }

  run.netstate = run.nmon->Changes().Subscribe(false);
  run.netstate->SetDoorbell(run.bell);
  run.pmon = power_monitor_factory();
  run.pmstate = run.pmon->Events().Subscribe(false, kPowerQueue);
  run.pmstate->SetDoorbell(run.bell);

  run.diag = diagnoser ? diagnoser : NewDiag();
  run.NewDiagContext();
  run.diag_chan = std::make_shared<comm::Handoff<DiagResult>>(run.bell);

  // The watchers stop with the run, and also when the cycles end by a fault.
  auto [watch_ctx, stop_watchers] = comm::WithCancel(ctx);
  run.watchers.Spawn(run.ex, run.nmon->Start(watch_ctx));
  run.watchers.Spawn(run.ex, run.pmon->Start(watch_ctx));
  comm::Registration ring_on_end = ctx.OnDone([bell = run.bell] { bell->Ring(); });

  std::exception_ptr fault;
  try {
    co_await Cycles(run);
  } catch (...) {
    // Recorded here and rethrown below, after the run has been wound down:
    // its tasks, records and watchers are settled either way.
    fault = std::current_exception();
  }

  // Shutdown: the final records are written whatever the context says.
  run.CancelProbes();
  run.diag_cancel();
  co_await run.tasks.Join();
  co_await WriteFinalRecords(run);
  Log().Debug("ConnMonitor finished");
  run.nmon->Changes().Unsubscribe(run.netstate);
  run.pmon->Events().Unsubscribe(run.pmstate);
  stop_watchers();
  co_await run.watchers.Join();
  if (fault) std::rethrow_exception(fault);
  co_return utils::Status{};
}

// The cycles of a run, until its context ends.
asio::awaitable<void> ConnMonitor::Cycles(Run& run) {
  PV_CHECK_ON_STRAND(run.strand);
  const comm::Context& ctx = run.ctx;
  enum class Event { kShutdown, kDiag, kPower, kNet, kStatus };
  for (;;) {
    // 1. The pause, while the computer sleeps.
    while ((run.paused = co_await HandlePause(run, run.paused))) {
    }
    // 2. A session is open: after a sleep a new one starts here. 3. What
    // could not be written before is written now with its own times (a
    // sleep's ends were written, or kept, when it began); a session start
    // written late keeps its time too, so that the monitored time holds the
    // outages recorded meanwhile.
    const utils::Stamp head = Now(run);
    const bool new_session = !Run::Open(run.sessions);
    if (new_session) {
      Log().Debug("Starting new monitor session");
      AddMonitorSession(run, head);
    }
    co_await WriteRecords(run, Kind::kOutage);
    co_await WriteRecords(run, Kind::kSession);
    if (new_session) {
      co_await StartNetworkPeriod(run, head);
    } else {
      co_await WriteRecords(run, Kind::kNetwork);
    }
    // After a wake the new session runs at once; the first probe waits
    // for the network to come back.
    if (run.wake_wait) {
      run.wake_wait = false;
      if (co_await WaitUnlessPower(run, timings.wait_after_wakeup) == WaitEnd::kShutdown) co_return;
    }
    // 4. This cycle's probe.
    {
      auto [pctx, pcancel] = comm::WithCancel(ctx);
      run.current_probe = ++run.next_probe;
      run.probes[run.current_probe] = pcancel;
      run.tasks.Spawn(run.ex, Pinger(pctx, run.current_probe, run.status_ch));
    }
    // 5. The first of the five events.
    Event event = Event::kShutdown;
    std::optional<DiagResult> diag;
    std::optional<powermon::Notice> power;
    std::optional<ProbeResult> probe;
    std::optional<netmon::NetworkState> changed;
    co_await comm::AwaitFirst(*run.bell, [&] {
      if (ctx.Done()) {
        event = Event::kShutdown;
      } else if ((diag = run.diag_chan->TryTake())) {
        event = Event::kDiag;
      } else if ((power = run.pmstate->TryReceive())) {
        event = Event::kPower;
      } else if ((changed = run.netstate->TryReceive())) {
        event = Event::kNet;
      } else if ((probe = run.status_ch->TryTake())) {
        event = Event::kStatus;
      } else {
        return false;
      }
      return true;
    });
    if (event == Event::kShutdown) co_return;

    bool outcome = false;
    bool next_cycle = false;
    switch (event) {
      case Event::kDiag: {
        Log().Debug("OFFLINE", [&] { return utils::Attrs{{"reason", ToString(*diag)}}; });
        // Written first, so that whoever reads the outages on the status
        // finds it; an outage the database cannot take now is kept with its
        // time, network state and diagnosis until it is written.
        co_await StartOutage(run, Now(run), *diag);
        run.br->NotifyAll(records::ConnState{records::kStateOffline, "", "", ""});
        break;
      }
      case Event::kPower:
        Log().Debug("Received power event.", [&] {
          return utils::Attrs{{"event", std::string(powermon::String(power->event))}};
        });
        if (power->event == powermon::kPeSuspend) {
          co_await TakeSleep(run, std::move(*power));
          next_cycle = true;
        }
        break;
      case Event::kNet:
        run.CancelProbes();
        run.CancelDiag();
        Log().Debug("Network state changed");
        state_ = kStateUnknown;
        // Outages from here on happen on the new network, and monitoring
        // on it is a period of its own.
        run.netshot = std::move(*changed);
        co_await StartNetworkPeriod(run, Now(run));
        if (co_await WaitUnlessPower(run, timings.wait_after_net_change) == WaitEnd::kShutdown) co_return;
        next_cycle = true;
        break;
      case Event::kStatus:
        // The probe that delivered is done; the current one is not wanted.
        run.CancelProbe(probe->id);
        run.CancelProbe(run.current_probe);
        outcome = probe->online;
        break;
      case Event::kShutdown:
        break;
    }
    if (next_cycle) continue;
    // 6. The transition, then 7. the interval; shutdown and power notices
    // cut it short (a notice is taken at the next cycle's event wait).
    co_await UpdateConnState(run, outcome);
    if (co_await WaitUnlessPower(run, StateMonInterval()) == WaitEnd::kShutdown) co_return;
  }
}

std::shared_ptr<ConnMonitor> NewMonitor(std::initializer_list<Option> options) {
  auto m = std::make_shared<ConnMonitor>();
  for (const auto& o : options) o(*m);
  return m;
}

Duration OnlineIntervalOf(const config::Config& c) {
  return std::chrono::seconds(std::max<std::int64_t>(1, c.monitor_interval));
}

Option WithOnlineMonInterval(Duration timeout) {
  return [timeout](ConnMonitor& m) {
    std::lock_guard lock(m.cfgmu_);
    m.online_mon_interval_ = timeout;
  };
}

Option WithProbeUrls(std::vector<std::string> urls) {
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

Option WithProbeTimes(std::shared_ptr<metrics::ProbeTimes> times) {
  return [times = std::move(times)](ConnMonitor& m) { m.probe_times = times; };
}

Option WithClock(std::shared_ptr<comm::Clock> clock) {
  return [clock = std::move(clock)](ConnMonitor& m) { m.clock = clock; };
}

}  // namespace pulsevane::connmon
