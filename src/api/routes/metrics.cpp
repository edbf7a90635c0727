// GET /metrics: the metrics for Prometheus and what reads its formats.

#include "api/routes/router.h"
#include "config/config.h"
#include "metrics/exposition.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

// Answers with a snapshot of the metrics, rendered in the format that the Accept header
// negotiates, either OpenMetrics or the 0.0.4 text format.
asio::awaitable<void> Router::Metrics(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const metrics::Format format = metrics::Negotiate(req.headers.Value("Accept"));
  const bool names = config::cfg_store.Get().metrics_network_names;
  // The collection runs on the blocking pool rather than the server's threads, and it is given the
  // request's context.
  auto snapshot = co_await Blocking(blocking_, [&] { return metrics_->Collect(req.ctx, names); });
  if (!snapshot) {
    // If the client has left, a failed collection is neither logged nor answered.
    if (req.ctx.Done()) co_return;  // the client has gone
    RoutesLog().Error("Failed to collect the metrics.", {{"error", snapshot.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  Headers headers;
  headers.Set("Content-Type",
              format == metrics::Format::kOpenMetrics ? metrics::kOpenMetricsType : metrics::kText004Type);
  headers.Set("Cache-Control", "no-store");
  co_await w.Send(StatusCode::kOk, std::move(headers), metrics::Render(*snapshot, format));
}

}  // namespace pulsevane::api::routes
