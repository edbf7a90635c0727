// Desktop notifications against a stand-in notification server on a private
// session bus: what is sent, the id that comes back and replaces, and the
// errors when there is no bus or nobody serving notifications on it.

#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_notifications.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifications;

TEST(DesktopNotifierTest, ShowsAndReplaces) {
  FakeNotifications server;
  ASSERT_TRUE(server.Ok());
  auto notifier = NewDesktopNotifier();
  auto first = notifier->Show("PulseVane", "Internet connection lost — DNS failure", "", 0, 2s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(*first, 0u);
  auto second = notifier->Show("PulseVane", "Back online after 4 min 12 s", "", *first, 2s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first) << "the server answers a replacement with the replaced id";

  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "PulseVane");
  EXPECT_EQ(calls[0].summary, "Internet connection lost — DNS failure");
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].expire_timeout, -1) << "the server's own time";
  EXPECT_EQ(calls[1].summary, "Back online after 4 min 12 s");
  EXPECT_EQ(calls[1].replaces, *first);
}

TEST(DesktopNotifierTest, NoServerOnTheBus) {
  FakeNotifications bus(/*serve=*/false);
  ASSERT_TRUE(bus.Ok());
  auto shown = NewDesktopNotifier()->Show("PulseVane", "x", "", 0, 2s);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().Is(kErrNoNotificationServer)) << shown.error().message();
}

TEST(DesktopNotifierTest, NoSessionBus) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  auto shown = NewDesktopNotifier()->Show("PulseVane", "x", "", 0, 2s);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().Is(kErrNoSessionBus)) << shown.error().message();
}

}  // namespace
}  // namespace pulsevane::platform
