#include "connmon/monitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "comm/blocking.h"
#include "connmon/http_get.h"
#include "utils/logger.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;
using api::types::ConnState;
using utils::Clock;
using utils::Time;

namespace {

const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

// Waits d on the calling coroutine's executor. With a context, its end cuts
// the wait short; returns false then.
asio::awaitable<bool> SleepFor(Duration d, const comm::Context* ctx) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  comm::Registration reg;
  if (ctx != nullptr) {
    reg = ctx->OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ctx == nullptr || !ctx->Done();
}

}  // namespace

std::string_view String(connState s) {
  switch (s) {
    case stateUnknown: return "stateUnknown";
    case stateOnline: return "stateOnline";
    case statePendingOffline: return "statePendingOffline";
    case stateOffline: return "stateOffline";
    case statePendingOnline: return "statePendingOnline";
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
  std::shared_ptr<comm::Doorbell> bell;

  std::shared_ptr<netmon::NetworkMonitor> nmon;
  netmon::NetworkState netshot;
  std::int64_t sessionIndex = -1;
  std::int64_t outageIndex = -1;
  comm::Broadcaster<netmon::NetworkState>::Subscription netstate;
  std::shared_ptr<powermon::PowerMon> pmon;
  comm::Broadcaster<powermon::PowerEvent>::Subscription pmstate;

  std::shared_ptr<Diagnoser> diag;
  comm::Context diagCtx;
  comm::CancelFunc diagCancel;
  std::shared_ptr<comm::Handoff<DiagResult>> diagChan;

  // Probes still in flight, by id; the newest is the current cycle's.
  std::map<std::uint64_t, comm::CancelFunc> probes;
  std::uint64_t currentProbe = 0;
  std::uint64_t nextProbe = 0;

  bool paused = false;
  Time pausedTm{};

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
};

ConnMonitor::ConnMonitor()
    : network_monitor_factory([](bool) { return std::make_shared<netmon::StaticNetworkMonitor>(); }),
      power_monitor_factory([] { return std::make_shared<powermon::SilentPowerMon>(); }) {}

void ConnMonitor::OnConfigUpdate(const config::Config& c) {
  Log().Debug("ConnMonitor:OnConfigUpdate");
  std::lock_guard lock(cfgmu_);
  probe_urls_ = utils::RingList::FromSlice(c.ProbeURLs.value_or(std::vector<std::string>{}));
  online_mon_interval_ = std::chrono::seconds(c.MonitorInterval);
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

// One probe: a GET of the current URL; online only for 204 with an empty
// body. URLs this probe cannot fetch (another scheme than http) are skipped
// with a warning rather than counted as failures, which would record
// outages that are not there. With no usable URL there is nothing to ask:
// the probe waits until one is configured (or its context ends) and
// delivers nothing meanwhile, so the connection is neither judged up nor
// down.
asio::awaitable<void> ConnMonitor::pinger(comm::Context ctx, std::uint64_t id) {
  std::string url;
  bool unusable_logged = false;
  for (;;) {
    bool found = false;
    {
      std::lock_guard lock(cfgmu_);
      for (std::size_t tried = 0; tried < probe_urls_.Size(); ++tried) {
        url = probe_urls_.Value();
        if (auto v = ValidateURL(url); !v) {
          Log().Error("Failed to parse ping URL.", {{"url", url}, {"error", v.error()}});
          co_return;
        }
        if (CanFetch(url)) {
          found = true;
          break;
        }
        if (!unusable_logged) Log().Warn("Probe URL is not supported; it is skipped.", {{"url", url}});
        probe_urls_.Next();
      }
      if (found) probe_urls_.Next();
    }
    if (found) break;
    if (!unusable_logged) {
      Log().Warn("No usable probe URL is configured; the connection is not checked.");
      unusable_logged = true;
    }
    if (!co_await SleepFor(std::chrono::seconds(1), &ctx)) co_return;
  }
  boost::beast::http::fields headers;
  headers.set("Cache-Control", "no-cache");
  headers.set(boost::beast::http::field::user_agent, kProbeUserAgent);
  auto res = co_await HttpGet(ctx, url, headers, {timings.requestTimeout, 1024 * 1024});
  bool online = false;
  if (!res) {
    if (ctx.Done()) {
      Log().Debug("Context cancelled in pinger");
      co_return;
    }
    if (res.error().Is(ErrBodyRead)) Log().Debug("ReadAll failed.", {{"error", res.error()}});
  } else {
    online = res->status == 204 && res->body.empty();
  }
  status_ch_->Offer(ctx, ProbeResult{id, online});
}

asio::awaitable<void> ConnMonitor::startMonitorSession(Run& run) {
  auto h = co_await comm::Blocking(run.blocking, [&] { return run.q->StartMonitorSession(comm::Context()); });
  if (h) {
    run.sessionIndex = *h;
  } else {
    Log().Warn("Failed to StartMonitorSession.", {{"error", h.error()}});
  }
}

asio::awaitable<void> ConnMonitor::endMonitorSession(Run& run, Time t, std::string_view reason) {
  auto r = co_await comm::Blocking(
      run.blocking, [&] { return run.q->EndMonitorSession(comm::Context(), t, reason, run.sessionIndex); });
  if (r) {
    run.sessionIndex = -1;
  } else {
    Log().Warn("EndMonitorSession failed.", {{"error", r.error()}});
  }
}

asio::awaitable<void> ConnMonitor::endOutage(Run& run, Time t, std::string_view reason) {
  if (run.outageIndex == -1) co_return;
  auto r = co_await comm::Blocking(
      run.blocking, [&] { return run.q->EndOutage(comm::Context(), run.outageIndex, t, reason); });
  if (!r) Log().Error("Failed to EndOutage.", {{"error", r.error()}});
  run.outageIndex = -1;
}

void ConnMonitor::publishOnline(Run& run) {
  ConnState s;
  s.State = api::types::StateOnline;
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
      {stateOffline, stateOnline},                // stateUnknown
      {statePendingOffline, stateOnline},         // stateOnline
      {stateOffline, stateOnline},                // statePendingOffline
      {stateOffline, statePendingOnline},         // stateOffline
      {stateOffline, stateOnline},                // statePendingOnline
  };
  const connState prev = state_.load();
  const connState next = kNext[prev][connected ? 1 : 0];
  if (next == prev) co_return;
  state_ = next;
  Log().Debug("State transition: ", {{"old", static_cast<int>(prev)}, {"new", static_cast<int>(next)}});
  switch (next) {
    case stateOnline: {
      auto [fresh, err] = co_await comm::Blocking(run.blocking, [&] { return run.nmon->CurrentState(run.ctx); });
      if (err) {
        Log().Debug("Failed to get network state.", {{"error", *err}});
      } else {
        run.netshot = std::move(fresh);
      }
      co_await endOutage(run, Clock::now(), api::types::EndReasonRecovered);
      if (prev != statePendingOffline) {
        Log().Debug("ONLINE");
        publishOnline(run);
      }
      break;
    }
    case stateOffline:
      if (prev == statePendingOffline || (prev == stateUnknown && run.outageIndex == -1)) {
        Log().Debug("Start diagnostics");
        asio::co_spawn(run.ex, run.diag->RunDiagnostics(run.diagCtx, run.diagChan), asio::detached);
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
  if (!paused) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + timings.pauseTimeout;
  for (;;) {
    if (run.ctx.Done()) co_return false;
    if (auto e = run.pmstate->TryReceive()) {
      switch (*e) {
        case powermon::PESuspend:
          Log().Info("Paused, continue");
          co_return true;
        case powermon::PEWakeUp:
          Log().Info("Wakeup");
          state_ = stateUnknown;
          co_await SleepFor(timings.waitAfterWakeup, nullptr);
          co_return false;
        default:
          co_return false;
      }
    }
    if (!co_await run.bell->WaitUntil(deadline)) {
      Log().Debug("handlePause timer expired. Wakeup");
      state_ = stateUnknown;
      co_await SleepFor(timings.waitAfterWakeup, nullptr);
      co_return false;
    }
  }
}

asio::awaitable<utils::Status> ConnMonitor::Start(comm::Context ctx, std::shared_ptr<db::Query> q,
                                                  std::shared_ptr<comm::Broadcaster<ConnState>> br,
                                                  asio::any_io_executor blocking) {
  Run run;
  run.ctx = ctx;
  run.q = std::move(q);
  run.br = std::move(br);
  run.blocking = std::move(blocking);
  run.ex = co_await asio::this_coro::executor;
  run.bell = std::make_shared<comm::Doorbell>(run.ex);
  status_ch_ = std::make_shared<comm::Handoff<ProbeResult>>(run.bell);

  // The probe's request must be buildable from the current URL.
  if (auto v = ValidateURL(probeURLCurent()); !v) {
    Log().Debug("Failed to create new request.", {{"error", v.error()}});
    co_return utils::Fail(v.error());
  }

  run.nmon = network_monitor_factory(config::CfgStore.Get().ResolveExternalInfo);
  config::CfgStore.Subscribe(run.nmon);
  {
    auto [state, err] = co_await comm::Blocking(run.blocking, [&] { return run.nmon->CurrentState(ctx); });
    if (err) Log().Debug("Failed to get current network state.", {{"error", *err}});
    run.netshot = std::move(state);
  }
  co_await startMonitorSession(run);

  run.netstate = run.nmon->Changes().Subscribe(false);
  run.netstate->SetDoorbell(run.bell);
  run.pmon = power_monitor_factory();
  run.pmstate = run.pmon->Events().Subscribe(false);
  run.pmstate->SetDoorbell(run.bell);

  run.diag = diagnoser ? diagnoser : NewDiag();
  run.NewDiagContext();
  run.diagChan = std::make_shared<comm::Handoff<DiagResult>>(run.bell);

  std::thread nmon_thread([nmon = run.nmon, ctx] { nmon->Start(ctx); });
  std::thread pmon_thread([pmon = run.pmon, ctx] { pmon->Start(ctx); });
  comm::Registration ring_on_end = ctx.OnDone([bell = run.bell] { bell->Ring(); });

  enum class Event { Shutdown, Diag, Power, Net, Status };
  for (;;) {
    // 1. The pause, while the computer sleeps.
    while ((run.paused = co_await handlePause(run, run.paused))) {
    }
    // 2. Settle a sleep.
    if (run.pausedTm != Time{}) {
      Log().Debug("Wakeup: Ending outage and monitor sessions", {{"time", utils::FormatRFC3339(run.pausedTm)}});
      co_await endOutage(run, run.pausedTm, api::types::EndReasonSleep);
      co_await endMonitorSession(run, run.pausedTm, api::types::EndReasonSleep);
      run.pausedTm = Time{};
    }
    // 3. A session is open (a failed start is retried here).
    if (run.sessionIndex == -1) {
      Log().Debug("Starting new monitor session");
      co_await startMonitorSession(run);
    }
    // 4. This cycle's probe.
    {
      auto [pctx, pcancel] = comm::WithCancel(ctx);
      run.currentProbe = ++run.nextProbe;
      run.probes[run.currentProbe] = pcancel;
      asio::co_spawn(run.ex, pinger(pctx, run.currentProbe), asio::detached);
    }
    // 5. The first of the five events.
    Event event = Event::Shutdown;
    std::optional<DiagResult> diag;
    std::optional<powermon::PowerEvent> power;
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
      } else if ((probe = status_ch_->TryTake())) {
        event = Event::Status;
      } else {
        return false;
      }
      return true;
    });
    if (event == Event::Shutdown) break;

    bool outcome = false;
    bool next_cycle = false;
    switch (event) {
      case Event::Diag: {
        Log().Debug("OFFLINE", {{"reason", ToString(*diag)}});
        api::types::Outage o;
        o.StartedAt = Clock::now();
        o.NetworkState = run.netshot.String();
        o.Diagnostics = diag->Status;
        auto h = co_await comm::Blocking(run.blocking, [&] { return run.q->StartOutage(comm::Context(), o); });
        if (h) {
          run.outageIndex = *h;
        } else {
          Log().Error("Fialed to StartOutage.", {{"error", h.error()}});
        }
        run.br->NotifyAll(ConnState{api::types::StateOffline, "", "", ""});
        break;
      }
      case Event::Power:
        Log().Debug("Received power event.", {{"event", std::string(powermon::String(*power))}});
        if (*power == powermon::PESuspend) {
          run.pausedTm = Clock::now();
          run.CancelProbe(run.currentProbe);
          run.CancelDiag();
          run.paused = true;
          next_cycle = true;
        }
        break;
      case Event::Net:
        run.CancelProbe(run.currentProbe);
        run.CancelDiag();
        Log().Debug("Network state changed");
        state_ = stateUnknown;
        co_await SleepFor(timings.waitAfterNetChange, nullptr);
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
    // 6. The transition, then 7. the interval; only shutdown cuts it short.
    co_await updateConnState(run, outcome);
    if (!co_await SleepFor(stateMonInterval(), &ctx)) break;
  }

  // Shutdown: the final records are written whatever the context says.
  for (auto& [id, cancel] : run.probes) cancel();
  run.probes.clear();
  run.diagCancel();
  co_await endOutage(run, Clock::now(), api::types::EndReasonAppShutdown);
  co_await endMonitorSession(run, Clock::now(), api::types::EndReasonAppShutdown);
  Log().Debug("ConnMonitor finished");
  run.nmon->Changes().Unsubscribe(run.netstate);
  run.pmon->Events().Unsubscribe(run.pmstate);
  co_await comm::Blocking(run.blocking, [&] {
    nmon_thread.join();
    pmon_thread.join();
  });
  co_return utils::Status{};
}

std::shared_ptr<ConnMonitor> NewMonitor(std::initializer_list<Option> options) {
  auto m = std::make_shared<ConnMonitor>();
  for (const auto& o : options) o(*m);
  return m;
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

}  // namespace pulsevane::connmon
