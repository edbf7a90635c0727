#pragma once
// Gathers the metrics: the counters and the last outage from the database
// (so they survive restarts), the connection state from the monitor's last
// status, the probe times from memory.
//
// Reading every record of a long history takes far longer than a scrape
// may, so the figures from the database are kept with the records' version
// (the file's change counter) and the periods they were counted for, and
// worked out again only when either changes. Between two changes the only
// thing that moves is time: an open session adds to the monitored time,
// and an open outage within it to the downtime, second by second, which a
// scrape adds to the figures kept. A file without a change counter (in
// write-ahead-log mode) is read whole at every scrape.

#include <memory>
#include <mutex>
#include <optional>

#include "comm/broadcaster.h"
#include "comm/context.h"
#include "db/query.h"
#include "metrics/exposition.h"
#include "metrics/probe_times.h"
#include "records/records.h"
#include "utils/error.h"

namespace pulsevane::metrics {

class Collector {
 public:
  Collector(std::shared_ptr<db::Query> query, std::shared_ptr<ProbeTimes> probes,
            std::shared_ptr<comm::Broadcaster<records::ConnState>> status);

  // The metrics now; names the Wi-Fi network when `network_names`. Blocks
  // on the database: call it on the blocking executor. Safe from several
  // threads at once.
  utils::Result<Snapshot> Collect(const comm::Context& ctx, bool network_names);

 private:
  struct Kept;
  utils::Result<std::shared_ptr<const Kept>> Figures(const comm::Context& ctx, utils::Time now);

  std::shared_ptr<db::Query> query_;
  std::shared_ptr<ProbeTimes> probes_;
  std::shared_ptr<comm::Broadcaster<records::ConnState>> status_;
  std::mutex mu_;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace pulsevane::metrics
