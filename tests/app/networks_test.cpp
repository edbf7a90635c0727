// A scripted day of network changes, with the whole program in a network
// namespace of the test's own: two links with a gateway each (their
// hardware addresses in the neighbour table), the probe's server and a
// stand-in for the public-address service on loopback (the program's host
// table, in a mount namespace of its own, points the service's name there;
// its authority is the only one the program trusts). Three outages, each
// ended after one change: the provider gives a new public address, the
// router at the gateway's address is replaced, the computer moves to the
// other link. Each is stored with the cause its recovery names, and the
// monitored time is told per network.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/binary_fixture.h"
#include "support/https_fake.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using Mode = testing::FakeHttpServer::Mode;

class NetworksTest : public BinaryTest {
 protected:
  // The answer of the public-address stand-in from now on.
  void SetPublicAddress(const std::string& ip) {
    std::lock_guard lock(mu_);
    public_ip_ = ip;
  }
  std::string PublicAddressAnswer() {
    std::lock_guard lock(mu_);
    return R"({"PublicIP":")" + public_ip_ + R"(","ISP":"Example Net"})";
  }

  std::mutex mu_;
  std::string public_ip_ = "203.0.113.5";
};

// Runs `argv` in the namespace and expects it to succeed.
void Inside(const ProbeNetns& net, std::vector<std::string> argv) {
  const auto r = testing::Run(net.Inside(argv));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(NetworksTest, ADayOfNetworkChangesNamesEachCauseAndSplitsTheTime) {
  ProbeNetns net(
      "ip link add name v0 type veth peer name v0p && ip link set v0p up && "
      "ip addr add 10.0.0.2/24 dev v0 && ip link set v0 up && "
      "ip neigh replace 10.0.0.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent && "
      "ip link add name br0 type bridge && ip link add name v1 type veth peer name v1p && "
      "ip link set v1 master br0 && ip link set v1 up && ip link set v1p up && "
      "ip addr add 10.0.1.2/24 dev br0 && ip link set br0 up && "
      "ip neigh replace 10.0.1.1 lladdr 02:00:00:00:01:01 dev br0 nud permanent && "
      "ip route add default via 10.0.0.1 dev v0");
  ASSERT_TRUE(net.Ready({"ip", "route", "show", "default"}, "v0")) << "the namespace's links could not be set up";
  auto* probe_server = &net.Server();

  std::unique_ptr<testing::HttpsFake> service;
  InNetnsOf(net.Pid(), [&] {
    service = std::make_unique<testing::HttpsFake>(
        "api.pulsevane.example", 443, [this](const std::string& target, const auto&) {
          if (target != "/") return testing::HttpsFake::Answer{.status = 404};
          return testing::HttpsFake::Answer{.status = 200, .body = PublicAddressAnswer()};
        });
  });
  const std::string hosts = home_.Path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 api.pulsevane.example\n";

  config::Config c = config::DefaultAppConfig();
  c.probe_urls = std::vector<std::string>{probe_server->Url()};
  c.monitor_interval = 1;
  c.resolve_external_info = true;
  c.notifications = false;
  StoreSettings(c);

  auto env = Env();
  env["SSL_CERT_FILE"] = service->CaFile();
  testing::Process p(net.Inside({"unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                                 "mount --bind \"$1\" /etc/hosts && exec \"$0\"", PULSEVANE_BINARY, hosts}),
                     env);
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(net.Pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });
  const auto get = [&](const std::string& target) {
    testing::HttpResponse r;
    InNetnsOf(net.Pid(), [&] { r = testing::Fetch(port, "GET", target); });
    return r;
  };
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  const auto last_cause = [&] {
    return Sql(db,
               "SELECT ifnull(json_extract(network_state, '$.Cause'), '') || '|' || end_reason FROM outages "
               "ORDER BY id DESC LIMIT 1;");
  };

  auto first = stream->Next(15s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->starts_with(R"(data:{"State":3,"PublicIP":"203.0.113.5","ISP":"Example Net",)")) << *first;

  // One outage: `change` while it lasts, then the probes succeed again.
  const auto outage = [&](const std::function<void()>& change) {
    probe_server->SetMode(Mode::k503);
    auto offline = stream->Next(30s);
    ASSERT_TRUE(offline);
    ASSERT_TRUE(offline->starts_with(R"(data:{"State":4,)")) << *offline;
    change();
    probe_server->SetMode(Mode::k204);
    // A change of network publishes its details first; the recovery's
    // status comes once the outage has ended.
    for (int i = 0; i < 3; ++i) {
      auto online = stream->Next(30s);
      ASSERT_TRUE(online);
      ASSERT_TRUE(online->starts_with(R"(data:{"State":3,)")) << *online;
      if (testing::Eventually([&] { return last_cause().ends_with("|recovered\n"); }, 2s)) return;
    }
    FAIL() << "the outage did not end";
  };

  outage([&] { SetPublicAddress("198.51.100.7"); });
  EXPECT_EQ(last_cause(), "ProviderReconnected|recovered\n");

  outage([&] { Inside(net, {"ip", "neigh", "replace", "10.0.0.1", "lladdr", "02:00:00:00:00:02", "dev", "v0", "nud",
                            "permanent"}); });
  EXPECT_EQ(last_cause(), "RouterReset|recovered\n");

  outage([&] { Inside(net, {"ip", "route", "replace", "default", "via", "10.0.1.1", "dev", "br0"}); });
  EXPECT_EQ(last_cause(), "SwitchedNetworks|recovered\n");

  // What the API tells of it: the causes in the day's list, the time per
  // network, the watched share.
  const auto outages = get("/outages");
  ASSERT_EQ(outages.status, 200);
  for (const char* text : {R"j("CauseText":"Provider reconnected (new public address)")j",
                           R"("CauseText":"Router replaced or reset")", R"("CauseText":"Switched networks")"}) {
    EXPECT_NE(outages.body.find(text), std::string::npos) << text << "\n" << outages.body;
  }
  const auto after_switch = Sql(db, "SELECT json_extract(network_state, '$.After.DefaultIface.Name') FROM outages "
                                    "ORDER BY id DESC LIMIT 1;");
  EXPECT_EQ(after_switch, "br0\n");
  const auto networks = get("/networks");
  ASSERT_EQ(networks.status, 200);
  EXPECT_NE(networks.body.find(R"({"Kind":"bridge","SSID":"","VPN":false,"ISP":"Example Net","MonitoredSec":)"),
            std::string::npos)
      << networks.body;
  EXPECT_NE(networks.body.find(R"("Outages":3,)"), std::string::npos) << networks.body;  // all began on v0
  const auto stats = get("/stats?firstweekday=mon");
  EXPECT_NE(stats.body.find(R"("PeriodSec":)"), std::string::npos) << stats.body;

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  // Each network period ends where the next begins; the last with the session.
  const std::string periods =
      Sql(db,
          "SELECT json_extract(json_extract(value, '$.NetworkState'), '$.DefaultIface.Name') || '|' || "
          "(json_extract(value, '$.EndedAt') IS NOT NULL) FROM app_metadata WHERE key LIKE 'network_period:%' "
          "ORDER BY rowid;");
  EXPECT_TRUE(periods.starts_with("v0|1\n")) << periods;
  EXPECT_TRUE(periods.ends_with("br0|1\n")) << periods;
  EXPECT_EQ(Sql(db, "SELECT max(json_extract(value, '$.EndedAt')) = (SELECT ended_at FROM monitor_sessions) "
                    "FROM app_metadata WHERE key LIKE 'network_period:%';"),
            "1\n");
  // The day as it was recorded, for whoever reads the test's output.
  std::cout << "outages (cause|end):\n"
            << Sql(db, "SELECT started_at, ended_at - started_at, json_extract(network_state, '$.Cause') FROM "
                       "outages ORDER BY id;")
            << "networks:\n" << networks.body << "periods:\n" << periods;
  InNetnsOf(net.Pid(), [&] { service.reset(); });
}

}  // namespace
}  // namespace pulsevane
