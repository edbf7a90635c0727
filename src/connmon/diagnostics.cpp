#include "connmon/diagnostics.h"

#include <ares.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "comm/cancellation.h"
#include "comm/offload.h"
#include "connmon/icmp.h"
#include "netmon/network_monitor.h"
#include "utils/logger.h"
#include "webclient/http_get.h"
#include "webclient/lookup.h"
#include "connmon/shared.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::Error;
using utils::Fail;
using webclient::HttpGet;
using webclient::HttpGetOptions;
using webclient::kErrBadUrl;
using webclient::kErrBodyRead;
using webclient::LookupTcp;

namespace {

DiagCheckResult Result(DiagCheckStatus status, std::optional<Error> err = std::nullopt) {
  return DiagCheckResult{status, std::move(err)};
}

// ---------------------------------------------------------------------------
// TCP.

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port".
utils::Result<HostPort> SplitHostPort(std::string_view text) {
  const auto bad = [&](std::string_view why) { return Fail("address " + std::string(text) + ": " + std::string(why)); };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Why a dial under ctx failed, in the words of a dialer.
std::string DialFailure(const comm::Context& ctx, const boost::system::error_code& ec) {
  if (auto err = ctx.Err()) return err->Is(comm::kErrDeadlineExceeded) ? "i/o timeout" : "operation was canceled";
  return "connect: " + ec.message();
}

// Opens a TCP connection to "host:port" and closes it at once. ctx bounds
// the attempt, the lookup of a name included (cancellation and time limit
// alike). Runs on the caller's executor, which must run one handler at a
// time.
asio::awaitable<utils::Status> Dial(comm::Context ctx, std::string address) {
  const std::string what = "dial tcp " + address + ": ";
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(Error(what + hp.error().message()));
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await LookupTcp(ctx, hp->host, hp->port);
  if (!endpoints) co_return Fail(Error(what + endpoints.error().message()));
  if (ctx.Done()) co_return Fail(Error(what + DialFailure(ctx, asio::error::operation_aborted)));
  comm::ContextCancellation cancel(ctx, ex);
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, *endpoints, cancel(kTuple));
  boost::system::error_code ignored;
  socket.close(ignored);
  if (cec || ctx.Done()) co_return Fail(Error(what + DialFailure(ctx, cec)));
  co_return utils::Status{};
}

// ---------------------------------------------------------------------------
// DNS.

void InitAres() {
  static const int kStatus = ares_library_init(ARES_LIB_INIT_ALL);
  (void)kStatus;
}

struct AresQuery {
  std::string server;
  std::string host;
  std::chrono::milliseconds try_timeout;
  int tries = 1;
};

// The sockets of one c-ares channel, waited on with the lookup's executor
// (which runs one handler at a time: the handlers below and the lookup never
// meet). c-ares reports through its socket-state callback each socket it
// opens, the directions it wants, and the socket's end just before it
// closes it. Each socket gets a descriptor that only borrows it (released,
// never closed: c-ares owns it). A finished wait notes the socket as ready
// and rings the doorbell timer the lookup waits on.
class AresSockets : public std::enable_shared_from_this<AresSockets> {
 public:
  explicit AresSockets(asio::any_io_executor ex) : ex_(std::move(ex)), doorbell_(ex_) {}
  ~AresSockets() {
    for (auto& [fd, watch] : watches_) Forget(watch);
  }
  AresSockets(const AresSockets&) = delete;
  AresSockets& operator=(const AresSockets&) = delete;

  // The socket-state callback; `data` is the AresSockets. Runs inside the
  // c-ares calls the lookup makes.
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresSockets*>(data)->Update(fd, readable != 0, writable != 0);
  }

  // Starts a wait for each direction c-ares wants and no wait covers yet.
  void Arm() {
    for (auto& [fd, watch] : watches_) {
      if (!watch.descriptor) continue;
      if (watch.want_read && !watch.reading) StartWait(fd, watch, false);
      if (watch.want_write && !watch.writing) StartWait(fd, watch, true);
    }
  }

  // The sockets found ready since the last call, and in which direction
  // (true: writable).
  std::vector<std::pair<ares_socket_t, bool>> TakeReady() { return std::exchange(ready_, {}); }
  bool AnyReady() const { return !ready_.empty(); }
  // Why a socket could not be watched, if one could not.
  const std::optional<boost::system::error_code>& Failure() const { return failure_; }
  asio::steady_timer& Doorbell() { return doorbell_; }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::uint64_t serial = 0;  // tells a wait of a reused descriptor number from the new socket's
    bool want_read = false;
    bool want_write = false;
    bool reading = false;  // a wait for readable is under way
    bool writing = false;
  };

  static void Forget(Watch& watch) {
    if (watch.descriptor) watch.descriptor->release();  // ends its waits; c-ares closes the socket
  }

  void Update(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      if (auto it = watches_.find(fd); it != watches_.end()) {
        Forget(it->second);
        watches_.erase(it);
      }
      return;
    }
    Watch& watch = watches_[fd];
    watch.want_read = readable;
    watch.want_write = writable;
    if (watch.descriptor) return;
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(ex_);
    boost::system::error_code ec;
    descriptor->assign(fd, ec);
    if (ec) {
      failure_ = ec;
      return;
    }
    watch.descriptor = std::move(descriptor);
    watch.serial = ++serials_;
  }

  void StartWait(ares_socket_t fd, Watch& watch, bool write) {
    (write ? watch.writing : watch.reading) = true;
    const auto kind = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    // The handler keeps this object alive: a wait ended by release() still
    // completes after the lookup has gone.
    watch.descriptor->async_wait(kind, [self = shared_from_this(), fd, serial = watch.serial,
                                        write](const boost::system::error_code& ec) {
      auto it = self->watches_.find(fd);
      if (it == self->watches_.end() || it->second.serial != serial) return;
      (write ? it->second.writing : it->second.reading) = false;
      if (ec) return;
      self->ready_.emplace_back(fd, write);
      self->doorbell_.cancel();
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer doorbell_;
  std::map<ares_socket_t, Watch> watches_;
  std::uint64_t serials_ = 0;
  std::vector<std::pair<ares_socket_t, bool>> ready_;
  std::optional<boost::system::error_code> failure_;
};

// One lookup of A and AAAA records with c-ares, asking only query.server.
// Runs on the caller's executor, which must run one handler at a time, and
// ends with an answer or when ctx ends (the lookup is then cancelled).
asio::awaitable<utils::Status> AresLookup(comm::Context ctx, AresQuery query) {
  InitAres();
  const std::string what = "lookup " + query.host + " on " + query.server + ": ";
  auto ex = co_await asio::this_coro::executor;
  // Declared before the channel, which reports to it until it is destroyed.
  auto sockets = std::make_shared<AresSockets>(ex);
  // Also before the channel: destroying a channel ends a lookup still under
  // way with a last call of its callback.
  struct Outcome {
    bool finished = false;
    int status = ARES_SUCCESS;
    bool found = false;
  } outcome;

  ares_options opts{};
  int mask = 0;
  // Names are asked as they are: no search domains, no hosts file.
  opts.flags = ARES_FLAG_NOSEARCH;
  mask |= ARES_OPT_FLAGS;
  opts.timeout = static_cast<int>(std::max<std::int64_t>(1, query.try_timeout.count()));
  mask |= ARES_OPT_TIMEOUTMS;
  opts.tries = query.tries;
  mask |= ARES_OPT_TRIES;
  char lookups[] = "b";
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  opts.domains = nullptr;
  opts.ndomains = 0;
  mask |= ARES_OPT_DOMAINS;
  opts.sock_state_cb = &AresSockets::OnSocketState;
  opts.sock_state_cb_data = sockets.get();
  mask |= ARES_OPT_SOCK_STATE_CB;

  ares_channel channel = nullptr;
  if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS) {
    co_return Fail(what + "init: " + ares_strerror(rc));
  }
  struct ChannelGuard {
    ares_channel ch;
    ~ChannelGuard() { ares_destroy(ch); }
  } channel_guard{channel};
  if (int rc = ares_set_servers_ports_csv(channel, query.server.c_str()); rc != ARES_SUCCESS) {
    co_return Fail(what + "server: " + ares_strerror(rc));
  }

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(
      channel, query.host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* o = static_cast<Outcome*>(arg);
        o->finished = true;
        o->status = status;
        o->found = status == ARES_SUCCESS && res != nullptr && res->nodes != nullptr;
        if (res != nullptr) ares_freeaddrinfo(res);
      },
      &outcome);

  comm::ContextCancellation cancel(ctx, ex);
  std::optional<boost::system::error_code> failure;
  while (!outcome.finished) {
    if (ctx.Done() || sockets->Failure()) {
      failure = sockets->Failure();
      ares_cancel(channel);
      break;
    }
    sockets->Arm();
    if (!sockets->AnyReady()) {
      // Until a socket is ready, c-ares' next time-out (a retry, or the
      // end of the lookup) or ctx's end.
      timeval max_wait{1, 0};
      timeval tv{};
      const timeval* next = ares_timeout(channel, &max_wait, &tv);
      sockets->Doorbell().expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
      co_await sockets->Doorbell().async_wait(cancel(kTuple));
    }
    const auto ready = sockets->TakeReady();
    // Time-outs and retries are handled by a call without a descriptor.
    if (ready.empty()) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    for (const auto& [fd, write] : ready) {
      ares_process_fd(channel, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
    }
  }

  if (outcome.found) co_return utils::Status{};
  if (failure) co_return Fail(what + failure->message());
  if (!outcome.finished || outcome.status == ARES_ECANCELLED) {
    co_return Fail(what +
                   (ctx.Err() && ctx.Err()->Is(comm::kErrDeadlineExceeded) ? "i/o timeout" : "operation was canceled"));
  }
  if (outcome.status == ARES_SUCCESS || outcome.status == ARES_ENOTFOUND || outcome.status == ARES_ENODATA) {
    co_return Fail(what + "no such host");
  }
  co_return Fail(what + ares_strerror(outcome.status));
}

std::string GatewayAddress(const netmon::IP& gw, int port) {
  if (gw.Is4()) {
    const auto b = gw.To4();
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]) +
           ":" + std::to_string(port);
  }
  return "[" + gw.String() + "]:" + std::to_string(port);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view String(DiagCheckStatus s) {
  switch (s) {
    case kDiagCheckUnknown:
      return "Unknown";
    case kDiagCheckOk:
      return "OK";
    case kDiagCheckFailed:
      return "Failed";
    case kDiagCheckCaptivePortal:
      return "CaptivePortal";
    case kDiagCheckSkipped:
      return "Skipped";
    case kDiagCheckCancelled:
      return "Cancelled";
    case kDiagCheckUnavailable:
      return "Unavailable";
  }
  return "Unhandled diagnostics status";
}

std::string ToString(const DiagResult& r) {
  return "{Status:" + std::string(records::String(r.status)) + " Conf:" + std::to_string(static_cast<int>(r.conf)) +
         "}";
}

Diagnostics::Settings Diagnostics::Defaults() {
  Settings s;
  s.hosts = {"dns.google", "one.one.one.one", "example.com"};
  s.dns_servers = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
  s.tcp_servers = {"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};
  s.captive_portal_addrs = {"http://connectivitycheck.gstatic.com/generate_204",
                            "http://connectivity-check.ubuntu.com/"};
  s.default_gateway = [] { return netmon::DefaultGateway(); };
  return s;
}

Diagnostics::Diagnostics(Settings s)
    : s_(std::move(s)),
      hosts_(utils::RingList::FromSlice(s_.hosts)),
      dns_servers_(utils::RingList::FromSlice(s_.dns_servers)),
      portals_(utils::RingList::FromSlice(s_.captive_portal_addrs)) {}

std::shared_ptr<Diagnostics> NewDiag(std::initializer_list<DiagOption> options) {
  // Options see a whole object; the rings are then built from what they set.
  Diagnostics draft(Diagnostics::Defaults());
  for (const auto& option : options) option(draft);
  return std::make_shared<Diagnostics>(draft.GetSettings());
}

std::string Diagnostics::CurrentHost() {
  std::lock_guard lock(mu_);
  return hosts_.Value();
}

std::string Diagnostics::CurrentDnsServer() {
  std::lock_guard lock(mu_);
  return dns_servers_.Value();
}

std::string Diagnostics::CurrentPortal() {
  std::lock_guard lock(mu_);
  return portals_.Value();
}

void Diagnostics::Advance() {
  std::lock_guard lock(mu_);
  hosts_.Next();
  dns_servers_.Next();
  portals_.Next();
}

asio::awaitable<DiagCheckResult> Diagnostics::SystemDnsCheck(comm::Context ctx) {
  auto [limited, cancel] = comm::WithTimeout(ctx, s_.dns_request_timeout);
  const std::string host = CurrentHost();
  // getaddrinfo cannot be interrupted: at the time limit we stop waiting and
  // leave it to the worker.
  auto answer = co_await LookupTcp(limited, host, 0);
  cancel();
  if (ctx.Done()) co_return Result(kDiagCheckCancelled, ctx.Err());
  if (!answer) co_return Result(kDiagCheckFailed, answer.error());
  co_return Result(kDiagCheckOk);
}

asio::awaitable<DiagCheckResult> Diagnostics::PublicDnsCheck(comm::Context ctx) {
  // Two tries of a third of the limit each: c-ares doubles the wait for the
  // second, so one lookup fits in about dnsRequestTimeout.
  AresQuery query{CurrentDnsServer(), CurrentHost(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(s_.dns_request_timeout / 3), 2};
  auto [limited, cancel] = comm::WithTimeout(ctx, s_.dns_request_timeout);
  auto answer = co_await AresLookup(limited, std::move(query));
  cancel();
  if (ctx.Done()) co_return Result(kDiagCheckCancelled, ctx.Err());
  if (!answer) co_return Result(kDiagCheckFailed, answer.error());
  co_return Result(kDiagCheckOk);
}

asio::awaitable<DiagCheckResult> Diagnostics::TcpConnectivityCheck(comm::Context ctx) {
  namespace exp = asio::experimental;
  const auto servers = s_.tcp_servers;
  if (servers.empty()) co_return Result(kDiagCheckFailed, Error("no TCP servers to try"));
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::optional<Error>> slots(servers.size());
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto one = [](comm::Context c, std::chrono::nanoseconds limit, std::string address,
                  std::optional<Error>& slot) -> asio::awaitable<void> {
      auto [limited, cancel] = comm::WithTimeout(c, limit);
      auto st = co_await Dial(limited, address);
      cancel();
      if (!st) slot = st.error();
    };
    ops.push_back(asio::co_spawn(ex, one(ctx, s_.tcp_request_timeout, servers[i], slots[i]), asio::deferred));
  }
  auto group = exp::make_parallel_group(std::move(ops));
  auto [order, exceptions] = co_await group.async_wait(exp::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (ctx.Done()) co_return Result(kDiagCheckCancelled, ctx.Err());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!exceptions[i] && !slots[i]) co_return Result(kDiagCheckOk);
  }
  const std::size_t last = slots.size() - 1;
  if (exceptions[last]) co_return Result(kDiagCheckFailed, Error("dial tcp " + servers[last] + ": internal error"));
  co_return Result(kDiagCheckFailed, slots[last]);
}

asio::awaitable<DiagCheckResult> Diagnostics::CaptivePortalCheck(comm::Context ctx) {
  utils::HttpHeaders headers;
  headers.Set("Cache-Control", "no-cache");
  headers.Set("User-Agent", kProbeUserAgent);
  const std::string url = CurrentPortal();
  // Any body at all makes a portal: one byte tells.
  const HttpGetOptions options{.timeout = s_.captive_portal_request_timeout, .body_limit = 1};
  auto answer = co_await HttpGet(ctx, url, headers, options);
  if (!answer) {
    const auto& err = answer.error();
    if (err.Is(kErrBadUrl)) co_return Result(kDiagCheckUnknown, err);
    if (err.Is(kErrBodyRead)) co_return Result(kDiagCheckFailed, err);
    co_return Result(ctx.Done() ? kDiagCheckCancelled : kDiagCheckFailed, err);
  }
  if (answer->status == 204 && answer->body.empty() && !answer->truncated) co_return Result(kDiagCheckOk);
  co_return Result(kDiagCheckCaptivePortal);
}

asio::awaitable<DiagCheckResult> Diagnostics::GatewayReachabilityCheck(comm::Context ctx) {
  // The route is read from the kernel off this strand (a netlink request).
  std::function<utils::Result<netmon::IP>()> read_gateway = s_.default_gateway;
  if (!read_gateway) read_gateway = [] { return utils::Result<netmon::IP>(Fail("no source for the default gateway")); };
  std::optional<utils::Result<netmon::IP>> answer = co_await comm::Offload(ctx, read_gateway);
  if (!answer) co_return Result(kDiagCheckCancelled, ctx.Err().value_or(utils::Error("cancelled")));
  auto& gw = *answer;
  if (!gw) {
    Log().Debug("Can't get default gateway.", [&] { return utils::Attrs{{"error", gw.error()}}; });
    co_return Result(kDiagCheckUnavailable, gw.error());
  }
  if (gw->Empty()) co_return Result(kDiagCheckSkipped);

  const auto bytes = gw->bytes;
  const auto timeout = s_.gateway_ping_timeout;
  const int attempts = s_.gateway_ping_attempts;
  auto ping = co_await IcmpPing(ctx, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), timeout, attempts);
  if (ctx.Done()) co_return Result(kDiagCheckCancelled, ctx.Err());
  if (!ping) {
    Log().Debug("Gateway ICMP ping failed.", [&] { return utils::Attrs{{"error", ping.error()}}; });
    // A system that keeps this user from ICMP says nothing about the
    // gateway; TCP may still reach it.
    if (!ping.error().Is(kErrIcmpNotPermitted)) co_return Result(kDiagCheckFailed, ping.error());
  } else if (*ping) {
    co_return Result(kDiagCheckOk);
  }

  if (gw->bytes.size() != 4 && gw->bytes.size() != 16) {
    co_return Result(kDiagCheckFailed, Error("gateway address " + gw->String() + " has no TCP form"));
  }
  auto [limited, cancel] = comm::WithTimeout(ctx, s_.tcp_request_timeout);
  std::optional<Error> last;
  for (int port : {80, 443}) {
    const std::string address = GatewayAddress(*gw, port);
    auto st = co_await Dial(limited, address);
    if (st) {
      cancel();
      co_return Result(kDiagCheckOk);
    }
    last = st.error();
    if (ctx.Done()) {
      cancel();
      co_return Result(kDiagCheckCancelled, ctx.Err());
    }
  }
  cancel();
  co_return Result(kDiagCheckFailed, last);
}

asio::awaitable<std::array<DiagCheckResult, kDiagMaxChecks>> Diagnostics::RunChecks(comm::Context ctx) {
  namespace exp = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  // Each check on a strand of its own: they run side by side on a pool and
  // each keeps its own I/O to itself.
  auto spawn = [&](asio::awaitable<DiagCheckResult> check) {
    return asio::co_spawn(asio::make_strand(ex), std::move(check), asio::deferred);
  };
  auto group =
      exp::make_parallel_group(spawn(SystemDnsCheck(ctx)), spawn(PublicDnsCheck(ctx)), spawn(TcpConnectivityCheck(ctx)),
                               spawn(CaptivePortalCheck(ctx)), spawn(GatewayReachabilityCheck(ctx)));
  auto [order, e0, r0, e1, r1, e2, r2, e3, r3, e4, r4] =
      co_await group.async_wait(exp::wait_for_all(), asio::use_awaitable);
  (void)order;
  std::array<std::exception_ptr, kDiagMaxChecks> errors{e0, e1, e2, e3, e4};
  std::array<DiagCheckResult, kDiagMaxChecks> results{std::move(r0), std::move(r1), std::move(r2), std::move(r3),
                                                      std::move(r4)};
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!errors[i]) continue;
    try {
      std::rethrow_exception(errors[i]);
    } catch (const std::exception& e) {
      results[i] = Result(kDiagCheckUnknown, Error(e.what()));
    } catch (...) {
      results[i] = Result(kDiagCheckUnknown, Error("unknown exception"));
    }
  }
  co_return results;
}

asio::awaitable<void> Diagnostics::RunDiagnostics(comm::Context ctx, std::shared_ptr<comm::Handoff<DiagResult>> out) {
  Log().Debug("Waiting for diagnostics to finish");
  const auto results = co_await RunChecks(ctx);
  Log().Debug("Diagnostics finished");
  Advance();
  const DiagResult result = ClassifyResults(results);
  if (ctx.Done() || !out) {
    Log().Debug("Dianostics is cancelled");
  } else {
    out->Offer(ctx, result);
    Log().Debug("Wrote diagnostics results");
  }
  Log().Debug("Finish running diagnostics");
}

DiagResult ClassifyResults(const std::array<DiagCheckResult, kDiagMaxChecks>& results) {
  const auto system_dns = results[kDiagSystemDnsCheck].status;
  const auto custom_dns = results[kDiagCustomDnsCheck].status;
  const auto tcp = results[kDiagTcpConnectivityCheck].status;
  const auto portal = results[kDiagCaptivePortalCheck].status;
  const auto gateway = results[kDiagGatewayReachabilityCheck].status;
  Log().Debug("classifyResults", [&] {
    return utils::Attrs{{"systemDNS", String(system_dns)},
                        {"customDNS", String(custom_dns)},
                        {"tcp", String(tcp)},
                        {"http", String(portal)},
                        {"gateway", String(gateway)}};
  });
  using namespace records;
  if (portal == kDiagCheckCaptivePortal) return {kDiagCaptivePortal, kConfHigh};
  if (system_dns == kDiagCheckFailed && custom_dns == kDiagCheckOk && tcp == kDiagCheckOk) {
    return {kDiagStatusDnsFailed, kConfHigh};
  }
  if (custom_dns == kDiagCheckFailed && tcp == kDiagCheckFailed) {
    if (gateway == kDiagCheckUnavailable) return {kDiagLocalNetworkUnavailable, kConfHigh};
    if (gateway == kDiagCheckFailed) return {kDiagLocalNetworkFailure, kConfMedium};
    if (portal == kDiagCheckFailed) return {kDiagConnectivityFailure, kConfMedium};
  }
  if ((custom_dns == kDiagCheckOk || system_dns == kDiagCheckOk) && tcp == kDiagCheckOk && portal == kDiagCheckFailed) {
    return {kDiagWebBlocked, kConfMedium};
  }
  if (portal == kDiagCheckOk) return {kDiagBriefInterruption, kConfLow};
  return {kDiagStatusUnknown, kConfLow};
}

}  // namespace pulsevane::connmon
