/*
 * Builds one metrics snapshot per scrape from three sources: the database, the monitor's last
 * broadcast status and the in-memory probe histogram. The database work happens in Figures. It
 * reads all outages, sessions and the current network, then counts, sums and computes period
 * statistics into a Kept record. That record is shared under mu_ and reused while the data version
 * and period starts stay the same. Collect then adds the seconds passed since the Kept was made to
 * the open session's monitored time and to the open outage's downtime, and maps the result onto a
 * Snapshot.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <array>

#include "netmon/network_state.h"
#include "stats/stats.h"
#include "utils/build_info.h"
#include "utils/calendar.h"

namespace pulsevane::metrics {

// The database's figures as of `at`.
struct Collector::Kept {
  // Empty when the database reports no change counter; such a Kept is never reused.
  std::optional<db::DataVersion> version;
  utils::Time at{};
  // Day, week and month starts at `at`; once any of them moves, the cached periods are stale.
  std::array<utils::Time, 3> period_starts{};
  std::array<std::int64_t, kDiagnoses> outages{};
  std::int64_t downtime_sec = 0;
  std::int64_t monitored_sec = 0;
  std::array<stats::Stats, stats::kPeriods> periods{};  // day, week (from Monday), month up to `at`
  bool session_open = false;
  bool outage_open = false;  // within the open session
  std::optional<std::int64_t> last_outage_start, last_outage_end;
  std::optional<netmon::NetworkState> network;
};

Collector::Collector(std::shared_ptr<db::Query> query, std::shared_ptr<ProbeTimes> probes,
                     std::shared_ptr<comm::Broadcaster<records::ConnState>> status)
    : query_(std::move(query)), probes_(std::move(probes)), status_(std::move(status)) {}

// Returns the cached figures or computes new ones; the lock is held only to read or replace kept_,
// never across database queries.
utils::Result<std::shared_ptr<const Collector::Kept>> Collector::Figures(const comm::Context& ctx, utils::Time now) {
  auto version = query_->GetDataVersion(ctx);
  if (!version) return utils::Fail(version.error());
  // The figures of the day, week and month hold until another begins.
  const std::array<utils::Time, 3> starts{utils::DayStart(now), utils::WeekStart(now, utils::kMonday),
                                          utils::MonthStart(now)};
  {
    std::lock_guard lock(mu_);
    // Reuse needs a version on both sides, the same file and change count, the same period starts,
    // and a clock that has not gone back before `at`.
    if (kept_ && *version && kept_->version && kept_->version->file == (*version)->file &&
        kept_->version->changes == (*version)->changes && kept_->period_starts == starts && !(now < kept_->at)) {
      return kept_;
    }
  }
  auto outages = query_->GetAllOutages(ctx);
  if (!outages) return utils::Fail(outages.error());
  auto sessions = query_->GetAllMonitorSessions(ctx);
  if (!sessions) return utils::Fail(sessions.error());
  // Network periods reaching into the last second; the state used is the last one this query
  // returns.
  auto networks = query_->GetNetworkPeriods(ctx, now - std::chrono::seconds(1), utils::Time::max());
  if (!networks) return utils::Fail(networks.error());

  auto k = std::make_shared<Kept>();
  k->version = *version;
  k->at = now;
  k->period_starts = starts;
  for (const auto& o : *outages) {
    // A diagnosis number outside 0…kDiagnoses-1 (negative or too large) is counted as status
    // unknown.
    if (o.diagnostics >= 0 && static_cast<std::size_t>(o.diagnostics) < kDiagnoses) {
      ++k->outages[static_cast<std::size_t>(o.diagnostics)];
    } else {
      ++k->outages[records::kDiagStatusUnknown];
    }
  }
  // Newest first: the first is the last outage.
  if (!outages->empty()) {
    const auto& last = outages->front();
    k->last_outage_start = utils::UnixSeconds(last.started_at);
    // An outage with no end yet is reported as ending at 0.
    k->last_outage_end = records::IsZero(last.ended_at) ? 0 : utils::UnixSeconds(last.ended_at);
  }
  const stats::Stats all = stats::CalculatePeriod(utils::Time::min(), now, *outages, *sessions, now);
  k->downtime_sec = all.total_down_time_duration_sec;
  k->monitored_sec = all.monitor_active_sec;
  k->periods = stats::Calculate(now, utils::kMonday, *outages, *sessions, now);
  k->session_open = std::any_of(sessions->begin(), sessions->end(),
                                [](const records::MonitorSession& s) { return records::IsZero(s.ended_at); });
  // An outage without an end counts as ongoing only while some session is also open, so a crashed
  // session's dangling outage adds no downtime.
  k->outage_open = k->session_open && std::any_of(outages->begin(), outages->end(), [](const records::Outage& o) {
                     return records::IsZero(o.ended_at);
                   });
  if (!networks->empty()) {
    netmon::NetworkState state;
    // A state that fails to decode leaves network empty, and the scrape then shows no network
    // family.
    if (state.UnmarshalJson(networks->back().network_state)) k->network = std::move(state);
  }
  // Threads that computed at the same time each store their own result; the last store wins.
  std::lock_guard lock(mu_);
  kept_ = k;
  return std::shared_ptr<const Kept>(std::move(k));
}

utils::Result<Snapshot> Collector::Collect(const comm::Context& ctx, bool network_names) {
  const utils::Time now = utils::Clock::now();
  auto kept = Figures(ctx, now);
  if (!kept) return utils::Fail(kept.error());
  const Kept& k = **kept;
  // What time has added since the figures were worked out.
  const std::int64_t passed = std::max<std::int64_t>(0, utils::UnixSeconds(now) - utils::UnixSeconds(k.at));
  const std::int64_t more_monitored = k.session_open ? passed : 0;
  const std::int64_t more_down = k.outage_open ? passed : 0;

  Snapshot s;
  s.up = true;
  if (auto last = status_ ? status_->Last() : std::nullopt) {
    if (last->state == records::kStateOnline) s.connection = Snapshot::Connection::kOnline;
    if (last->state == records::kStateOffline) s.connection = Snapshot::Connection::kOffline;
  }
  s.outages = k.outages;
  s.downtime_sec = k.downtime_sec + more_down;
  s.monitored_sec = k.monitored_sec + more_monitored;
  for (std::size_t p = 0; p < k.periods.size(); ++p) {
    const std::int64_t monitored = k.periods[p].monitor_active_sec + more_monitored;
    // Downtime is capped at the monitored time, so the ratio stays within 0…1; e.g. monitored
    // 3600+60 and down 100+60 give (3660−160)/3660 ≈ 0.956.
    const std::int64_t down = std::min(monitored, k.periods[p].total_down_time_duration_sec + more_down);
    // A period with no monitored time keeps an empty availability, which Render leaves out.
    if (monitored > 0) s.availability[p] = static_cast<double>(monitored - down) / static_cast<double>(monitored);
  }
  if (probes_) s.probes = probes_->Read();
  s.last_outage_start = k.last_outage_start;
  s.last_outage_end = k.last_outage_end;
  if (k.network && k.network->default_iface) {
    Snapshot::Network n;
    n.kind = std::string(netmon::String(k.network->iface_type));
    if (k.network->iface_type == netmon::kNitWiFi && !k.network->ssid.empty()) {
      // The raw SSID is used only when the caller allows names; otherwise it is replaced by its
      // hash label.
      n.name = network_names ? k.network->ssid : HashedName(k.network->ssid);
    }
    n.vpn = k.network->vpn_active;
    s.network = std::move(n);
  }
  s.version = std::string(utils::kBuildVersion);
  return s;
}

}  // namespace pulsevane::metrics
