// The status item's loop against a toolkit that records what it is asked to
// do: statuses become icons and words, clicks open pages or quit, the end of
// the run's context stops it, and a language change relabels the menu.

#include "app/systray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/locations.h"

namespace pulsevane::app {
namespace {

using namespace std::chrono_literals;
using records::ConnState;

// Stands in for the platform tray, recording each call under one mutex. Item ids are indices into
// items, so the first item added is 0. Run blocks its caller until Quit has been called, the way a
// real toolkit's main loop would.
class RecordingToolkit final : public platform::TrayToolkit {
 public:
  struct Item {
    std::string title, tooltip;
    std::function<void()> on_click;
  };

  // Run calls ready before it blocks, then sleeps until quits is positive. Because the wait checks
  // its predicate first, a Quit that came before the wait still ends it.
  void Run(const std::function<void()>& ready) override {
    main_thread = std::this_thread::get_id();
    ready();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return quits > 0; });
  }
  // A separator goes into menu but not into items, so ids count clickable entries only. The real
  // menu of Open Dashboard, a separator, About and Quit gives ids 0, 1 and 2 and a menu of four
  // entries.
  ItemId AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> on_click) override {
    std::lock_guard lock(mu);
    items.push_back({title, tooltip, std::move(on_click)});
    menu.push_back(title);
    return static_cast<ItemId>(items.size() - 1);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu);
    menu.push_back("-");
  }
  // at() throws for an id that AddMenuItem never returned.
  void SetItemTitle(ItemId id, const std::string& title) override {
    std::lock_guard lock(mu);
    items.at(static_cast<std::size_t>(id)).title = title;
  }
  void SetItemTooltip(ItemId id, const std::string& tooltip) override {
    std::lock_guard lock(mu);
    items.at(static_cast<std::size_t>(id)).tooltip = tooltip;
  }
  // Each call appends a copy, even when the icon is the same as the last one, so tests can count
  // how many times an icon was set.
  void SetTemplateIcon(std::span<const std::uint8_t> png) override {
    std::lock_guard lock(mu);
    icons.emplace_back(png.begin(), png.end());
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu);
    tooltips.push_back(text);
  }
  void Quit() override {
    {
      std::lock_guard lock(mu);
      ++quits;
    }
    cv.notify_all();
  }

  // Clicks item `index` the way the toolkit would.
  void Click(std::size_t index) {
    // The callback is copied under the lock and run after the lock is released. The fixture's
    // opener locks mu itself, and mu is not recursive, so a callback that reaches it must not run
    // while mu is held.
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = items.at(index).on_click;
    }
    f();
  }
  template <class F>
  auto Read(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  // Guards every field below it, and also the fixture's opened_ and fail_open_.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;
  std::vector<std::string> menu;
  std::vector<std::vector<std::uint8_t>> icons;
  std::vector<std::string> tooltips;
  int quits = 0;
  std::thread::id main_thread;
};

// Copies a resource span into a vector so two icons can be compared with ==.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Runs SystrayControl on a thread of its own, as the main thread would.
class SystrayTest : public ::testing::Test {
 protected:
  // Noting the log's size first lets Log() show only this test's lines. The tray is subscribed to
  // config changes before its loop starts on main_.
  void SetUp() override {
    log_from_ = testing::ReadFile(utils::FullLogFileName()).size();
    config::cfg_store.Set(config::DefaultAppConfig());
    // Records each URL it is asked to open. While fail_open_ is set, it returns the failure a
    // missing xdg-open gives.
    tray_ = std::make_shared<Systray>(toolkit_, [this](const std::string& url) -> utils::Status {
      std::lock_guard lock(toolkit_.mu);
      opened_.push_back(url);
      if (fail_open_) return utils::Fail("exec: \"xdg-open\": executable file not found in $PATH");
      return {};
    });
    config::cfg_store.Subscribe(tray_);
    notifier_ = broadcaster_->Subscribe(true);
    main_ = std::thread([this] {
      tray_->SystrayControl(
          ctx_, [this] { ++cleanups_; }, notifier_, "http://127.0.0.1:4242", "https://www.example/contact.html");
    });
    // Three items means the menu is built. Tests then click and relabel only after that point, and
    // the ASSERT stops the test if the menu never appears.
    ASSERT_TRUE(testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.items.size() == 3; }); }, 5s));
  }
  // Cancelling the run's context is what ends a loop that is still running. Tests that joined
  // main_ themselves left an empty thread there, so this join still works. Resetting the config
  // keeps one test's language from reaching the next.
  void TearDown() override {
    cancel_();
    main_.join();
    config::cfg_store.Set(config::DefaultAppConfig());
  }
  bool Ended() { return toolkit_.Read([&] { return toolkit_.quits > 0; }); }
  // What the log got since this test began.
  std::string Log() { return testing::ReadFile(utils::FullLogFileName()).substr(log_from_); }

  RecordingToolkit toolkit_;
  std::shared_ptr<Systray> tray_;
  std::shared_ptr<comm::Broadcaster<ConnState>> broadcaster_ = comm::NewBroadcaster<ConnState>();
  comm::Broadcaster<ConnState>::Subscription notifier_;
  // run_ must be declared before ctx_ and cancel_, which refer into it, because members are
  // initialised in declaration order.
  std::pair<comm::Context, comm::CancelFunc> run_ = comm::WithCancel(comm::Context::Background());
  comm::Context& ctx_ = run_.first;
  comm::CancelFunc& cancel_ = run_.second;
  std::atomic<int> cleanups_{0};
  std::vector<std::string> opened_;  // guarded by toolkit_.mu
  bool fail_open_ = false;           // guarded by toolkit_.mu
  std::thread main_;
  std::size_t log_from_ = 0;
};

TEST_F(SystrayTest, BuildsTheMenuAndShowsEveryStatus) {
  EXPECT_EQ(toolkit_.Read([&] { return toolkit_.menu; }),
            (std::vector<std::string>{"Open Dashboard", "-", "About", "Quit"}));
  EXPECT_EQ(toolkit_.Read([&] { return toolkit_.items[0].tooltip; }), "Open internet uptime monitor in web browser");
  // No icon until the first status.
  EXPECT_TRUE(toolkit_.Read([&] { return toolkit_.icons.empty(); }));

  // A repeated Online still sets an icon (1 to 2), Undefined sets none (stays at 2), and Offline
  // makes 3.
  const struct {
    records::StateType state;
    std::size_t icons;  // how many icons have been set after it
  } steps[] = {{records::kStateOnline, 1},
               {records::kStateOnline, 2},
               {records::kStateUndefined, 2},
               {records::kStateOffline, 3}};
  for (const auto& s : steps) {
    broadcaster_->NotifyAll(ConnState{s.state, "", "", ""});
    // Waits for the exact count, so a missing or an extra icon both fail here.
    ASSERT_TRUE(testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.icons.size(); }) == s.icons; }, 5s));
    // A status the item does not show changes nothing; give it time to.
    if (s.state == records::kStateUndefined) std::this_thread::sleep_for(100ms);
  }
  toolkit_.Read([&] {
    ASSERT_EQ(toolkit_.icons.size(), 3u);
    EXPECT_EQ(toolkit_.icons[0], Bytes(ResIconCircleCheck()));
    EXPECT_EQ(toolkit_.icons[1], Bytes(ResIconCircleCheck()));
    EXPECT_EQ(toolkit_.icons[2], Bytes(ResIconCircleXmark()));
    EXPECT_EQ(toolkit_.tooltips,
              (std::vector<std::string>{"Internet is connected", "Internet is connected", "Internet is disconnected"}));
  });
  // The icons are the program's own 50 x 50 PNGs, and differ.
  for (auto icon : {ResIconCircleCheck(), ResIconCircleXmark()}) {
    // 24 bytes cover the eight-byte signature and the IHDR width and height fields, found at bytes
    // 16–19 and 20–23. Only each field's low byte is checked against 50.
    ASSERT_GE(icon.size(), 24u);
    EXPECT_EQ(std::string(icon.begin() + 1, icon.begin() + 4), "PNG");
    EXPECT_EQ(icon[19], 50);  // width, big-endian
    EXPECT_EQ(icon[23], 50);  // height
  }
  EXPECT_NE(Bytes(ResIconCircleCheck()), Bytes(ResIconCircleXmark()));
  // The loop is still running, so its cleanup has not run.
  EXPECT_EQ(cleanups_, 0);
}

TEST_F(SystrayTest, RelabelsOnALanguageChangeAndTheStatusFollowsLater) {
  // This tooltip is set while the language is still the default.
  broadcaster_->NotifyAll(ConnState{records::kStateOnline, "", "", ""});
  ASSERT_TRUE(testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.tooltips.size(); }) == 1; }, 5s));

  // Each case lists the menu titles in item order, the Quit item's tooltip, and the offline
  // tooltip text expected after the switch.
  const struct {
    const char* language;
    std::vector<std::string> titles;
    const char* quit_tooltip;
    const char* offline;
  } cases[] = {
      {"de", {"Dashboard öffnen", "Über PulseVane", "Beenden"}, "Internet-Verfügbarkeitsmonitor beenden",
       "Keine Internetverbindung"},
      {"fr", {"Open Dashboard", "About", "Quit"}, "Quit", "Internet is disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    config::Config cfg = config::DefaultAppConfig();
    cfg.language = c.language;
    config::cfg_store.Set(cfg);
    // Relabelled at once, by the caller of Set.
    toolkit_.Read([&] {
      EXPECT_EQ((std::vector<std::string>{toolkit_.items[0].title, toolkit_.items[1].title, toolkit_.items[2].title}),
                c.titles);
      EXPECT_EQ(toolkit_.items[2].tooltip, c.quit_tooltip);
    });
    // Each case expects exactly two more tooltips: one for Offline, then one for Online. Returning
    // to Online means the next case's Offline is again a change of status.
    const std::size_t before = toolkit_.Read([&] { return toolkit_.tooltips.size(); });
    broadcaster_->NotifyAll(ConnState{records::kStateOffline, "", "", ""});
    ASSERT_TRUE(
        testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.tooltips.size(); }) == before + 1; }, 5s));
    EXPECT_EQ(toolkit_.Read([&] { return toolkit_.tooltips.back(); }), c.offline);
    broadcaster_->NotifyAll(ConnState{records::kStateOnline, "", "", ""});
    ASSERT_TRUE(
        testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.tooltips.size(); }) == before + 2; }, 5s));
  }
  // The first tooltip came before any change and stays English.
  EXPECT_EQ(toolkit_.Read([&] { return toolkit_.tooltips.front(); }), "Internet is connected");
}

TEST_F(SystrayTest, OpensPagesAndLogsWhatCannotBeOpened) {
  // Items 0 and 1 are the dashboard and the about page. The opener is called with the two URLs the
  // fixture passed to SystrayControl.
  toolkit_.Click(0);
  toolkit_.Click(1);
  ASSERT_TRUE(testing::Eventually([&] { return toolkit_.Read([&] { return opened_.size(); }) == 2; }, 5s));
  // Two clicks waiting at once are taken in either order.
  auto opened = toolkit_.Read([&] { return opened_; });
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:4242", "https://www.example/contact.html"}));

  // Set under mu, the same lock the opener reads it under.
  toolkit_.Read([&] { fail_open_ = true; });
  toolkit_.Click(0);
  ASSERT_TRUE(testing::Eventually([&] { return Log().find("Cannot open Pulsevane dashboard") != std::string::npos; }, 5s));
  toolkit_.Click(1);
  ASSERT_TRUE(testing::Eventually([&] { return Log().find("Cannot open about page") != std::string::npos; }, 5s));
  // The log line is JSON, so the opener's failure text appears with its quotes escaped.
  EXPECT_NE(Log().find(R"("level":"ERROR","msg":"Cannot open Pulsevane dashboard","error":"exec: \"xdg-open\": executable file not found in $PATH")"),
            std::string::npos)
      << Log();
  // The loop goes on: it still shows statuses.
  broadcaster_->NotifyAll(ConnState{records::kStateOnline, "", "", ""});
  // This is the first status in this test, so one icon means it was shown.
  EXPECT_TRUE(testing::Eventually([&] { return toolkit_.Read([&] { return toolkit_.icons.size(); }) == 1; }, 5s));
  EXPECT_FALSE(Ended());
}

TEST_F(SystrayTest, QuitCleansUpOnceAndSaysNothing) {
  // Item 2 is Quit.
  toolkit_.Click(2);
  ASSERT_TRUE(testing::Eventually([&] { return Ended(); }, 5s));
  main_.join();
  // The loop has already returned. An empty thread gives TearDown something joinable.
  main_ = std::thread([] {});
  EXPECT_EQ(cleanups_, 1);
  // Only the end of the context logs this message, as the last test shows. Quitting from the menu
  // does not.
  EXPECT_EQ(Log().find("Received KILL or INT signal"), std::string::npos);
  // After the loop the menu is not touched again.
  config::Config cfg = config::DefaultAppConfig();
  cfg.language = "de";
  // The tray is still subscribed to config changes, but once the loop has ended a language change
  // leaves the title in English.
  config::cfg_store.Set(cfg);
  EXPECT_EQ(toolkit_.Read([&] { return toolkit_.items[2].title; }), "Quit");
  EXPECT_EQ(toolkit_.Read([&] { return toolkit_.quits; }), 1);
}

TEST_F(SystrayTest, TheEndOfTheRunStopsTheLoop) {
  // This ends the run the way a signal would, not through the menu.
  cancel_();
  ASSERT_TRUE(testing::Eventually([&] { return Ended(); }, 5s));
  main_.join();
  main_ = std::thread([] {});
  EXPECT_EQ(cleanups_, 1);
  EXPECT_NE(Log().find(R"("level":"INFO","msg":"Received KILL or INT signal")"), std::string::npos) << Log();
}

}  // namespace
}  // namespace pulsevane::app
