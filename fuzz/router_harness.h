#pragma once
// The dashboard server's request handler without a socket: a router over a
// database in memory and a small file tree, and an answer writer that keeps
// what it is given and checks that handlers keep to its protocol. The
// requests run on one io_context on this thread (the database work too), so
// a run is the same every time.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/routes/router.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "config/config.h"
#include "db/query.h"
#include "fuzz_support.h"

namespace pulsevane::fuzz {

namespace routes = api::routes;

// The port the requests' Host and Origin must name.
inline constexpr unsigned kServerPort = 8080;

class RecordingWriter final : public routes::ResponseWriter {
 public:
  // Ends the request's context once a stream has carried an event, the way
  // a client that has seen enough goes away.
  explicit RecordingWriter(comm::CancelFunc end_request) : end_request_(std::move(end_request)) {}

  routes::asio::awaitable<void> Send(routes::StatusCode status, routes::Headers headers, std::string body) override {
    PV_FUZZ_CHECK(!sent_);
    sent_ = true;
    status_ = status;
    headers_ = std::move(headers);
    body_ = std::move(body);
    co_return;
  }
  routes::asio::awaitable<void> StartStream(routes::Headers headers) override {
    PV_FUZZ_CHECK(!sent_);
    sent_ = streaming_ = true;
    status_ = routes::StatusCode::kOk;
    headers_ = std::move(headers);
    co_return;
  }
  routes::asio::awaitable<void> WriteChunk(std::string data) override {
    PV_FUZZ_CHECK(streaming_);
    body_ += data;
    end_request_();
    co_return;
  }
  void StartBody(routes::StatusCode status, routes::Headers headers) override {
    PV_FUZZ_CHECK(!sent_);
    sent_ = pieces_ = true;
    status_ = status;
    headers_ = std::move(headers);
  }
  bool TryWriteBody(std::string_view piece) override {
    PV_FUZZ_CHECK(pieces_ && !abandoned_);
    body_ += piece;
    return true;
  }
  routes::asio::awaitable<bool> Flush() override {
    PV_FUZZ_CHECK(pieces_);
    co_return !abandoned_;
  }
  void Abandon() override {
    PV_FUZZ_CHECK(pieces_);
    abandoned_ = true;
  }
  bool Sent() const override { return sent_; }

  // A body sent in pieces that was not abandoned is a whole JSON list and
  // its line feed. (A handler that sends nothing leaves the server's empty
  // 200.)
  void CheckComplete() const {
    if (pieces_ && !abandoned_) PV_FUZZ_CHECK(body_.starts_with('[') && body_.ends_with("]\n"));
  }
  routes::StatusCode Status() const { return status_; }
  const routes::Headers& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }

 private:
  comm::CancelFunc end_request_;
  bool sent_ = false;
  bool streaming_ = false;
  routes::StatusCode status_ = routes::StatusCode::kOk;
  routes::Headers headers_;
  std::string body_;
  bool pieces_ = false;
  bool abandoned_ = false;
};

class RouterHarness {
 public:
  RouterHarness() {
    config::cfg_store.Set(config::DefaultAppConfig());
    const comm::Context ctx = comm::Context::Background();
    // A database of this process alone, gone with it.
    auto q = db::Query::New(ctx, "file:pulsevane-fuzz?mode=memory&cache=shared");
    PV_FUZZ_CHECK(q.has_value());
    query_ = *q;
    PV_FUZZ_CHECK(query_->CompleteSchema(ctx, config::cfg_store.Get()).has_value());
    static const std::vector<routes::EmbeddedFile> kFiles{
        {"index.html", "<!doctype html><title>dash</title>"},
        {"assets/app.js", "console.log(1)"},
        {"assets/style.css", "body{}"},
        {"assets/img/icon.svg", "<svg/>"},
    };
    status_ = comm::NewBroadcaster<records::ConnState>();
    router_ = routes::NewRouter(query_, routes::FileTree(kFiles), status_, ioc_.get_executor());
  }
  ~RouterHarness() { (void)query_->Close(); }

  // Runs the request through the router to its end and checks the answer.
  void Serve(routes::Request& req) {
    auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    req.ctx = ctx;
    req.local_port = kServerPort;
    RecordingWriter w(cancel);
    bool finished = false;
    routes::asio::co_spawn(
        ioc_,
        [&]() -> routes::asio::awaitable<void> {
          co_await router_->ServeHttp(req, w);
          finished = true;
        },
        routes::asio::detached);
    // Runs what is ready; once the handler only waits (a stream with no
    // event to send), the client goes away and it must end.
    ioc_.restart();
    while (!finished && ioc_.poll() > 0) {
    }
    cancel();
    ioc_.restart();
    ioc_.run();
    PV_FUZZ_CHECK(finished);
    w.CheckComplete();
    if (!w.Sent()) return;
    const auto code = static_cast<unsigned>(w.Status());
    PV_FUZZ_CHECK(code >= 200 && code < 600);
    // A redirect stays on this server: a path, never "//host" (nor "/\host",
    // which browsers read the same), and one without controls. (The query
    // is the request's own, whose bytes the HTTP parser has checked.)
    if (w.Status() == routes::StatusCode::kMovedPermanently) {
      const auto location = w.Headers().Value("Location");
      const auto path = location.substr(0, location.find('?'));
      PV_FUZZ_CHECK(!path.starts_with("//"));
      PV_FUZZ_CHECK(path.find('\\') == std::string_view::npos);
      PV_FUZZ_CHECK(std::none_of(path.begin(), path.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }));
    }
  }

 private:
  routes::asio::io_context ioc_{1};  // run by the fuzzing thread alone
  std::shared_ptr<db::Query> query_;
  std::shared_ptr<routes::Router::ConnStatus> status_;
  std::shared_ptr<routes::Router> router_;
};

}  // namespace pulsevane::fuzz
