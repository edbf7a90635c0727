#pragma once
// The real server and router on a loopback port over a real database.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "config/config.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

namespace pulsevane::api::routes {

class ServerFixture : public db::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    config::cfg_store.Set(config::DefaultAppConfig());
    broadcaster_ = comm::NewBroadcaster<records::ConnState>();
    const std::vector<EmbeddedFile> files{{"index.html", "<!doctype html><title>dash</title>"},
                                          {"assets/app.js", "console.log(1)"},
                                          {"assets/style.css", "body{}"}};
    router_ = NewRouter(q_, FileTree(files), broadcaster_, pool_.get_executor());
    server_ = std::make_unique<HttpServer>(
        ioc_, [r = router_](Request& req, ResponseWriter& w) { return r->ServeHttp(req, w); }, Limits());
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    server_->Serve([this](const utils::Error& e) { serve_ended_ = e.Is(kErrServerClosed) ? 1 : 2; });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // The server's limits; a test shortens or lowers them here.
  virtual ServerLimits Limits() const { return {}; }

  void TearDown() override {
    if (server_ && !shut_down_) Shutdown(std::chrono::seconds(2));
    // While the event loop still runs: the server's tasks end on it. A
    // server whose tasks hang is left allocated rather than destroyed under
    // them.
    if (server_ && !server_->Join()) {
      ADD_FAILURE() << "the server's tasks did not end";
      (void)server_.release();
    }
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
    config::cfg_store.Set(config::DefaultAppConfig());
    DbFixture::TearDown();
  }

  utils::Status Shutdown(std::chrono::nanoseconds limit) {
    shut_down_ = true;
    auto [ctx, cancel] = comm::WithTimeout(comm::Context::Background(), limit);
    return server_->Shutdown(ctx);
  }

  testing::HttpResponse Get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    return testing::Fetch(port_, "GET", target, std::move(headers));
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<comm::Broadcaster<records::ConnState>> broadcaster_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::atomic<int> serve_ended_{0};  // 1: closed by Shutdown, 2: failed
  bool shut_down_ = false;
};

}  // namespace pulsevane::api::routes
