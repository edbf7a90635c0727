#pragma once
// Why the connection is down: five checks run at once (the system's DNS
// resolver, a public DNS server asked directly, raw TCP to public servers,
// a captive-portal probe, the default gateway), classified by a fixed table
// into a DiagStatus with a confidence.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "comm/context.h"
#include "comm/queue.h"
#include "netmon/ip.h"
#include "utils/error.h"
#include "utils/ring_list.h"

namespace pulsevane::connmon {

// The User-Agent of the probes and of the captive-portal check,
// "PulseVane/2.3 (probe)": fixed, it does not follow the version.
inline constexpr std::string_view kProbeUserAgent = "PulseVane/2.3 (probe)";

enum Confidence : int { kConfUnknown = 0, kConfHigh = 1, kConfMedium = 2, kConfLow = 3 };

struct DiagResult {
  records::DiagStatus status = records::kDiagStatusUnknown;
  Confidence conf = kConfUnknown;
  bool operator==(const DiagResult&) const = default;
};
std::string ToString(const DiagResult& r);  // for the log: "{Status:CaptivePortal Conf:1}"

enum DiagCheckStatus : int {
  kDiagCheckUnknown = 0,
  kDiagCheckOk = 1,
  kDiagCheckFailed = 2,
  kDiagCheckCaptivePortal = 3,
  kDiagCheckSkipped = 4,
  kDiagCheckCancelled = 5,
  kDiagCheckUnavailable = 6,
};
std::string_view String(DiagCheckStatus s);

struct DiagCheckResult {
  DiagCheckStatus status = kDiagCheckUnknown;
  std::optional<utils::Error> err;
};

inline constexpr int kDiagSystemDnsCheck = 0;
inline constexpr int kDiagCustomDnsCheck = 1;
inline constexpr int kDiagTcpConnectivityCheck = 2;
inline constexpr int kDiagCaptivePortalCheck = 3;
inline constexpr int kDiagGatewayReachabilityCheck = 4;
inline constexpr int kDiagMaxChecks = 5;

// Runs one diagnosis and hands its result over unless ctx ends first. The
// connection monitor holds one of these for its whole run.
class Diagnoser {
 public:
  virtual ~Diagnoser() = default;
  virtual boost::asio::awaitable<void> RunDiagnostics(comm::Context ctx,
                                                      std::shared_ptr<comm::Handoff<DiagResult>> out) = 0;
};

class Diagnostics;
using DiagOption = std::function<void(Diagnostics&)>;

class Diagnostics final : public Diagnoser {
 public:
  // The checks' targets and limits; every one has an option so that tests
  // point them at loopback fakes.
  struct Settings {
    std::vector<std::string> hosts;               // names to resolve, in turn
    std::vector<std::string> dns_servers;         // "address:port", in turn
    std::chrono::nanoseconds dns_request_timeout = std::chrono::seconds(5);
    std::vector<std::string> tcp_servers;  // "address:port", all at once
    std::chrono::nanoseconds tcp_request_timeout = std::chrono::seconds(2);
    std::vector<std::string> captive_portal_addrs;  // URLs, in turn
    std::chrono::nanoseconds captive_portal_request_timeout = std::chrono::seconds(2);
    std::chrono::nanoseconds gateway_ping_timeout = std::chrono::milliseconds(500);
    int gateway_ping_attempts = 3;
    // Where the gateway check finds the default gateway.
    std::function<utils::Result<netmon::IP>()> default_gateway;
  };

  static Settings Defaults();

  explicit Diagnostics(Settings s);

  boost::asio::awaitable<void> RunDiagnostics(comm::Context ctx,
                                              std::shared_ptr<comm::Handoff<DiagResult>> out) override;

  // The five checks; each runs on the calling coroutine's executor, which
  // must run one handler at a time (a strand), and waits there on its
  // sockets and timers without holding a thread (the system resolver and
  // the route read excepted: they run on the offload worker).
  boost::asio::awaitable<DiagCheckResult> SystemDnsCheck(comm::Context ctx);
  boost::asio::awaitable<DiagCheckResult> PublicDnsCheck(comm::Context ctx);
  boost::asio::awaitable<DiagCheckResult> TcpConnectivityCheck(comm::Context ctx);
  boost::asio::awaitable<DiagCheckResult> CaptivePortalCheck(comm::Context ctx);
  boost::asio::awaitable<DiagCheckResult> GatewayReachabilityCheck(comm::Context ctx);

  // Runs the five checks at once and returns their results in their places.
  boost::asio::awaitable<std::array<DiagCheckResult, kDiagMaxChecks>> RunChecks(comm::Context ctx);

  Settings& GetSettings() { return s_; }

 private:
  std::string CurrentHost();
  std::string CurrentDnsServer();
  std::string CurrentPortal();
  void Advance();

  Settings s_;
  std::mutex mu_;  // the rings: a cancelled run may still be finishing when the next starts
  utils::RingList hosts_, dns_servers_, portals_;
};

std::shared_ptr<Diagnostics> NewDiag(std::initializer_list<DiagOption> options = {});

// The fixed table from the five check results to a diagnosis.
DiagResult ClassifyResults(const std::array<DiagCheckResult, kDiagMaxChecks>& results);

}  // namespace pulsevane::connmon
