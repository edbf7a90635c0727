// The whole program under a desktop that changes while it runs: the tray
// starts after the program (a login where the panel comes last) and
// restarts, and the X server ends (a logout). Each run is in a private
// network namespace with HOME in a temporary directory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/binary_fixture.h"
#include "support/fake_tray_host.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;

class DesktopTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    if (IsSkipped()) return;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  }

  // Env() on `desktop`. GTK and the libraries under it keep allocations for
  // the life of the process by design: under AddressSanitizer their leaks
  // are not ours.
  std::map<std::string, std::string> DesktopEnv(const testing::FakeTrayHost& desktop) const {
    auto env = Env();
    for (const auto& [k, v] : desktop.Env()) env[k] = v;
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env["LSAN_OPTIONS"] = std::string(lsan ? lsan : "") + ":suppressions=" + PULSEVANE_DESKTOP_LSAN_SUPPRESSIONS;
    return env;
  }

  bool EventuallyLogged(const std::string& msg, std::chrono::milliseconds limit) const {
    return testing::Eventually([&] { return Logged(LogText(), msg) > 0; }, limit);
  }

  // SIGTERM ends the program in order: status 0, the session closed as a
  // shutdown.
  void ExpectOrderlyStop(testing::Process& p) {
    p.Signal(SIGTERM);
    auto r = p.Wait(15s);
    ASSERT_TRUE(r) << "SIGTERM did not stop the program";
    EXPECT_EQ(r->exit_code, 0) << r->err << LogText();
    EXPECT_EQ(Sql(home_.Path() + "/.pulsevane/pulsevane.db", "SELECT end_reason FROM monitor_sessions;"),
              "app_shutdown\n");
  }
};

// User and system CPU time of process `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The X server ends under a shown item (every X11 logout): the program says
// so once and runs on without the item, the dashboard answering, idle, and
// a later SIGTERM still stops it in order.
TEST_F(DesktopTest, LostDisplayEndsOnlyTheTray) {
  testing::FakeTrayHost desktop;
  ASSERT_TRUE(desktop.Ok());
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  StoreProbeSettings(net.Server().Url());
  testing::Process p(net.Inside({PULSEVANE_BINARY}), DesktopEnv(desktop));
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  auto item = desktop.WaitForItem(15s);
  ASSERT_TRUE(item) << LogText();
  // The item is live: GTK's loop runs and has set the first status.
  ASSERT_TRUE(testing::Eventually(
      [&] { return desktop.ItemProperty(*item, "Title") == "(<'Internet is connected'>,)\n"; }, 15s))
      << LogText();

  ASSERT_TRUE(desktop.StopX());
  if (auto ended = p.Wait(2s)) {
    FAIL() << "the program ended with its display, status " << ended->exit_code << ":\n" << LogText();
  }
  ASSERT_TRUE(EventuallyLogged("Display lost; running without a tray icon.", 10s)) << LogText();

  InNetnsOf(net.Pid(), [&] {
    auto r = testing::Fetch(port, "GET", "/stats?firstweekday=mon");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  // No loop spins on the dead connection: well under a second of CPU in
  // three (a spinning loop takes all three).
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(p.Pid());
  std::this_thread::sleep_for(3s);
  const long used = CpuTicks(p.Pid()) - before;
  EXPECT_LT(used, ticks_per_second) << "CPU ticks in 3 s: " << used;

  ExpectOrderlyStop(p);
  const std::string log = LogText();
  EXPECT_EQ(Logged(log, "Display lost; running without a tray icon."), 1) << log;
  EXPECT_EQ(Logged(log, "Running without a tray icon."), 0) << log;
}

// A login where the panel comes last: with a display and a session bus but
// no tray yet the program still makes its item, which registers when the
// tray starts, and again when the tray restarts.
TEST_F(DesktopTest, ItemRegistersWithATrayThatStartsLaterAndRestarts) {
  testing::FakeTrayHost desktop(/*tray=*/false);
  ASSERT_TRUE(desktop.Ok());
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  StoreProbeSettings(net.Server().Url());
  testing::Process p(net.Inside({PULSEVANE_BINARY}), DesktopEnv(desktop));
  ASSERT_NE(WaitForServer(), 0) << LogText();
  // The program has looked for a tray (its item is made after the server
  // starts) and found none; the tray comes 2 s later.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string log = LogText();
        return Logged(log, "No tray yet; the icon appears when one starts.") + Logged(log, "Running without a tray icon.") >
               0;
      },
      15s))
      << LogText();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(desktop.Registrations(), 0u);
  ASSERT_TRUE(desktop.StartTray());
  auto item = desktop.WaitForRegistration(1, 15s);
  ASSERT_TRUE(item) << "no item registered with the tray that came later:\n" << LogText();
  EXPECT_EQ(Logged(LogText(), "No tray yet; the icon appears when one starts."), 1) << LogText();
  EXPECT_TRUE(testing::Eventually(
      [&] { return desktop.ItemProperty(*item, "Title") == "(<'Internet is connected'>,)\n"; }, 15s))
      << desktop.ItemProperty(*item, "Title").value_or("(failed)") << LogText();
  EXPECT_EQ(desktop.ItemProperty(*item, "Status"), "(<'Active'>,)\n");
  EXPECT_TRUE(EventuallyLogged("Tray host found; showing the icon.", 5s)) << LogText();

  // The panel restarts.
  ASSERT_TRUE(desktop.StopTray());
  EXPECT_TRUE(EventuallyLogged("Tray host gone; waiting for it to return.", 10s)) << LogText();
  ASSERT_TRUE(desktop.StartTray());
  auto again = desktop.WaitForRegistration(2, 15s);
  ASSERT_TRUE(again) << LogText();
  EXPECT_EQ(again->path, item->path);
  EXPECT_EQ(desktop.ItemProperty(*again, "Title"), "(<'Internet is connected'>,)\n");

  ExpectOrderlyStop(p);
  const std::string log = LogText();
  EXPECT_EQ(Logged(log, "Tray host gone; waiting for it to return."), 1) << log;
  EXPECT_EQ(Logged(log, "Tray host found; showing the icon."), 2) << log;
  EXPECT_EQ(Logged(log, "Running without a tray icon."), 0) << log;
}

}  // namespace
}  // namespace pulsevane
