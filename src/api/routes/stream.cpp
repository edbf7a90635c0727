// GET /connstatus: every change of the connection status as a server-sent
// event, until the client goes away or the server gives up on the request.

#include "api/routes/router.h"
#include "db/query.h"
#include <boost/asio/this_coro.hpp>

#include "comm/doorbell.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

asio::awaitable<void> Router::Connstatus(Request& req, ResponseWriter& w) {
  Headers headers;
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Connection", "keep-alive");
  headers.Set("Cache-Control", "no-cache");
  bool started = false;
  // The status line and headers leave with the first event.
  auto send = [&](std::string event) -> asio::awaitable<void> {
    if (!started) {
      started = true;
      co_await w.StartStream(headers);
    }
    co_await w.WriteChunk(std::move(event));
  };

  RoutesLog().Debug("Connstatus called");
  auto queue = conn_status_->Subscribe(true);
  // The subscription ends with the request, however it ends: a write that
  // throws or a frame destroyed unfinished must not leave a queue behind
  // that every later status is offered to.
  struct Unsubscribe {
    ConnStatus& status;
    const ConnStatus::Subscription& queue;
    ~Unsubscribe() { status.Unsubscribe(queue); }
  } unsubscribe{*conn_status_, queue};
  auto bell = std::make_shared<comm::Doorbell>(co_await asio::this_coro::executor);
  queue->SetDoorbell(bell);
  {
    comm::Registration done = req.ctx.OnDone([bell] { bell->Ring(); });
    for (;;) {
      std::optional<records::ConnState> value;
      co_await comm::AwaitFirst(*bell, [&] {
        value = queue->TryReceive();
        return value.has_value() || req.ctx.Done();
      });
      if (!value) break;
      const std::string json = records::ToJson(*value);
      RoutesLog().Debug("Connstatus: sending", [&] { return utils::Attrs{{"data", json}}; });
      co_await send("data:" + json + "\n\n");
    }
  }
  RoutesLog().Debug("Connstatus: request context is done");
  RoutesLog().Debug("Connstatus exit");
  co_await send("data:goodbuy\n\n");
}

}  // namespace pulsevane::api::routes
