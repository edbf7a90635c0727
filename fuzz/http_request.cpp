// The loopback server's reading of requests, from the bytes a client sends:
// Beast's parser with the server's limits, the server's own checks of the
// head and the target, and then the router with what the session hands it.
// Several requests may follow each other on the connection.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/routes/request_head.h"
#include "router_harness.h"

namespace {

namespace http = boost::beast::http;
namespace routes = pulsevane::api::routes;

// Of ServerLimits: the head's and the body's sizes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr int kMaxRequests = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pulsevane::fuzz::RouterHarness harness;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    // The whole remaining input is what has arrived; the parser takes what
    // belongs to the request.
    std::size_t used = 0;
    while (!parser.is_done() && used < rest.size()) {
      const std::size_t took = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
      if (ec == http::error::need_more) ec = {};
      if (ec || took == 0) break;
      used += took;
    }
    if (!ec && !parser.is_done()) {
      // The client ends its side: a body without a length ends here.
      parser.put_eof(ec);
    }
    if (ec || !parser.is_header_done()) return 0;
    if (!routes::SoundHead(parser.get().base())) return 0;
    if (!parser.is_done()) return 0;
    rest.remove_prefix(used);

    auto& msg = parser.get();
    routes::Request req;
    req.method_text = std::string(msg.method_string());
    req.method = routes::ParseMethod(req.method_text);
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    req.body = std::move(msg.body());
    std::optional<std::string> authority;
    if (!routes::ParseTarget(req.target, req, authority)) continue;
    if (authority) req.headers.Set("Host", *authority);
    harness.Serve(req);
    if (!msg.keep_alive()) break;
  }
  return 0;
}
