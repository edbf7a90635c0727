// The contracts of the concurrency primitives, checked: which executors run
// one handler at a time, and what each misuse costs. The checks behind
// PV_CHECK exist only in checked builds, so their death tests do too; the
// task group's end-of-life check holds in every build.

#include "comm/check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "comm/cancellation.h"
#include "comm/doorbell.h"
#include "comm/offload.h"
#include "comm/queue.h"
#include "comm/task_group.h"

namespace asio = boost::asio;

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;

// An io_context made with `hint` (none: the default) and run by `threads`
// threads until the object goes.
class Loop {
 public:
  Loop(int threads, std::optional<int> hint)
      : ioc_(hint ? std::make_unique<asio::io_context>(*hint) : std::make_unique<asio::io_context>()),
        work_(ioc_->get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_->run(); });
  }
  ~Loop() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& Ioc() { return *ioc_; }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What f() says on a handler of `ex` (false when the handler never ran).
bool On(const asio::any_io_executor& ex, const std::function<bool()>& f) {
  std::promise<bool> said;
  auto answer = said.get_future();
  asio::post(ex, [&] { said.set_value(f()); });
  if (answer.wait_for(10s) != std::future_status::ready) return false;
  return answer.get();
}

bool AttachedOn(const asio::any_io_executor& attached, const asio::any_io_executor& runs_on) {
  StrandCheck check;
  check.Attach(attached);
  return On(runs_on, [&] { return check.OnStrand(); });
}

TEST(StrandCheckTest, OneSequenceIsAStrandOrAContextMadeForOneThread) {
  struct Case {
    const char* what;
    int threads;
    std::optional<int> hint;
    bool strand;
    bool one_sequence;
  };
  const Case cases[] = {
      {"a strand of a context run by four threads", 4, std::nullopt, true, true},
      {"a context run by four threads", 4, std::nullopt, false, false},
      // Nothing tells how many threads run a context of the default hint.
      {"a context of the default hint run by one thread", 1, std::nullopt, false, false},
      {"a context made for one thread", 1, 1, false, true},
      {"a context without locking in its reactor", 1, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO, false, true},
      {"a strand of a context made for one thread", 1, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop(c.threads, c.hint);
    const asio::any_io_executor ex =
        c.strand ? asio::any_io_executor(asio::make_strand(loop.Ioc())) : loop.Ioc().get_executor();
    EXPECT_EQ(AttachedOn(ex, ex), c.one_sequence);
    // Work-tracked executors are another type of the same context.
    const asio::any_io_executor tracked =
        asio::require(loop.Ioc().get_executor(), asio::execution::outstanding_work.tracked);
    if (!c.strand) {
      EXPECT_EQ(AttachedOn(tracked, tracked), c.one_sequence);
    }
    // Never from a thread that runs none of its handlers.
    StrandCheck check;
    check.Attach(ex);
    EXPECT_FALSE(check.OnStrand());
  }

  asio::thread_pool pool(2);
  EXPECT_FALSE(AttachedOn(pool.get_executor(), pool.get_executor())) << "a thread pool";
  const asio::any_io_executor pool_strand = asio::make_strand(pool);
  EXPECT_TRUE(AttachedOn(pool_strand, pool_strand)) << "a strand of a thread pool";
  // Another strand of the same context is another sequence.
  Loop loop(2, std::nullopt);
  EXPECT_FALSE(AttachedOn(asio::make_strand(loop.Ioc()), asio::make_strand(loop.Ioc())));
  pool.join();

  StrandCheck unattached;
  EXPECT_TRUE(unattached.OnStrand()) << "a thread-side owner claims no executor";
}

// Ends `body` with the abort of a check; `message` is what it prints.
#define EXPECT_CHECK_DEATH(body, message)                 \
  do {                                                    \
    GTEST_FLAG_SET(death_test_style, "threadsafe");       \
    EXPECT_DEATH(body, "check failed: .*" message); \
  } while (false)

// Spawns `aw` on `ex` and waits for it (it dies first in these tests).
template <class T>
void RunOn(const asio::any_io_executor& ex, asio::awaitable<T> aw) {
  auto done = asio::co_spawn(ex, std::move(aw), asio::use_future);
  (void)done.wait_for(10s);
}

#ifdef PULSEVANE_CHECKED

TEST(StrandCheckDeathTest, DoorbellAwaitedOnAContextRunByFourThreads) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(4, std::nullopt);
        Doorbell bell(loop.Ioc().get_executor());
        RunOn(loop.Ioc().get_executor(), bell.WaitUntil(std::chrono::steady_clock::now() + 10ms));
      },
      "strand-only state touched off its strand");
}

TEST(StrandCheckDeathTest, ContextCancellationOnAThreadPool) {
  EXPECT_CHECK_DEATH(
      {
        asio::thread_pool pool(2);
        auto ex = pool.get_executor();
        (void)On(ex, [ex] {
          ContextCancellation cancel(Context::Background(), ex);
          return true;
        });
      },
      "ContextCancellation made off its executor");
}

TEST(StrandCheckDeathTest, ContextCancellationUsedOffItsStrand) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(2, std::nullopt);
        const asio::any_io_executor strand = asio::make_strand(loop.Ioc());
        std::unique_ptr<ContextCancellation> cancel;
        (void)On(strand, [&] {
          cancel = std::make_unique<ContextCancellation>(Context::Background(), strand);
          return true;
        });
        (void)cancel->Fired();
      },
      "strand-only state touched off its strand");
}

TEST(TaskGroupDeathTest, JoinAwaitedOffAStrand) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(4, std::nullopt);
        TaskGroup group("joined off its strand");
        RunOn(loop.Ioc().get_executor(), group.Join());
      },
      "TaskGroup::Join awaited on an executor that runs several handlers at once");
}

TEST(OffloadDeathTest, CallerOffAStrand) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(4, std::nullopt);
        auto work = [] { return 1; };
        auto caller = [&]() -> asio::awaitable<void> { (void)co_await Offload(Context::Background(), work); };
        RunOn(loop.Ioc().get_executor(), caller());
      },
      "Offload awaited on an executor that runs several handlers at once");
}

// A subscription has one receiver: the coroutine its doorbell wakes.
TEST(QueueDeathTest, ReceivedOffItsDoorbellsStrand) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(2, std::nullopt);
        auto bell = std::make_shared<Doorbell>(asio::make_strand(loop.Ioc()));
        Queue<int> subscription(1);
        subscription.SetDoorbell(bell);
        (void)subscription.TrySend(1);
        (void)subscription.TryReceive();
      },
      "a queue is received from off its doorbell's strand");
}

#endif  // PULSEVANE_CHECKED

// In every build: the tasks would outlive what their owner destroys.
TEST(TaskGroupDeathTest, DestroyedWhileItsTasksRun) {
  EXPECT_CHECK_DEATH(
      {
        Loop loop(2, std::nullopt);
        auto run = WithCancel(Context::Background());
        {
          TaskGroup group("doomed");
          group.Spawn(asio::make_strand(loop.Ioc()), AwaitDone(run.first));
        }
        run.second();
      },
      "task group \"doomed\" destroyed while 1 of its tasks run");
}

}  // namespace
}  // namespace pulsevane::comm
