#include "db/query.h"

#include "db/log.h"

namespace pulsevane::db {

using utils::Fail;

namespace {

std::int64_t Unix(Time t) { return utils::UnixSeconds(t); }

constexpr std::string_view kOutageColumns =
    "SELECT started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics FROM outages";

Status ExpectSingleRow(std::int64_t n) {
  if (n != 1) return Fail("expected single row affected, got " + std::to_string(n) + " rows affected");
  return {};
}

}  // namespace

Result<std::shared_ptr<Query>> Query::New(const Context& ctx, const std::string& dsn) {
  auto pool = std::make_unique<sqlite::Pool>(dsn);
  // The ping: a first connection, with the connection settings applied.
  {
    auto lease = pool->Get(ctx);
    if (!lease) return Fail(lease.error());
  }
  return std::make_shared<Query>(std::move(pool));
}

Status Query::Close() {
  std::lock_guard lock(mu_);
  if (!pool_) return Fail("trying to close nil database descriptor");
  pool_->Close();
  return {};
}

Result<std::int64_t> Query::Exec(const Context& ctx, std::string_view sql,
                                 std::initializer_list<sqlite::Value> values) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec(sql, values);
  if (!n) return Fail(lease->Explain(n.error()));
  return n;
}

Status Query::CreateTable(const Context& ctx, std::string_view statement) {
  auto n = Exec(ctx, statement, {});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::InsertMetadata(const Context& ctx, std::string_view key, std::string_view value) {
  auto n = Exec(ctx, "INSERT INTO app_metadata(key, value) VALUES($1, $2);", {key, value});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::CreateConfigTable(const Context& ctx, const config::Config& c) {
  if (auto r = CreateTable(ctx, kCreateConfig); !r) return r;
  const std::string json = config::ToJSON(c);
  auto n = Exec(ctx, "INSERT INTO config(json) VALUES($1);", {std::string_view(json)});
  if (!n) return Fail(n.error());
  return ExpectSingleRow(*n);
}

Status Query::UpdateConfigTable(const Context& ctx, const config::Config& c) {
  const std::string json = config::ToJSON(c);
  auto n = Exec(ctx, "UPDATE config SET json = $1", {std::string_view(json)});
  if (!n) return Fail(n.error());
  return ExpectSingleRow(*n);
}

Status Query::ReadConfigTable(const Context& ctx, config::Config& c) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = (*lease)->Prepare("SELECT json FROM config;");
  if (!stmt) return Fail(lease->Explain(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(lease->Explain(row.error()));
  if (!*row) return Fail("sql: no rows in result set");
  auto text = stmt->Text(0);
  if (!text) return Fail(text.error());
  return config::FromJSON(*text, c);
}

Result<std::int64_t> Query::StartOutage(const Context& ctx, const Outage& o) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec("INSERT INTO outages(started_at, network_state, diagnostics) VALUES($1, $2, $3);",
                          {Unix(o.StartedAt), std::string_view(o.NetworkState),
                           static_cast<std::int64_t>(o.Diagnostics)});
  if (!n) return Fail(lease->Explain(n.error()));
  return (*lease)->LastInsertRowID();
}

Status Query::EndOutage(const Context& ctx, std::int64_t handle, Time end, std::string_view reason) {
  auto n = Exec(ctx,
                "UPDATE outages SET ended_at = ?, duration_seconds = ? - started_at, end_reason = ? WHERE id = ? AND "
                "ended_at IS NULL",
                {Unix(end), Unix(end), reason, handle});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::int64_t> Query::StartMonitorSession(const Context& ctx) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec("INSERT INTO monitor_sessions (started_at) VALUES ($1);", {Unix(utils::Clock::now())});
  if (!n) return Fail(lease->Explain(n.error()));
  return (*lease)->LastInsertRowID();
}

Status Query::EndMonitorSession(const Context& ctx, Time end, std::string_view reason, std::int64_t handle) {
  auto n = Exec(ctx, "UPDATE monitor_sessions SET ended_at = ?, end_reason = ? WHERE id = ?;",
                {Unix(end), reason, handle});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::DeleteOutages(const Context& ctx, Time start, Time end) {
  auto n = Exec(ctx, "DELETE FROM outages WHERE (ended_at IS NULL OR ended_at > $1) AND started_at < $2",
                {Unix(start), Unix(end)});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::DeleteAllOutages(const Context& ctx) {
  auto n = Exec(ctx, "DELETE FROM outages", {});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::pair<std::int64_t, std::int64_t>> Query::ResolveUnknownEndTimes(const Context& ctx) {
  const Time now = utils::Clock::now();
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto& conn = **lease;
  if (auto b = conn.Exec("BEGIN"); !b) return Fail(lease->Explain(b.error()));
  auto rollback = [&](const utils::Error& e) {
    (void)conn.Exec("ROLLBACK");
    return Fail(lease->Explain(e));
  };
  auto outages = conn.Exec("UPDATE outages SET ended_at = started_at + 1, duration_seconds = 1, end_reason = $1 "
                           "WHERE ended_at IS NULL",
                           {api::types::EndReasonUnknown});
  if (!outages) return rollback(outages.error());
  auto sessions = conn.Exec("UPDATE monitor_sessions SET ended_at = $1, end_reason = $2 WHERE ended_at IS NULL",
                            {Unix(now), api::types::EndReasonUnknown});
  if (!sessions) return rollback(sessions.error());
  if (auto c = conn.Exec("COMMIT"); !c) return rollback(c.error());
  return std::make_pair(*outages, *sessions);
}

Result<std::vector<Outage>> Query::ReadOutages(const Context& ctx, std::string_view sql,
                                               std::initializer_list<sqlite::Value> values) {
  auto failed = [](std::string_view msg, const utils::Error& e) {
    Log().Error(msg, {{"error", e}});
    return Fail(e);
  };
  auto lease = pool_->Get(ctx);
  if (!lease) return failed("Failed to query outages.", lease.error());
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return failed("Failed to query outages.", lease->Explain(stmt.error()));
  if (auto b = stmt->Bind(values); !b) return failed("Failed to query outages.", b.error());
  std::vector<Outage> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return failed("Failed to read outages.", lease->Explain(row.error()));
    if (!*row) break;
    Outage o;
    o.StartedAt = utils::FromUnix(stmt->Int(0));
    if (!stmt->IsNull(1)) o.EndedAt = utils::FromUnix(stmt->Int(1));
    o.DurationSec = stmt->IsNull(2) ? 0 : stmt->Int(2);
    o.EndReason = stmt->NullableText(3).value_or("");
    auto net = stmt->Text(4);
    if (!net) return failed("Failed to read outages.", net.error());
    o.NetworkState = std::move(*net);
    o.Diagnostics = static_cast<api::types::DiagStatus>(stmt->Int(5));
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<MonitorSession>> Query::ReadSessions(const Context& ctx, std::string_view sql,
                                                        std::initializer_list<sqlite::Value> values,
                                                        std::string_view query_failed) {
  auto failed = [](std::string_view msg, const utils::Error& e) {
    Log().Error(msg, {{"error", e}});
    return Fail(e);
  };
  auto lease = pool_->Get(ctx);
  if (!lease) return failed(query_failed, lease.error());
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return failed(query_failed, lease->Explain(stmt.error()));
  if (auto b = stmt->Bind(values); !b) return failed(query_failed, b.error());
  std::vector<MonitorSession> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return failed("Failed to read monitor sessions.", lease->Explain(row.error()));
    if (!*row) break;
    MonitorSession s;
    s.StartedAt = utils::FromUnix(stmt->Int(0));
    if (!stmt->IsNull(1)) s.EndedAt = utils::FromUnix(stmt->Int(1));
    s.EndReason = stmt->NullableText(2).value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Outage>> Query::GetAllOutages(const Context& ctx) {
  return ReadOutages(ctx, std::string(kOutageColumns) + " ORDER BY started_at DESC", {});
}

Result<std::vector<Outage>> Query::GetOutagesUnclipped(const Context& ctx, Time start, Time end) {
  return ReadOutages(ctx,
                     std::string(kOutageColumns) +
                         " WHERE (ended_at IS NULL OR ended_at > $1) AND started_at < $2 ORDER BY started_at DESC",
                     {Unix(start), Unix(end)});
}

Result<std::vector<Outage>> Query::GetOutageRows(const Context& ctx, Time start, Time end) {
  return ReadOutages(ctx,
                     std::string(kOutageColumns) + " WHERE (ended_at IS NULL OR ended_at > $1) AND started_at < $2",
                     {Unix(start), Unix(end)});
}

Result<std::vector<Outage>> Query::GetOutages(const Context& ctx, Time start, Time end) {
  auto rows = GetOutagesUnclipped(ctx, start, end);
  if (!rows) return rows;
  return clipOutages(*rows, start, end, utils::Clock::now());
}

Result<std::vector<MonitorSession>> Query::GetMonitorSessions(const Context& ctx, Time start, Time end) {
  return ReadSessions(ctx,
                      "SELECT started_at, ended_at, end_reason FROM monitor_sessions WHERE (ended_at IS NULL OR "
                      "ended_at > $1) AND started_at < $2 ORDER BY started_at DESC",
                      {Unix(start), Unix(end)}, "Failed to query monitor sessions.");
}

Result<std::vector<MonitorSession>> Query::GetAllMonitorSessions(const Context& ctx) {
  return ReadSessions(ctx, "SELECT started_at, ended_at, end_reason FROM monitor_sessions ORDER BY started_at DESC",
                      {}, "Failed to query monitor sessions.");
}

Result<MonitorSession> Query::GetFirstMonitorSession(const Context& ctx) {
  auto rows = ReadSessions(
      ctx, "SELECT started_at, ended_at, end_reason FROM monitor_sessions ORDER BY started_at ASC LIMIT 1", {},
      "Failed to query first monitor session.");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNoSessions);
  return rows->front();
}

std::optional<Clip> clipOutage(const Outage& o, Time start, Time end, Time now) {
  const Time eff_end = end > now ? now : end;
  const bool open = api::types::IsZero(o.EndedAt);
  const Time seg_end = open || o.EndedAt > eff_end ? eff_end : o.EndedAt;
  const Time seg_start = o.StartedAt < start ? start : o.StartedAt;
  if (!(seg_start < seg_end)) return std::nullopt;
  return Clip{seg_start, open ? Time{} : seg_end,
              std::chrono::duration_cast<std::chrono::seconds>(seg_end - seg_start).count()};
}

std::vector<Outage> clipOutages(const std::vector<Outage>& outages, Time start, Time end, Time now) {
  std::vector<Outage> out;
  out.reserve(outages.size());
  for (const auto& o : outages) {
    const auto clip = clipOutage(o, start, end, now);
    if (!clip) continue;
    Outage c = o;
    c.StartedAt = clip->started;
    c.EndedAt = clip->ended;
    c.DurationSec = clip->duration_sec;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pulsevane::db
