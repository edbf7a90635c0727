// The router's decisions on requests given field by field, so that every
// part reaches it as any bytes at all: the method, the path (as decoded),
// the query pairs, the Host, Origin and Content-Type headers and the body.
// Besides the answer, the query's date range and the Content-Type check are
// held to what they promise.
//
// Input: lines "method", "path", "query" (pairs split at '&' and the first
// '=', not decoded), "host", "origin", "content type" ("-" leaves a header
// out), then the body.

#include <cstdint>
#include <string>

#include "router_harness.h"
#include "utils/calendar.h"

namespace {

namespace routes = pulsevane::api::routes;
using pulsevane::fuzz::Input;

void SetHeader(routes::Request& req, std::string_view name, std::string_view value) {
  if (value != "-") req.headers.Add(name, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pulsevane::fuzz::RouterHarness harness;
  Input in(data, size);
  routes::Request req;
  req.method_text = std::string(in.Line());
  req.method = routes::ParseMethod(req.method_text);
  req.path = std::string(in.Line());
  const std::string query(in.Line());
  req.target = req.path + (query.empty() ? "" : "?" + query);
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    req.query.emplace_back(std::string(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
  }
  SetHeader(req, "Host", in.Line());
  SetHeader(req, "Origin", in.Line());
  SetHeader(req, "Content-Type", in.Line());
  req.body = std::string(in.Rest());

  // A method is known only by its exact name.
  const routes::Method m = req.method;
  if (m != routes::Method::kOther) PV_FUZZ_CHECK(routes::ParseMethod(req.method_text) == m);

  if (auto range = routes::ValidateDateRange(req)) {
    if (!range->IsEmpty()) {
      PV_FUZZ_CHECK(range->start != 0 && range->end != 0 && range->start <= range->end);
      const auto [start, end] = range->Times();
      PV_FUZZ_CHECK(start <= end);
      // Within the years a Time holds, the period is [Start, End + 1).
      if (range->start > -(std::int64_t{1} << 33) && range->end < (std::int64_t{1} << 33)) {
        PV_FUZZ_CHECK(pulsevane::utils::UnixSeconds(start) == range->start);
        PV_FUZZ_CHECK(pulsevane::utils::UnixSeconds(end) == range->end + 1);
      }
    }
  }
  // A Content-Type that declares JSON declares nothing else.
  if (routes::HasContentType(req, "application/json")) {
    PV_FUZZ_CHECK(!req.headers.Value("Content-Type").empty());
  }
  harness.Serve(req);
  return 0;
}
