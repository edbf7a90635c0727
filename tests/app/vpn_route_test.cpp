// The whole program where a VPN carries the default route: a tun link with a
// route straight onto it and no router, as OpenVPN, PPP and WireGuard set
// it up.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "app/binary_fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;

// The online status names the VPN as the connection, and an outage stores
// the tun link as the default interface, no gateway, and the VPN flag.
TEST_F(BinaryTest, DefaultRouteOntoATunLinkIsRecordedAsAVPN) {
  ProbeNetns net(
      "ip tuntap add dev tun0 mode tun && ip link set tun0 up && "
      "ip addr add 10.200.0.2/32 dev tun0 && ip route add default dev tun0");
  ASSERT_TRUE(net.Ready({"ip", "route", "show", "default"}, "tun0")) << "the namespace's tun link could not be set up";
  auto* probe_server = &net.Server();
  StoreProbeSettings(probe_server->Url());
  testing::Process p(net.Inside({PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(net.Pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });

  auto first = stream->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"(data:{"State":3,"PublicIP":"","ISP":"","Connection":"VPN"})");
  probe_server->SetMode(testing::FakeHttpServer::Mode::k503);
  auto offline = stream->Next(20s);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->starts_with(R"(data:{"State":4,)")) << *offline;
  probe_server->SetMode(testing::FakeHttpServer::Mode::k204);
  auto online = stream->Next(20s);
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, R"(data:{"State":3,"PublicIP":"","ISP":"","Connection":"VPN"})");

  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  const std::string state =
      Sql(home_.Path() + "/.pulsevane/pulsevane.db", "SELECT end_reason, network_state FROM outages;");
  EXPECT_TRUE(state.starts_with("recovered|")) << state;
  for (const char* want :
       {R"("Name": "tun0")", R"("DefaultGateway": "")", R"("VPNActive": true)", R"("IfaceType": "vpn")"}) {
    EXPECT_NE(state.find(want), std::string::npos) << want << " in " << state;
  }
}

}  // namespace
}  // namespace pulsevane
