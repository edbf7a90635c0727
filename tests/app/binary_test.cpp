// The whole program, started as a user would start it, in a private network
// namespace with HOME in a temporary directory.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/binary_fixture.h"
#include "config/config.h"
#include "db/init.h"
#include "support/blackhole_dns.h"
#include "support/dns_netns.h"
#include "support/fake_http_server.h"
#include "support/fake_notifications.h"
#include "support/fake_tray_host.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/build_info.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using testing::InPrivateNet;
using testing::ReadFile;
using testing::TempDir;

TEST_F(BinaryTest, VersionPrintsThreeLinesAndOpensNothing) {
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY, "-version"}), Env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The version, type and time of this very build (a Debug build says
  // Debug, not Release).
  const std::string expected = "Version: " + std::string(utils::kBuildVersion) +
                               "\nType: " + std::string(utils::kBuildType) +
                               "\nBuild time: " + std::string(utils::kBuildTime) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Version: \\S+\nType: \\S+\nBuild time: "
                                                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << r.out;
  EXPECT_NE(LogText().find(R"("msg":"Starting...")"), std::string::npos);
  EXPECT_FALSE(testing::ReadFile(home_.Path() + "/.pulsevane/pulsevane.db").size());
  ExpectValidLog(LogText());
}

TEST_F(BinaryTest, CommandLineErrorsAndHelp) {
  auto bad = testing::Run(InPrivateNet({PULSEVANE_BINARY, "-nope"}), Env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of " PULSEVANE_BINARY ":\n")) << bad.err;
  EXPECT_EQ(bad.out, "");
  for (const char* help : {"-h", "-help"}) {
    auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY, help}), Env());
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_TRUE(r.err.starts_with("Usage of ")) << r.err;
  }
}


TEST_F(BinaryTest, StopsInOrderOnSignals) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"a second signal during the stop changes nothing", {SIGINT, SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    testing::Process p(InPrivateNet({PULSEVANE_BINARY}), {{"HOME", home.Path()}});
    ASSERT_TRUE(p.Started());
    const std::string log = home.Path() + "/.pulsevane/logs/pulsevane.log";
    ASSERT_TRUE(testing::Eventually([&] { return ReadFile(log).find("Starting...") != std::string::npos; }, 10s));
    // Still running until told to stop.
    EXPECT_FALSE(p.Wait(200ms));
    for (int sig : c.signals) p.Signal(sig);
    auto r = p.Wait(10s);
    ASSERT_TRUE(r) << "did not stop";
    EXPECT_EQ(r->term_signal, 0);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    ExpectValidLog(ReadFile(log));
  }
}

// Runs the program until it has logged `until`, then stops it with SIGTERM.
testing::ProcessResult RunUntilLogged(const std::string& home, const std::string& until) {
  testing::Process p(InPrivateNet({PULSEVANE_BINARY}), {{"HOME", home}});
  const std::string log = home + "/.pulsevane/logs/pulsevane.log";
  const bool seen = testing::Eventually([&] { return ReadFile(log).find(until) != std::string::npos; }, 10s);
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  EXPECT_TRUE(seen) << "never logged " << until;
  return r.value_or(testing::ProcessResult{});
}

TEST_F(BinaryTest, CreatesTheDatabaseAndRepairsWhatACrashLeftOpen) {
  auto first = RunUntilLogged(home_.Path(), "Resolved unknown record end times.");
  EXPECT_EQ(first.exit_code, 0);
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  EXPECT_NE(LogText().find(R"("msg":"Resolved unknown record end times.","outages":0,"sessions":0)"),
            std::string::npos);

  // What a crashed run leaves: an open outage and an open session.
  auto sql = testing::Run({"sqlite3", db,
                           "INSERT INTO outages(started_at, network_state) VALUES(1700000000, '');"
                           "INSERT INTO monitor_sessions(started_at) VALUES(1700000000);"
                           "UPDATE config SET json = '{\"MonitorInterval\":7}';"});
  ASSERT_EQ(sql.exit_code, 0) << sql.err;
  auto second = RunUntilLogged(home_.Path(), R"("outages":1,"sessions":1)");
  EXPECT_EQ(second.exit_code, 0);
  auto check = testing::Run({"sqlite3", db,
                             "SELECT ended_at, duration_seconds, end_reason FROM outages;"
                             "SELECT json FROM config;"});
  EXPECT_EQ(check.out, "1700000001|1|unknown\n{\"MonitorInterval\":7}\n");  // the stored row survives
}

TEST_F(BinaryTest, UnusableDataDirectoryEndsWithStatusOne) {
  TempDir cwd;
  std::ofstream(home_.Path() + "/.pulsevane") << "in the way";
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY}), Env(), 10s, cwd.Path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Without its directory the log falls back to the working directory.
  EXPECT_NE(ReadFile(cwd.Path() + "/pulsevane.log").find(R"("msg":"Failed to initialize DB.")"), std::string::npos);
}

TEST_F(BinaryTest, ForeignDatabaseFileIsLeftAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(home_.Path() + "/.pulsevane"));
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  std::ofstream(db) << "my notes, not a database";
  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY}), Env(), 10s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(db), "my notes, not a database");
  EXPECT_NE(LogText().find(R"("msg":"Failed to initialize DB.","error":"file is not a database")"), std::string::npos);
}

// argv in a private network namespace where loopback is up but has no
// address 127.0.0.1, so that nothing can listen there. (A loopback left down
// is not enough: recent kernels let a socket bind 127.0.0.1 all the same.)
std::vector<std::string> WithoutLoopbackAddress(const std::vector<std::string>& argv) {
  std::vector<std::string> out{"unshare", "-n", "--", "sh", "-c",
                               "ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec \"$0\" \"$@\""};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A listener that cannot start ends the run: status 1, at once, whatever
// the monitor (already started by then) is doing.
TEST_F(BinaryTest, FailedListenEndsTheRunWithStatusOne) {
  if (testing::Run(WithoutLoopbackAddress({"true"})).exit_code != 0) {
    GTEST_SKIP() << "cannot remove 127.0.0.1 from loopback in a private network namespace";
  }
  const auto t0 = std::chrono::steady_clock::now();
  testing::Process p(WithoutLoopbackAddress({PULSEVANE_BINARY}), Env());
  ASSERT_TRUE(p.Started());
  std::optional<testing::ProcessResult> r;
  const bool logged = testing::Eventually(
      [&] {
        if (LogText().find(R"("msg":"Cannot start listener.")") != std::string::npos) return true;
        return (r = p.Wait(0ms)).has_value();
      },
      10s);
  ASSERT_TRUE(logged) << "neither the listener's failure nor an end within 10 s of the start";
  ASSERT_NE(LogText().find(R"("msg":"Cannot start listener.")"), std::string::npos)
      << "ended without logging the listener's failure; status " << r->exit_code << "\n" << LogText();
  const auto failed_at = std::chrono::steady_clock::now();
  if (!r) r = p.Wait(1s);
  ASSERT_TRUE(r) << "still running 1 s after \"Cannot start listener.\" ("
                 << std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - t0).count()
                 << " ms after the start)";
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_EQ(r->exit_code, 1) << r->err;
}


TEST_F(BinaryTest, ServesTheApiAndStopsWithAStreamOpen) {
  auto env = Env();
  env["TZ"] = "Asia/Kathmandu";  // the page is told the zone the program counts days in
  testing::Process p(InPrivateNet({PULSEVANE_BINARY}), env);
  const std::string log = home_.Path() + "/.pulsevane/logs/pulsevane.log";
  ASSERT_TRUE(testing::Eventually([&] { return ReadFile(log).find("Server started.") != std::string::npos; }, 10s));
  std::smatch m;
  const std::string text = ReadFile(log);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("msg":"Server started.","address":"127\.0\.0\.1:(\d+)")re")));
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));

  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(p.Pid(), [&] {
    auto stats = testing::Fetch(port, "GET", "/stats?firstweekday=mon");
    EXPECT_EQ(stats.status, 200);
    EXPECT_TRUE(stats.body.starts_with(R"({"day":{)")) << stats.body;
    EXPECT_EQ(testing::Fetch(port, "GET", "/").status, 200);
    EXPECT_EQ(testing::Fetch(port, "GET", "/config").body, R"({"MonitorInterval":5,"ProbeURLs":["http://probe.pulsevane.example/generate_204","http://www.gstatic.com/generate_204","http://www.google.com/generate_204","http://clients3.google.com/generate_204"],"ResolveExternalInfo":true,"Language":"en","Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false,"TimeZone":"Asia/Kathmandu"})"
                                                           "\n");
    stream = std::make_unique<testing::SseClient>(port);
  });
  std::this_thread::sleep_for(200ms);  // the stream is being served

  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_GE(took, 2s);  // the stream holds the shutdown for its full limit
  EXPECT_NE(ReadFile(log).find(R"("level":"WARN","msg":"HTTP server shutdown failed.","error":"context deadline exceeded")"),
            std::string::npos);
  ExpectValidLog(ReadFile(log));
}

// Desktop notifications from the whole program, to a stand-in notification
// server on a private session bus: the loss with its diagnosis once the
// outage is recorded (NotifyMinSec 0), then the recovery in its place.
TEST_F(BinaryTest, NotifiesAnOutageAndItsRecoveryOnTheDesktop) {
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  testing::FakeNotifications desktop;
  ASSERT_TRUE(desktop.Ok());
  config::Config c = config::DefaultAppConfig();
  c.probe_urls = std::vector<std::string>{net.Server().Url()};
  c.monitor_interval = 1;
  c.resolve_external_info = false;
  c.notify_min_sec = 0;
  StoreSettings(c);
  auto env = Env();
  env["DBUS_SESSION_BUS_ADDRESS"] = desktop.Address();
  testing::Process p(net.Inside({PULSEVANE_BINARY}), env);
  ASSERT_NE(WaitForServer(), 0) << LogText();
  ASSERT_TRUE(testing::Eventually([&] { return net.Server().Requests() > 0; }, 10s));

  net.Server().SetMode(testing::FakeHttpServer::Mode::k503);
  ASSERT_TRUE(desktop.WaitForCalls(1, 30s)) << LogText();
  net.Server().SetMode(testing::FakeHttpServer::Mode::k204);
  ASSERT_TRUE(desktop.WaitForCalls(2, 30s)) << LogText();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(10s));

  const auto calls = desktop.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "PulseVane");
  EXPECT_EQ(calls[0].summary.rfind("Internet connection lost — ", 0), 0u) << calls[0].summary;
  EXPECT_FALSE(calls[0].body.empty()) << "the diagnosis's explanation";
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[1].summary.rfind("Back online after ", 0), 0u) << calls[1].summary;
  EXPECT_EQ(calls[1].replaces, calls[0].id);
}

// The whole program in a network namespace of the test's own, probing a
// loopback server there: when the server fails an outage is recorded with
// its diagnosis, when it comes back the outage ends with "recovered", and the
// live stream carries both changes.
TEST_F(BinaryTest, RecordsAnOutageAndItsRecovery) {
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  auto* probe_server = &net.Server();

  // The stored settings point the probe at that server.
  StoreProbeSettings(probe_server->Url());
  testing::Process p(net.Inside({PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(net.Pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });

  auto first = stream->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"(data:{"State":3,)")) << *first;
  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  auto offline = stream->Next(20s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  auto online = stream->Next(20s);
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->starts_with(R"(data:{"State":3,)")) << *online;

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  auto rows = testing::Run({"sqlite3", home_.Path() + "/.pulsevane/pulsevane.db",
                            "SELECT end_reason, diagnostics > 0, network_state <> '' FROM outages;"
                            "SELECT end_reason FROM monitor_sessions;"});
  EXPECT_EQ(rows.out, "recovered|1|1\napp_shutdown\n");
}

// What a desktop shows: the program under an X server with a tray on its
// session bus. Its item registers, shows the status in its icon and title,
// relabels its menu when the language changes (the title follows with the
// next status), opens the dashboard from the menu, and Quit stops the
// program in order.
TEST_F(BinaryTest, TrayItemFollowsTheStatusAndQuitsFromItsMenu) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  testing::FakeTrayHost desktop;
  ASSERT_TRUE(desktop.Ok());
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  auto* probe_server = &net.Server();
  StoreProbeSettings(probe_server->Url());

  auto env = EnvWithFakeOpener();
  env.merge(desktop.Env());
  // GTK and the libraries under it keep allocations for the life of the
  // process by design: under AddressSanitizer their leaks are not ours.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  env["LSAN_OPTIONS"] = std::string(lsan ? lsan : "") + ":suppressions=" + PULSEVANE_DESKTOP_LSAN_SUPPRESSIONS;
  testing::Process p(net.Inside({PULSEVANE_BINARY}), env);
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();

  auto item = desktop.WaitForItem(15s);
  ASSERT_TRUE(item) << LogText();
  auto property = [&](const std::string& name) { return desktop.ItemProperty(*item, name).value_or("(failed)"); };
  EXPECT_TRUE(testing::Eventually([&] { return property("Title") == "(<'Internet is connected'>,)\n"; }, 15s))
      << property("Title") << LogText();
  EXPECT_EQ(property("Status"), "(<'Active'>,)\n");
  const std::string online_icon = property("IconName");
  const std::string theme_path = property("IconThemePath");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(online_icon, m, std::regex("<'([^']+)'>"))) << online_icon;
  const std::string online_name = m[1];
  ASSERT_TRUE(std::regex_search(theme_path, m, std::regex("<'([^']+)'>"))) << theme_path;
  const std::string icon_dir = m[1];
  // The icon the tray loads: a 50 x 50 PNG in the announced folder.
  const std::string png = ReadFile(icon_dir + "/" + online_name + ".png");
  ASSERT_GE(png.size(), 24u) << icon_dir;
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<unsigned char>(png[19]), 50);
  EXPECT_EQ(static_cast<unsigned char>(png[23]), 50);

  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  EXPECT_TRUE(testing::Eventually([&] { return property("Title") == "(<'Internet is disconnected'>,)\n"; }, 20s))
      << property("Title");
  EXPECT_NE(property("IconName"), online_icon);

  // The menu, over dbusmenu.
  const std::string menu_path = [&] {
    const std::string v = property("Menu");
    std::smatch mm;
    return std::regex_search(v, mm, std::regex("objectpath '([^']+)'")) ? std::string(mm[1]) : std::string();
  }();
  ASSERT_FALSE(menu_path.empty()) << property("Menu");
  std::string layout;
  auto menu = [&] {
    std::map<std::string, int> ids;
    layout =
        desktop.Call({"--dest", item->service, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                      "-1", "@as []"})
            .value_or("");
    const std::regex entry(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry); it != std::sregex_iterator(); ++it) {
      ids[(*it)[2]] = std::stoi((*it)[1]);
    }
    return ids;
  };
  auto click = [&](int id) {
    return desktop.Call({"--dest", item->service, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event",
                         std::to_string(id), "clicked", "<0>", "0"})
        .has_value();
  };
  auto labels = menu();
  ASSERT_TRUE(labels.contains("Open Dashboard") && labels.contains("About") && labels.contains("Quit"))
      << layout << desktop.LastError();

  // The dashboard item opens the dashboard: its address is the only argument.
  ASSERT_TRUE(click(labels["Open Dashboard"]));
  EXPECT_TRUE(testing::Eventually([&] { return !Opened().empty(); }, 10s));
  EXPECT_EQ(Opened(), "1|http://127.0.0.1:" + std::to_string(port) + "\n");

  // German: the menu at once, the title with the next status.
  InNetnsOf(net.Pid(), [&] {
    auto r = testing::Fetch(port, "POST", "/config", {{"Content-Type", "application/json"}},
                            R"({"MonitorInterval":1,"ProbeURLs":[")" + probe_server->Url() +
                                R"("],"ResolveExternalInfo":false,"Language":"de"})");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  EXPECT_TRUE(testing::Eventually([&] { return menu().contains("Dashboard öffnen"); }, 10s));
  labels = menu();
  EXPECT_TRUE(labels.contains("Über PulseVane") && labels.contains("Beenden"));
  EXPECT_EQ(property("Title"), "(<'Internet is disconnected'>,)\n");
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  EXPECT_TRUE(testing::Eventually([&] { return property("Title") == "(<'Internetverbindung besteht'>,)\n"; }, 20s))
      << property("Title");

  // Quit: the same orderly stop as a signal, without the signal's message.
  ASSERT_TRUE(click(labels["Beenden"]));
  auto r = p.Wait(15s);
  ASSERT_TRUE(r) << "Quit did not stop the program";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(LogText().find("Received KILL or INT signal"), std::string::npos);
  EXPECT_EQ(Logged(LogText(), "Running without a tray icon."), 0) << LogText();
  auto rows = testing::Run({"sqlite3", home_.Path() + "/.pulsevane/pulsevane.db",
                            "SELECT end_reason FROM outages; SELECT end_reason FROM monitor_sessions;"});
  EXPECT_EQ(rows.out, "recovered\napp_shutdown\n");
  // The icons' folder goes with the program.
  EXPECT_FALSE(std::filesystem::exists(icon_dir));
}

// The default route of the program's namespace runs over a veth link: an
// outage stores that interface and its gateway, and when the default route
// moves to a bridge the program looks again (after the settling time) and
// publishes a fresh online status with the new connection.
TEST_F(BinaryTest, RecordsTheDefaultRouteAndFollowsItsChange) {
  ProbeNetns net(
      "ip link add name v0 type veth peer name v0p && ip link set v0p up && "
      "ip addr add 10.0.0.2/24 dev v0 && ip link set v0 up && "
      "ip link add name br0 type bridge && ip link add name v1 type veth peer name v1p && "
      "ip link set v1 master br0 && ip link set v1 up && ip link set v1p up && "
      "ip addr add 10.0.1.2/24 dev br0 && ip link set br0 up && "
      "ip route add default via 10.0.0.1 dev v0");
  ASSERT_TRUE(net.Ready({"ip", "route", "show", "default"}, "v0")) << "the namespace's links could not be set up";
  auto* probe_server = &net.Server();
  StoreProbeSettings(probe_server->Url());
  testing::Process p(net.Inside({PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(net.Pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });

  auto first = stream->Next(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->starts_with(R"(data:{"State":3,)")) << *first;
  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  auto offline = stream->Next(20s);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->starts_with(R"(data:{"State":4,)")) << *offline;
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  auto online = stream->Next(20s);
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->starts_with(R"(data:{"State":3,)")) << *online;
  EXPECT_EQ(online->find(R"("Connection":"Bridge")"), std::string::npos) << *online;

  const auto moved = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::Run(net.Inside({"ip", "route", "replace", "default", "via", "10.0.1.1", "dev", "br0"})).exit_code,
            0);
  auto fresh = stream->Next(20s);
  ASSERT_TRUE(fresh) << "no status after the default route moved";
  EXPECT_GE(std::chrono::steady_clock::now() - moved, 4s);  // the settling time after a change
  EXPECT_EQ(*fresh, R"(data:{"State":3,"PublicIP":"","ISP":"","Connection":"Bridge"})");

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  const std::string state =
      testing::Run({"sqlite3", home_.Path() + "/.pulsevane/pulsevane.db", "SELECT network_state FROM outages;"}).out;
  EXPECT_NE(state.find(R"("DefaultGateway": "10.0.0.1")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("Name": "v0")"), std::string::npos) << state;
}

// Keeps about `count` connections open to `port` in the network namespace
// of process `pid`, none of them sending a byte: those the server closes are
// replaced five times a second, until the flood is destroyed.
class IdleFlood {
 public:
  IdleFlood(pid_t pid, unsigned short port, std::size_t count) {
    thread_ = std::thread([this, pid, port, count] {
      const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failed_ = true;
        return;
      }
      ::close(fd);
      std::vector<std::unique_ptr<testing::Connection>> conns;
      while (!stop_) {
        std::erase_if(conns, [](const auto& c) { return c->Closed(std::chrono::milliseconds(0)); });
        while (conns.size() < count) {
          conns.push_back(std::make_unique<testing::Connection>(port));
          if (!conns.back()->Ok()) failed_ = true;
          ++opened_;
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  std::size_t Opened() const { return opened_; }
  bool Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// A descriptor limit far below the connections that arrive (64 here, as
// 1,024 is on a desktop against a thousand idle connections): the server
// keeps to its share of the limit, closing the connections that have waited
// longest, so the dashboard still answers and the monitor still probes,
// records an outage and its end, and writes its database throughout.
TEST_F(BinaryTest, IdleConnectionsLeaveDescriptorsForTheMonitor) {
  ProbeNetns net;
  ASSERT_TRUE(net.Ready());
  auto* probe_server = &net.Server();
  StoreProbeSettings(probe_server->Url());
  testing::Process p(net.Inside({"prlimit", "--nofile=64:64", PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  auto sql = [&](const std::string& statements) {
    return testing::Run({"sqlite3", "-cmd", ".timeout 5000", db, statements}).out;
  };
  auto stats = [&] {
    testing::HttpResponse r;
    InNetnsOf(net.Pid(), [&] { r = testing::Fetch(port, "GET", "/stats?firstweekday=mon"); });
    return r;
  };

  IdleFlood flood(net.Pid(), port, 300);
  ASSERT_TRUE(testing::Eventually([&] { return flood.Opened() >= 600; }, 20s))
      << "the server closed too few idle connections: " << flood.Opened() << " opened";
  ASSERT_FALSE(flood.Failed());
  auto during = stats();
  EXPECT_EQ(during.status, 200);
  EXPECT_TRUE(during.body.starts_with(R"({"day":{"Outages":0,)")) << during.body;

  const int probes = probe_server->Requests();
  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  EXPECT_TRUE(testing::Eventually([&] { return sql("SELECT count(*) FROM outages;") == "1\n"; }, 30s))
      << "no outage recorded; " << probe_server->Requests() - probes << " probes since the flood began";
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  EXPECT_TRUE(testing::Eventually([&] { return sql("SELECT end_reason FROM outages;") == "recovered\n"; }, 30s))
      << "the outage did not end";
  auto after = stats();
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body.starts_with(R"({"day":{"Outages":1,)")) << after.body;
  EXPECT_FALSE(flood.Failed());

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const std::string log = LogText();
  for (const char* fault : {"unable to open database file", "Too many open files", "too many open files"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;
  }
  EXPECT_EQ(sql("SELECT end_reason, diagnostics > 0 FROM outages; SELECT end_reason FROM monitor_sessions;"),
            "recovered|1\napp_shutdown\n");
}

// ---------------------------------------------------------------------------
// The whole program where DNS never answers: in a network and mount namespace
// of the test's own whose resolver (127.0.0.53) is a BlackholeDns, so every
// name lookup waits out the resolver's limits (10 s and more). The probe
// server is at a numeric loopback URL and needs no lookup; the diagnosis
// looks up names (its captive-portal check, the system resolver) and so
// runs into the silence. A loss must still be judged on the probes' usual
// pace: a lookup may hold up the check that made it, never a probe.

using Clock = std::chrono::steady_clock;
using Mode = testing::FakeHttpServer::Mode;

// Probes come 2 s apart while a loss is pending or confirmed; this leaves
// room for a loaded machine. A probe held up behind a lookup comes 10 s or
// more late.
constexpr auto kProbeGapLimit = 3500ms;

std::string Seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

// When each request reached a FakeHttpServer, seen by watching its count
// every 2 ms from a thread of its own.
class Arrivals {
 public:
  explicit Arrivals(const testing::FakeHttpServer& server) : server_(server) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int n = server_.Requests();
        {
          std::lock_guard lock(mu_);
          while (static_cast<int>(times_.size()) < n) times_.push_back(Clock::now());
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Arrivals() {
    stop_ = true;
    thread_.join();
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(times_.size());
  }
  // Waits until the server has had `n` requests in all; whether it did
  // within `limit`.
  bool WaitFor(int n, std::chrono::milliseconds limit) const {
    return testing::Eventually([&] { return Count() >= n; }, limit);
  }
  // Arrival of request `i` (1 for the first).
  Clock::time_point At(int i) const {
    std::lock_guard lock(mu_);
    return times_.at(static_cast<std::size_t>(i - 1));
  }
  // The gaps between requests first…last, one line each, for messages.
  std::string Gaps(int first, int last) const {
    std::string out;
    for (int i = first + 1; i <= last && i <= Count(); ++i) {
      out += "  request " + std::to_string(i - 1) + " -> " + std::to_string(i) + ": " + Seconds(At(i) - At(i - 1)) + "\n";
    }
    return out;
  }
  // Whether every gap between requests first…last is within `limit`.
  bool PacedWithin(int first, int last, Clock::duration limit) const {
    for (int i = first + 1; i <= last; ++i) {
      if (At(i) - At(i - 1) > limit) return false;
    }
    return true;
  }

 private:
  const testing::FakeHttpServer& server_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DnsNeverAnswersTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    if (IsSkipped()) return;
    if (!testing::CanUnshareNetAndMount()) {
      GTEST_SKIP() << "needs private network and mount namespaces (unshare -n -m, root) to give the program a "
                      "resolver that never answers";
    }
    ns_ = std::make_unique<testing::DnsNetns>();
    ASSERT_TRUE(ns_->Ok()) << ns_->Error();
    ASSERT_TRUE(ns_->Run([&] {
      dns_ = std::make_unique<testing::BlackholeDns>();
      probe_ = std::make_unique<testing::FakeHttpServer>();
    }));
    ASSERT_TRUE(dns_->Ok()) << dns_->Error();
    arrivals_ = std::make_unique<Arrivals>(*probe_);
  }
  void TearDown() override {
    stream_.reset();
    program_.reset();  // killed if still running
    arrivals_.reset();
    probe_.reset();
    dns_.reset();
    ns_.reset();
  }

  // Stores the settings (probe every second at the probe server, no public
  // address lookups), starts the program in the namespace and waits for its
  // server. With a stream, also waits for the first status, online.
  void Start(bool with_stream) {
    StoreProbeSettings(probe_->Url());
    program_ = std::make_unique<testing::Process>(ns_->Enter({PULSEVANE_BINARY}), Env());
    port_ = WaitForServer();
    ASSERT_NE(port_, 0) << LogText();
    if (with_stream) {
      ASSERT_TRUE(ns_->Run([&] { stream_ = std::make_unique<testing::SseClient>(port_); }));
      auto first = stream_->Next(10s);
      ASSERT_TRUE(first) << "no status within 10 s of the start";
      ASSERT_TRUE(first->starts_with(R"(data:{"State":3,)")) << *first;
    }
    ASSERT_TRUE(arrivals_->WaitFor(1, 10s)) << "no probe within 10 s of the start";
  }

  // Waits until a probe has just been answered, then fails the next `script`
  // probes as given (or, without a script, every probe from now on).
  // Returns the count of requests before the first failing one.
  int FailAfterTheNextProbe(std::vector<Mode> script = {}) {
    const int n = arrivals_->Count() + 1;
    EXPECT_TRUE(arrivals_->WaitFor(n, 10s)) << "probes stopped";
    if (script.empty()) {
      probe_->SetMode(Mode::k503);
    } else {
      probe_->Script(std::move(script));
    }
    return n;
  }

  // Stops the program with SIGTERM; its result, waiting at most `limit`.
  std::optional<testing::ProcessResult> Stop(std::chrono::milliseconds limit) {
    program_->Signal(SIGTERM);
    return program_->Wait(limit);
  }

  std::string Sql(const std::string& statements) const {
    // The program may hold the database while it runs: wait for it.
    auto r = testing::Run({"sqlite3", "-cmd", ".timeout 5000", home_.Path() + "/.pulsevane/pulsevane.db", statements});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<testing::DnsNetns> ns_;
  std::unique_ptr<testing::BlackholeDns> dns_;
  std::unique_ptr<testing::FakeHttpServer> probe_;
  std::unique_ptr<Arrivals> arrivals_;
  std::unique_ptr<testing::Process> program_;
  std::unique_ptr<testing::SseClient> stream_;
  unsigned short port_ = 0;
};

// Two probes lost, the third answered 2 s after the loss was confirmed: the
// diagnosis (its lookups hanging) is still running when the probes come
// back, so it is abandoned, and no outage is recorded or published.
TEST_F(DnsNeverAnswersTest, LossOfTwoProbesIsNoOutage) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const int n = FailAfterTheNextProbe({Mode::k503, Mode::k503});
  // n+1 and n+2 fail (the second confirms the loss), n+3 and n+4 end it.
  ASSERT_TRUE(arrivals_->WaitFor(n + 4, 40s)) << "probes stopped after request " << arrivals_->Count() << "\n"
                                              << arrivals_->Gaps(n, n + 4);
  EXPECT_LE(arrivals_->At(n + 3) - arrivals_->At(n + 2), kProbeGapLimit)
      << "the first probe after the confirmed loss came late:\n"
      << arrivals_->Gaps(n, n + 4);
  // The next status is online again, never offline.
  auto next = stream_->Next(15s);
  ASSERT_TRUE(next) << "no status within 15 s of the loss's end";
  EXPECT_TRUE(next->starts_with(R"(data:{"State":3,)")) << *next << "\n" << arrivals_->Gaps(n, arrivals_->Count());
  EXPECT_GT(dns_->Questions(), 0) << "the diagnosis never asked the resolver";

  auto r = Stop(10s);
  ASSERT_TRUE(r) << "did not stop within 10 s";
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(stream_->Closed(5s));
  EXPECT_EQ(stream_->Body().find(R"("State":4)"), std::string::npos) << stream_->Body();
  EXPECT_EQ(Sql("SELECT count(*) FROM outages; SELECT end_reason FROM monitor_sessions;"), "0\napp_shutdown\n");
}

// A real loss: the probes keep their 2 s pace while the diagnosis waits on
// its lookups; the outage is recorded with that diagnosis and published,
// and ends "recovered" when the server answers again.
TEST_F(DnsNeverAnswersTest, OutageIsRecordedWhileProbesKeepTheirPace) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const int n = FailAfterTheNextProbe();
  auto offline = stream_->Next(40s);
  ASSERT_TRUE(offline) << "no status within 40 s of the loss\n" << arrivals_->Gaps(n, arrivals_->Count());
  EXPECT_EQ(*offline, R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  const auto published = Clock::now();
  const int before = arrivals_->Count();
  ASSERT_TRUE(arrivals_->WaitFor(before + 2, 15s)) << "probes stopped after the outage was published\n"
                                                   << arrivals_->Gaps(n, arrivals_->Count());
  // From the first failure to the publication the diagnosis ran, its
  // lookups unanswered: no gap between probes, nor from the last of them to
  // the publication, may exceed the limit.
  ASSERT_GE(before - n, 2) << "the outage was published before the loss was confirmed";
  EXPECT_TRUE(arrivals_->PacedWithin(n + 1, before, kProbeGapLimit) &&
              published - arrivals_->At(before) <= kProbeGapLimit)
      << "probes slowed down while the diagnosis ran:\n"
      << arrivals_->Gaps(n + 1, before) << "  request " << before << " -> outage published: "
      << Seconds(published - arrivals_->At(before));
  EXPECT_GT(dns_->Questions(), 0) << "the diagnosis never asked the resolver";

  probe_->SetMode(Mode::k204);
  auto online = stream_->Next(20s);
  ASSERT_TRUE(online) << "no status within 20 s of the server answering again";
  EXPECT_TRUE(online->starts_with(R"(data:{"State":3,)")) << *online;

  auto r = Stop(10s);
  ASSERT_TRUE(r) << "did not stop within 10 s";
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(Sql("SELECT end_reason, diagnostics > 0 FROM outages; SELECT end_reason FROM monitor_sessions;"),
            "recovered|1\napp_shutdown\n");
}

// SIGTERM while the diagnosis waits on lookups that will never be answered:
// the program does not wait for them; it ends the session and leaves no
// outage open.
TEST_F(DnsNeverAnswersTest, StopsPromptlyDuringTheDiagnosis) {
  ASSERT_NO_FATAL_FAILURE(Start(false));  // no stream: an open one holds the stop for its own limit
  const int n = FailAfterTheNextProbe();
  ASSERT_TRUE(arrivals_->WaitFor(n + 2, 15s)) << "the loss was not confirmed within 15 s";
  std::this_thread::sleep_for(1s);  // the diagnosis is under way, its lookups unanswered
  ASSERT_EQ(Sql("SELECT count(*) FROM outages;"), "0\n") << "the diagnosis ended within 1 s; this is not a stop during it";
  ASSERT_GT(dns_->Questions(), 0) << "the diagnosis has not asked the resolver";

  const auto t0 = Clock::now();
  auto r = Stop(3s);
  if (!r) {
    // Wait out the stop to tell how long it takes.
    r = program_->Wait(30s);
    ADD_FAILURE() << "still running 3 s after SIGTERM; "
                  << (r ? "it ended after " + Seconds(Clock::now() - t0) : std::string("not even after 33 s"));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(Sql("SELECT end_reason FROM monitor_sessions;"
                "SELECT count(*) FROM outages WHERE ended_at IS NULL OR end_reason IS NULL;"),
            "app_shutdown\n0\n");
}

// A probe URL the monitor could not use is refused when it is saved: the
// probes go on with the stored settings, and nothing is reported as
// skipped. A usable one is taken at once.
TEST_F(DnsNeverAnswersTest, UnusableProbeURLIsRefusedAndProbingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  auto post = [&](const std::string& url) {
    int status = 0;
    EXPECT_TRUE(ns_->Run([&] {
      status = testing::Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}},
                              R"({"MonitorInterval":1,"ProbeURLs":[")" + url +
                                  R"("],"ResolveExternalInfo":false,"Language":"en"})")
                   .status;
    }));
    return status;
  };
  EXPECT_EQ(post("http://%zz"), 400);
  const int before = arrivals_->Count();
  EXPECT_TRUE(arrivals_->WaitFor(before + 2, 5s)) << "the probes stopped after a refused save";
  EXPECT_EQ(post(probe_->Url("/second")), 200);
  EXPECT_TRUE(testing::Eventually([&] {
    const auto heads = probe_->Heads();
    return !heads.empty() && heads.back().starts_with("GET /second HTTP/1.1");
  }, 5s)) << "no probe of the saved URL within 5 s";

  std::istringstream log(LogText());
  int reported = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(R"("msg":"Failed to parse ping URL.")") != std::string::npos) ++reported;
  }
  EXPECT_EQ(reported, 0) << "the refused URL reached the monitor";
}

// ---------------------------------------------------------------------------
// The database's life across starts.

// Killed (SIGKILL) during an outage: the next start ends the outage
// "unknown" one second after it began, and the session "unknown" too, and
// says how many it ended.
TEST_F(BinaryTest, KilledDuringAnOutageTheNextStartEndsIt) {
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  {
    testing::Process p(InPrivateNet({PULSEVANE_BINARY}), Env());
    // No internet in its namespace: an outage begins after the confirmation.
    ASSERT_TRUE(testing::Eventually(
        [&] {
          return Sql(db, "SELECT count(*) FROM outages WHERE ended_at IS NULL; "
                         "SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL; "
                         "SELECT count(*) FROM app_metadata WHERE key LIKE 'network_period:%' AND "
                         "json_extract(value, '$.EndedAt') IS NULL;") == "1\n1\n1\n";
        },
        30s))
        << LogText();
    p.Signal(SIGKILL);
    auto r = p.Wait(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->term_signal, SIGKILL);
  }
  auto second = RunUntilLogged(home_.Path(), R"("msg":"Resolved unknown record end times.","outages":1,"sessions":1)");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(Sql(db, "SELECT end_reason, duration_seconds, ended_at - started_at FROM outages; "
                    "SELECT end_reason, ended_at > started_at FROM monitor_sessions ORDER BY id LIMIT 1;"),
            "unknown|1|1\nunknown|1\n");
  // The network period the killed run left open ends as its session did.
  EXPECT_EQ(Sql(db, "SELECT json_extract(value, '$.EndedAt') >= json_extract(value, '$.StartedAt') FROM "
                    "app_metadata WHERE key LIKE 'network_period:%' ORDER BY rowid LIMIT 1;"),
            "1\n");
}

// A second start on a database in use writes nothing to it: it opens the
// running instance's dashboard and ends (0), or, when that instance names no
// address (as while it starts), says that PulseVane runs and ends with 1. The
// first runs on, its open outage and session untouched (a second start's
// repair would close them as "unknown").
TEST_F(BinaryTest, SecondInstanceLeavesTheFirstOneAlone) {
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  testing::Process first(InPrivateNet({PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  // Without internet in its namespace the first one soon records an outage.
  const std::string open_records =
      "SELECT count(*) FROM outages WHERE ended_at IS NULL; SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL;";
  ASSERT_TRUE(testing::Eventually([&] { return Sql(db, open_records) == "1\n1\n"; }, 30s)) << LogText();
  const std::string everything =
      "SELECT * FROM outages; SELECT * FROM monitor_sessions; SELECT * FROM app_metadata; SELECT * FROM config;";
  const std::string rows = Sql(db, everything);
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(ReadFile(home_.Path() + "/.pulsevane/pulsevane.address"), dashboard + "\n");

  std::size_t log_at = LogText().size();
  auto second = testing::Run(InPrivateNet({PULSEVANE_BINARY}), EnvWithFakeOpener(), 10s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The opener runs on after the second start has ended.
  EXPECT_TRUE(testing::Eventually([&] { return !Opened().empty(); }, 10s));
  EXPECT_EQ(Opened(), "1|" + dashboard + "\n");
  std::string said = LogText().substr(log_at);
  EXPECT_NE(said.find(R"("level":"INFO","msg":"PulseVane is already running.","database":")" + db +
                      R"(","dashboard":")" + dashboard + "\""),
            std::string::npos)
      << said;

  // No address: the first one is still starting, or a hand removed it.
  std::filesystem::remove(home_.Path() + "/.pulsevane/pulsevane.address");
  log_at = LogText().size();
  auto unknown_address = testing::Run(InPrivateNet({PULSEVANE_BINARY}), EnvWithFakeOpener(), 20s);
  EXPECT_EQ(unknown_address.exit_code, 1) << unknown_address.err;
  EXPECT_EQ(unknown_address.err, "PulseVane is already running.\n");
  EXPECT_EQ(Opened(), "1|" + dashboard + "\n");  // nothing more opened
  said += LogText().substr(log_at);
  EXPECT_NE(said.find(R"("level":"ERROR","msg":"PulseVane is already running.","database":")" + db + "\"}"),
            std::string::npos)
      << said;

  EXPECT_EQ(Logged(said, "Resolved unknown record end times."), 0) << said;
  EXPECT_EQ(Logged(said, "Server started."), 0) << said;
  EXPECT_EQ(Sql(db, everything), rows);

  EXPECT_FALSE(first.Wait(0ms)) << "the first one ended";
  first.Signal(SIGTERM);
  auto r = first.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(Sql(db, "SELECT end_reason FROM outages; SELECT end_reason FROM monitor_sessions;"),
            "app_shutdown\napp_shutdown\n");

  // The lock goes with the process that held it.
  testing::Process third(InPrivateNet({PULSEVANE_BINARY}), Env());
  EXPECT_TRUE(testing::Eventually([&] { return Logged(LogText(), "Server started.") == 2; }, 10s)) << LogText();
  third.Signal(SIGTERM);
  auto r3 = third.Wait(10s);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->exit_code, 0) << r3->err;
}

// The very first start killed at moments spread over its first ~70 ms, from
// its first log record on, while it creates the database: the next start
// makes or completes the schema and records.
TEST_F(BinaryTest, FirstStartKilledEarlyLeavesAUsableDatabase) {
  for (int run = 0; run < 24; ++run) {
    // Every millisecond early on (an optimised build creates the database
    // within a few), then every 6 ms (a sanitizer build takes tens).
    const auto delay = std::chrono::milliseconds(run % 2 == 0 ? run / 2 : run * 3);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed " + std::to_string(delay.count()) +
                 " ms after it logged its start");
    TempDir home;
    const std::map<std::string, std::string> env{{"HOME", home.Path()}};
    const std::string db = home.Path() + "/.pulsevane/pulsevane.db";
    const std::string log = home.Path() + "/.pulsevane/logs/pulsevane.log";
    {
      testing::Process p(InPrivateNet({PULSEVANE_BINARY}), env);
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (ReadFile(log).find(R"("msg":"Starting...")") == std::string::npos &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(delay);
      p.Signal(SIGKILL);
      auto r = p.Wait(5s);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->term_signal, SIGKILL) << "ended before it was killed: " << r->err;
    }
    const int started_before = Logged(ReadFile(log), "Server started.");
    testing::Process p(InPrivateNet({PULSEVANE_BINARY}), env);
    ASSERT_TRUE(testing::Eventually([&] { return Logged(ReadFile(log), "Server started.") > started_before; }, 10s))
        << ReadFile(log);
    EXPECT_TRUE(testing::Eventually(
        [&] { return Sql(db, "SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL;") == "1\n"; }, 10s))
        << ReadFile(log);
    p.Signal(SIGTERM);
    auto r = p.Wait(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(Sql(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY "
                      "name); SELECT key || '=' || value FROM app_metadata WHERE key NOT LIKE 'network_period:%'; "
                      "SELECT count(*) FROM config;"
                      "SELECT end_reason FROM monitor_sessions ORDER BY id DESC LIMIT 1;"),
              "app_metadata,config,monitor_sessions,outages\nschema_version=2\n1\napp_shutdown\n");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace pulsevane
