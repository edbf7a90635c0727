// The server's owner-side contract: Shutdown, then Join, then destruction;
// how long Join waits for a handler that ignores its request's end; and
// the checks that catch an owner or a handler that breaks the contract.

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/routes/http_server.h"
#include "comm/context.h"
#include "support/http_client.h"

namespace pulsevane::api::routes {
namespace {

using namespace std::chrono_literals;

// The owner of a server on a loopback port: an io_context run by two
// threads that outlives the server. Ends the server as the program does,
// unless the test already has.
class Owner {
 public:
  explicit Owner(HttpServer::Handler handler) {
    server_ = std::make_unique<HttpServer>(ioc_, std::move(handler));
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Serve([](const utils::Error&) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Owner() {
    if (server_ && !shut_down_) (void)Shutdown(2s);
    if (server_ && !server_->Join()) {
      ADD_FAILURE() << "the server's tasks did not end";
      (void)server_.release();
    }
    server_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  utils::Status Shutdown(std::chrono::nanoseconds limit) {
    shut_down_ = true;
    auto [ctx, release] = comm::WithTimeout(comm::Context::Background(), limit);
    return server_->Shutdown(ctx);
  }

  HttpServer& Server() { return *server_; }
  asio::io_context& Ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  bool shut_down_ = false;
};

HttpServer::Handler Answer() {
  return [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    Headers headers;
    co_await w.Send(StatusCode::kOk, headers, "fine");
  };
}

std::string Get(unsigned short port) { return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

// A handler that ignores its request's end holds the server past Shutdown;
// Join gives up on it after the drain limit (the owner must then keep the
// server), and succeeds once the handler has ended after all.
TEST(HttpServerTest, JoinWaitsForTheDrainLimitThenForTheLastHandler) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  Owner owner([started, released](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    started->store(true);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!released->load()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Headers headers;
    co_await w.Send(StatusCode::kOk, headers, "late");
  });
  testing::Connection client(owner.Server().Port());
  ASSERT_TRUE(client.Send(Get(owner.Server().Port())));
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started->load());

  EXPECT_FALSE(owner.Shutdown(200ms)) << "the handler outlasts the shutdown's time";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(owner.Server().Join());
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, kDrainLimit - 10ms);
  EXPECT_LT(waited, kDrainLimit + 5s);

  released->store(true);
  EXPECT_TRUE(owner.Server().Join(10s));
  EXPECT_EQ(owner.Server().OpenConnections(), 0u);
}

// Shutdown and Join on an idle server are quick, and a second Join finds
// nothing to wait for.
TEST(HttpServerTest, JoinAfterShutdownLetsTheServerGo) {
  Owner owner(Answer());
  EXPECT_EQ(testing::Fetch(owner.Server().Port(), "GET", "/").body, "fine");
  EXPECT_TRUE(owner.Shutdown(2s));
  EXPECT_TRUE(owner.Server().Join());
  EXPECT_TRUE(owner.Server().Join(0s));
}

#define EXPECT_CHECK_DEATH(body, message)           \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_DEATH(body, "check failed: .*" message); \
  } while (false)

// In every build: the server's tasks would go on touching a freed server.
TEST(HttpServerDeathTest, DestroyedWhileServing) {
  EXPECT_CHECK_DEATH(
      {
        asio::io_context ioc;
        auto work = asio::make_work_guard(ioc);
        std::thread loop([&] { ioc.run(); });
        {
          HttpServer server(ioc, Answer());
          if (server.Listen("127.0.0.1", 0)) server.Serve([](const utils::Error&) {});
        }
        work.reset();
        loop.join();
      },
      "HTTP server destroyed while 1 of its tasks run");
}

TEST(HttpServerDeathTest, JoinBeforeShutdown) {
  EXPECT_CHECK_DEATH({ Owner(Answer()).Server().Join(); }, "HttpServer::Join before Shutdown");
}

#ifdef PULSEVANE_CHECKED

// Join on an event-loop thread would wait for handlers that need that
// very thread.
TEST(HttpServerDeathTest, JoinOnAThreadOfItsContext) {
  EXPECT_CHECK_DEATH(
      {
        Owner owner(Answer());
        (void)owner.Shutdown(2s);
        std::promise<bool> joined;
        asio::post(owner.Ioc(), [&] { joined.set_value(owner.Server().Join()); });
        (void)joined.get_future().wait_for(10s);
      },
      "HttpServer::Join called on a thread of its io_context");
}

// A handler that hands its work to another executor and resumes there
// leaves the connection's strand: the session notices before it touches
// the connection again.
TEST(HttpServerDeathTest, HandlerThatDoesNotComeBackToItsConnection) {
  EXPECT_CHECK_DEATH(
      {
        asio::thread_pool pool(1);
        Owner owner([&pool](Request&, ResponseWriter&) -> asio::awaitable<void> {
          co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
        });
        (void)testing::Fetch(owner.Server().Port(), "GET", "/");
      },
      "strand-only state touched off its strand");
}

#endif  // PULSEVANE_CHECKED

}  // namespace
}  // namespace pulsevane::api::routes
