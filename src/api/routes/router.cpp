/*
 * Routes each request either to an API handler or to a file from the content tree, after checking
 * that it was addressed to this machine's loopback server. ServeHttp checks, in this order, the
 * Host, then the Origin of changing or streaming requests, then Sec-Fetch-Site for report paths;
 * it then looks the exact path up in the table built by the constructor, and otherwise redirects
 * an uncleaned path or hands it to ServeFile. The helpers below read header values (media types,
 * Accept-Encoding, If-None-Match), build Location values, validate the start/end query into a
 * DateRange and make and compare entity tags.
 */
#include "api/routes/router.h"
#include "db/query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <random>

#include "utils/logger.h"

namespace pulsevane::api::routes {

using utils::Fail;

// A function-local static: the logger is fetched once, on first use, and the language makes that
// first initialisation thread-safe.
const utils::Logger& RoutesLog() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

void LogRequest(const Request& req) {
  RoutesLog().Debug("Request:", [&] { return utils::Attrs{{"URI", req.target}, {"Method", req.method_text}}; });
}

namespace {

// Base 10 with at most one leading sign ("+5", "-5"; not "+-5").
std::optional<std::int64_t> ParseInt64(const std::string& s) {
  // The sign is checked on a copy so that "+-5" and a bare "+" are refused. From_chars takes a '-'
  // but not a '+', so only the '+' is stripped from the text that is parsed: "+5" parses "5", and
  // "-5" parses "-5".
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // The whole text must be consumed, so "5x" and " 5" are refused, and a value past the int64
  // range makes from_chars fail instead of wrapping.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The token characters of HTTP field syntax; every other character ends a token in TokenLength.
bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t TokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// "type/subtype" of a media type, lower case, when the whole text parses:
// the type, then any number of "; name=value" parameters, each value a
// token or a quoted string, no name twice, white space allowed around ";"
// and "=", a trailing ";" ignored. A parameter without a value
// ("application/json; charset") makes the whole media type unreadable.
std::optional<std::string> MediaType(std::string_view v) {
  const auto semi = v.find(';');
  const std::string_view type = Trim(v.substr(0, semi));
  const auto slash = type.find('/');
  // "/json", "application/" and a type without a slash are all refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  for (char c : type) {
    if (c != '/' && !IsTokenChar(c)) return std::nullopt;
  }
  // A second slash ("a/b/c") makes the type unreadable.
  if (type.find('/', slash + 1) != std::string_view::npos) return std::nullopt;

  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  std::set<std::string, std::less<>> names;
  for (;;) {
    params = Trim(params);
    if (params.empty()) break;
    // Each pass starts at a ';'; anything else left after a value (as in "text/plain; a=b c")
    // refuses the whole type.
    if (params.front() != ';') return std::nullopt;
    params = Trim(params.substr(1));
    // A trailing ";" with nothing after it ends the parameters without error.
    if (params.empty()) break;
    const std::size_t name_len = TokenLength(params);
    if (name_len == 0) return std::nullopt;
    const std::string name = Lower(params.substr(0, name_len));
    params = Trim(params.substr(name_len));
    if (!params.starts_with('=')) return std::nullopt;
    params = Trim(params.substr(1));
    if (params.starts_with('"')) {
      std::size_t i = 1;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      if (i >= params.size()) return std::nullopt;  // unterminated
      params.remove_prefix(i + 1);
    } else {
      const std::size_t value_len = TokenLength(params);
      if (value_len == 0) return std::nullopt;
      params.remove_prefix(value_len);
    }
    // Names were lowered before insertion, so "Charset=a; charset=b" counts as a repeat.
    if (!names.insert(name).second) return std::nullopt;
  }
  return Lower(type);
}

// Path cleaning as a browser sees it: one slash between elements, "." and
// ".." resolved, never above the root, a trailing slash kept.
std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The test uses <= so that the empty piece after a final slash is still visited, and empty
  // pieces from "//" are skipped. Example: "/a//b/./../c/" gives a, then b, then ".." pops b, then
  // c, so the result is "/a/c" and then "/a/c/" because the input ended in a slash.
  while (i <= p.size()) {
    const auto j = p.find('/', i);
    const std::string part = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part == "..") {
      // ".." at the root is dropped, so "/../x" cleans to "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    out += parts[k];
    if (k + 1 < parts.size()) out += '/';
  }
  // An ending of "/." or "/.." also names a directory, so it keeps a trailing slash. The root "/"
  // has size 1 and is left as it is.
  const bool trailing = p.size() > 1 && (p.ends_with("/") || p.ends_with("/.") || p.ends_with("/.."));
  if (trailing && out != "/") out += '/';
  return out;
}

std::string ContentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // Only a dot after the last slash starts an extension: "dir.v2/file" has none and is sent as
  // octet-stream. The extension is lowered, so "app.JS" maps as ".js".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    auto it = kTypes.find(Lower(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// A decoded path as it goes into a Location header: percent-encoded but for
// the characters a path may carry as they are. A backslash is encoded too,
// since browsers read "/\host" as "//host", another server; control
// characters would end the header.
std::string LocationPath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Each byte that is not kept becomes "%" and two upper-case hex digits: a space becomes
      // "%20" and a backslash becomes "%5C". A multi-byte UTF-8 character is encoded byte by byte.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Whether the client takes a gzip-compressed body: "gzip" (or its old name
// "x-gzip") or "*" among its Accept-Encoding codings with a weight above
// zero, a coding named outright counting before "*". Without the header the
// plain bytes go out, which every client reads.
bool AcceptsGzip(const Request& req) {
  // Unset means the coding was not named. Set means it was named, and true if any mention of it
  // had a positive weight.
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (const auto& [name, value] : req.headers) {
    if (!utils::EqualsIgnoreCase(name, "Accept-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto semi = item.find(';');
      const std::string coding = Lower(Trim(item.substr(0, semi)));
      bool wanted = true;
      for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
        const auto next = params.find(';');
        const std::string_view param = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        // Parameters other than q are skipped. When several q parameters follow one coding, the
        // last one decides.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        // A weight is 0 to 1 with up to three decimals; one that does not
        // read as such refuses, as "q=0" does.
        const std::string_view q = Trim(param.substr(2));
        double weight = 0;
        const auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), weight, std::chars_format::fixed);
        wanted = ec == std::errc() && end == q.data() + q.size() && weight > 0 && weight <= 1;
      }
      if (coding == "gzip" || coding == "x-gzip") {
        // Example: "gzip;q=0, *" leaves gzip false and any true, so the answer is false because
        // the named coding wins. "br, *;q=0.5" leaves gzip unset and any true, so the answer is
        // true.
        gzip = gzip.value_or(false) || wanted;
      } else if (coding == "*") {
        any = any.value_or(false) || wanted;
      }
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The quote and apostrophe are escaped as well, so a value can go inside a quoted href
    // attribute without ending it.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The request comes from this machine's dashboard or a local tool: its Host
// names the loopback server itself (a DNS-rebinding page would carry its
// own host name).
bool AllowedHost(const Request& req) {
  const auto host = Lower(req.headers.Value("Host"));
  const std::string port = ":" + std::to_string(req.local_port);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

// No Origin (a same-origin navigation or a local tool), or the server's own.
bool AllowedOrigin(const Request& req) {
  const auto value = req.headers.Get("Origin");
  if (!value) return true;
  const auto origin = Lower(*value);
  const std::string port = ":" + std::to_string(req.local_port);
  // Only the http scheme with the same host and port counts as the server's own origin.
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

// The browser says the request comes from another site's page. A GET needs
// no Origin, so a page that has found the port could otherwise start report
// builds blind; the dashboard's own requests are same-origin, and tools such
// as curl send no such header. Only the exact value "cross-site" is refused.
bool CrossSite(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    // The value is trimmed but compared with case intact. "same-site", "same-origin" and "none"
    // all pass.
    if (utils::EqualsIgnoreCase(name, "Sec-Fetch-Site") && Trim(value) == "cross-site") return true;
  }
  return false;
}

}  // namespace

// Computed in seconds and then converted: a range beyond the years a Time
// holds saturates to its limits (see FromUnix) and still selects what it
// overlaps. End is below the largest value (ValidateDateRange), so End + 1
// cannot overflow.
std::pair<Time, Time> DateRange::Times() const {
  // End is inclusive in the query and exclusive here: start=100 and end=199 give the half-open
  // span [100, 200).
  const std::int64_t end_exclusive = end < std::numeric_limits<std::int64_t>::max() ? end + 1 : end;
  return {utils::FromUnix(start), utils::FromUnix(end_exclusive)};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "%XX" escapes and '+' for a space.
std::optional<std::string> DecodeQueryText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two more characters: in "a%4" the '%' at index 1 has only two characters left,
      // so the whole text is refused.
      if (s.size() - i < 3) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

utils::Result<QueryParams> KnownQueryParams(const Request& req, std::initializer_list<std::string_view> known) {
  QueryParams params;
  const auto mark = req.target.find('?');
  if (mark == std::string::npos) return params;
  std::string_view rest = std::string_view(req.target).substr(mark + 1);
  // A bare "?" is refused, as is an empty piece from "a&&b" or a trailing "&".
  if (rest.empty()) return Fail("query string is empty");
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.empty()) return Fail("query string has an empty parameter");
    const auto eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    auto key = DecodeQueryText(raw_key);
    auto value = DecodeQueryText(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) return Fail("query parameter \"" + std::string(piece) + "\" is not valid URL encoding");
    // Keys are compared after decoding, so an unknown key is refused whatever its encoding, and
    // "st%61rt" counts as "start".
    if (std::find(known.begin(), known.end(), *key) == known.end()) {
      return Fail("unknown query parameter \"" + *key + "\"");
    }
    for (const auto& [k, v] : params) {
      // Duplicates are also found on decoded keys, so "start=1&st%61rt=2" is refused.
      if (k == *key) return Fail(*key + " request parameter is given more than once");
    }
    params.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

utils::Result<DateRange> ValidateDateRange(const Request& req) {
  auto params = KnownQueryParams(req, {"start", "end"});
  if (!params) return std::unexpected(params.error());
  // No query at all, or only "?" absent, gives the empty range, which the callers read as the
  // whole record.
  if (params->empty()) return DateRange{};
  auto value = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : *params) {
      if (k == key) return v;
    }
    return "";
  };
  DateRange r;
  // A missing parameter reads as "" and fails to parse, so "?start=5" alone is refused as an
  // invalid end.
  const auto start = ParseInt64(value("start"));
  if (!start) return Fail("start request parameter is a not a valid timestamp");
  const auto end = ParseInt64(value("end"));
  if (!end) return Fail("end request parameter is a not a valid timestamp");
  r.start = *start;
  r.end = *end;
  // Zero in either bound is refused as if the parameter were absent.
  if (r.start == 0 || r.end == 0) return Fail("\"start\" and \"end\" valid query parameters should be specified");
  if (r.end < r.start) return Fail("start request parameter must not be after end");
  // The largest int64 is kept out so that Times can add one to end without overflow.
  if (r.end == std::numeric_limits<std::int64_t>::max()) return Fail("end request parameter is too large");
  return r;
}

utils::Status RangeWithinRecord(const DateRange& r) {
  // The empty range (everything) needs no bounds.
  if (r.IsEmpty()) return {};
  if (r.start < kFirstRangeSecond) {
    return Fail("start request parameter is before 1677-09-22T00:00:00Z (" + std::to_string(kFirstRangeSecond) +
                "), the earliest time the record can hold");
  }
  if (r.end > kLastRangeSecond) {
    return Fail("end request parameter is after 2262-04-10T23:59:59Z (" + std::to_string(kLastRangeSecond) +
                "), the latest time the record can hold");
  }
  return {};
}

asio::awaitable<std::optional<DateRange>> RangeOrReject(Request& req, ResponseWriter& w, RangeBounds bounds) {
  auto range = ValidateDateRange(req);
  utils::Status held;
  // A default Status is the success value (RangeWithinRecord returns {} when held), so without
  // kWithinRecord only parsing decides.
  if (range && bounds == RangeBounds::kWithinRecord) held = RangeWithinRecord(*range);
  if (range && held) co_return *range;
  // The log names whichever check failed. The client gets only the generic text.
  RoutesLog().Warn("Failed to validate query params.", {{"error", range ? held.error() : range.error()}});
  co_await SendError(w, StatusCode::kBadRequest, "Failed to validate query params.");
  co_return std::nullopt;
}

std::pair<Time, Time> ReportTimes(const DateRange& r, const std::vector<Outage>& outages,
                                  const std::vector<MonitorSession>& sessions) {
  // Without a range, the period runs from the earliest start among the outages and sessions up to
  // now. With neither, start equals now and the span is empty.
  if (!r.IsEmpty()) return r.Times();
  const Time now = utils::Clock::now();
  Time start = now;
  for (const auto& o : outages) start = std::min(start, o.started_at);
  for (const auto& s : sessions) start = std::min(start, s.started_at);
  return {start, now};
}

std::string EntityTag(std::string_view kind, std::initializer_list<std::string_view> parts) {
  // FNV-1a over this run's own random number, the kind and each part with
  // its length before it (so that no two lists of parts run together).
  static const std::uint64_t kRun = [] {
    // Seeded once per process, so tags from an earlier run never match this run's tags.
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  // 64-bit FNV-1a offset basis and prime.
  std::uint64_t h = 14695981039346656037ull;
  auto add = [&](std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  auto add_part = [&](std::string_view part) {
    // The length prefix keeps lists apart: parts {"ab","c"} hash as "2:ab1:c" and {"a","bc"} as
    // "1:a2:bc".
    add(std::to_string(part.size()));
    add(":");
    add(part);
  };
  add_part(std::to_string(kRun));
  add_part(kind);
  for (const std::string_view part : parts) add_part(part);
  char tag[24];
  // A quote, 16 hex digits and a quote make 18 characters plus the terminator, which fits in 24.
  const int n = std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(h));
  return std::string(tag, static_cast<std::size_t>(n));
}

bool MatchesTag(const Request& req, std::string_view tag) {
  for (const auto& [name, value] : req.headers) {
    // Header names are compared in lower case, and every If-None-Match line is searched.
    if (Lower(name) != "if-none-match") continue;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view entry = Trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // "*" matches any current representation.
      if (entry == "*") return true;
      // If-None-Match compares weakly: a weak tag of the same value matches.
      if (entry.starts_with("W/")) entry.remove_prefix(2);
      if (entry == tag) return true;
    }
  }
  return false;
}

asio::awaitable<void> SendNotModified(ResponseWriter& w, std::string_view tag) {
  Headers h;
  h.Set("ETag", tag);
  h.Set("Cache-Control", "no-cache");
  // The ETag goes out again with the 304 so that the client keeps the tag it revalidated.
  co_await w.Send(StatusCode::kNotModified, std::move(h), "");
}

bool HasContentType(const Request& req, std::string_view ct) {
  std::string_view v = req.headers.Value("Content-Type");
  if (v.empty()) return false;
  // Each comma-separated piece is parsed on its own, and the first one whose type matches is
  // enough. "Application/JSON; charset=utf-8" matches "application/json", because MediaType lowers
  // the type.
  while (true) {
    const auto comma = v.find(',');
    if (auto t = MediaType(v.substr(0, comma)); t && *t == ct) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

Router::Router(std::shared_ptr<db::Query> query, FileTree content, std::shared_ptr<ConnStatus> conn_status,
               asio::any_io_executor blocking, comm::Context run, ReportLaneOptions reports)
    : query_(std::move(query)),
      content_(std::move(content)),
      conn_status_(std::move(conn_status)),
      metrics_(std::make_shared<metrics::Collector>(query_, nullptr, conn_status_)),
      blocking_(std::move(blocking)),
      run_(std::move(run)),
      reports_(std::move(reports)),
      report_lane_(reports_.builds, reports_.waiting),
      config_saves_(asio::make_strand(blocking_)) {
  // Without an executor of their own, report builds run on the router's blocking executor.
  if (!reports_.executor) reports_.executor = blocking_;
  using V = Method;
  // Each path maps to its handler and the set of methods it accepts. Lookup is on the exact
  // decoded path.
  const std::vector<std::pair<std::string, RouteEntry>> table{
      {"/outages", {&Router::Outages, {V::kGet, V::kDelete}}},
      {"/dailyoutages", {&Router::DailyOutages, {V::kGet}}},
      {"/sessions", {&Router::Sessions, {V::kGet}}},
      {"/config", {&Router::Config, {V::kGet, V::kPost}}},
      {"/stats", {&Router::Stats, {V::kGet}}},
      {"/networks", {&Router::Networks, {V::kGet}}},
      {"/metrics", {&Router::Metrics, {V::kGet}}},
      {"/csv", {&Router::Csv, {V::kGet}}},
      {"/pdf", {&Router::Pdf, {V::kGet}}},
      {"/connstatus", {&Router::Connstatus, {V::kGet}}},
  };
  for (const auto& [path, entry] : table) routes_.emplace(path, entry);
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<db::Query> query, FileTree content,
                                  std::shared_ptr<Router::ConnStatus> conn_status, asio::any_io_executor blocking,
                                  comm::Context run, ReportLaneOptions reports) {
  return std::make_shared<Router>(std::move(query), std::move(content), std::move(conn_status), std::move(blocking),
                                  std::move(run), std::move(reports));
}

asio::awaitable<void> Router::ServeHttp(Request& req, ResponseWriter& w) {
  // The Host is checked before anything else, so no handler or file is reached through a host name
  // other than loopback.
  if (!AllowedHost(req)) {
    co_await SendError(w, StatusCode::kForbidden, "Host not allowed.");
    co_return;
  }
  // /connstatus streams, so a foreign page could hold it open. It and the changing methods must
  // carry no Origin or the server's own.
  const bool changes_or_streams =
      req.method == Method::kPost || req.method == Method::kDelete || req.path == "/connstatus";
  if (changes_or_streams && !AllowedOrigin(req)) {
    co_await SendError(w, StatusCode::kForbidden, "Cross-origin request refused.");
    co_return;
  }
  // This compares the exact path. "/./pdf" passes the check but is only redirected, and the
  // request that follows meets the check again as "/pdf".
  if ((req.path == "/pdf" || req.path == "/csv") && CrossSite(req)) {
    RoutesLog().Warn("Cross-site report request refused.", {{"URI", req.target}});
    co_await SendError(w, StatusCode::kForbidden, "Cross-site request refused.");
    co_return;
  }

  const auto route = routes_.find(req.path);
  if (route != routes_.end()) {
    // A method is matched exactly as received ("get" is not GET).
    if (!route->second.methods.contains(req.method)) {
      co_await SendError(w, StatusCode::kMethodNotAllowed, req.method_text + " method is not allowed.");
      co_return;
    }
    co_await (this->*route->second.handler)(req, w);
    co_return;
  }
  // Paths that are not clean are sent to their clean form first.
  const std::string clean = CleanPath(req.path);
  // "/csv/" is not in the table and is already clean (its trailing slash is kept), so it goes to
  // ServeFile, not to the report handler.
  if (clean != req.path) {
    std::string location = LocationPath(clean);
    // The query is taken raw from the target and appended unchanged after the encoded path.
    if (const auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    Headers h;
    h.Set("Location", location);
    h.Set("Content-Type", "text/html; charset=utf-8");
    co_await w.Send(StatusCode::kMovedPermanently, std::move(h),
                    "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    co_return;
  }
  co_await ServeFile(req, w);
}

asio::awaitable<void> Router::ServeFile(Request& req, ResponseWriter& w) {
  // Paths reaching here are clean, so they start with "/" and hold no "." or ".." elements.
  // Dropping the slash gives the name relative to the content tree, with "" for the root.
  std::string rel = req.path.substr(1);
  const bool dir_form = rel.empty() || rel.ends_with("/");
  if (dir_form && !rel.empty()) rel.pop_back();

  auto redirect = [&](std::string path) -> asio::awaitable<void> {
    std::string to = LocationPath(path);
    if (const auto q = req.target.find('?'); q != std::string::npos) to += req.target.substr(q);
    Headers h;
    h.Set("Location", to);
    co_await w.Send(StatusCode::kMovedPermanently, std::move(h), "");
  };
  // A file with a compressed copy goes out compressed to a client that takes
  // gzip, and both answers say that they depend on Accept-Encoding.
  auto send_file = [&](const std::string& path, std::string_view plain, std::string content_type) -> asio::awaitable<void> {
    Headers h;
    h.Set("Content-Type", std::move(content_type));
    h.Set("Accept-Ranges", "bytes");
    std::string_view body = plain;
    if (const auto gzip = content_.Gzip(path)) {
      // Vary is set whenever a gzip copy exists, even when the plain bytes go out, so a cache
      // keeps the two answers apart.
      h.Set("Vary", "Accept-Encoding");
      if (AcceptsGzip(req)) {
        h.Set("Content-Encoding", "gzip");
        body = *gzip;
      }
    }
    co_await w.Send(StatusCode::kOk, std::move(h), std::string(body));
  };

  // ".../index.html" is served at its directory.
  if (rel == "index.html" || rel.ends_with("/index.html")) {
    // "/docs/index.html" redirects to "/docs/", which serves the same file through the directory
    // branch below.
    co_await redirect(req.path.substr(0, req.path.size() - std::string_view("index.html").size()));
    co_return;
  }
  if (!dir_form) {
    if (auto file = content_.File(rel)) {
      co_await send_file(rel, *file, ContentTypeFor(rel));
      co_return;
    }
    if (content_.IsDir(rel)) {
      const auto slash = req.path.find_last_of('/');
      // The redirect is relative, to the last element plus a slash: "/docs" sends "docs/", which
      // the browser resolves against the current directory to "/docs/".
      co_await redirect(req.path.substr(slash + 1) + "/");
      co_return;
    }
  } else if (content_.IsDir(rel)) {
    // In the directory branch, rel has had its trailing slash removed, so the index of "docs" is
    // looked up as "docs/index.html".
    const std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    if (auto file = content_.File(index)) {
      co_await send_file(index, *file, "text/html; charset=utf-8");
      co_return;
    }
    std::string listing = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : content_.List(rel)) {
      // Names are written as relative links, which resolve under the directory because its URL
      // ends in a slash.
      listing += "<a href=\"" + HtmlEscape(name) + "\">" + HtmlEscape(name) + "</a>\n";
    }
    listing += "</pre>\n";
    Headers h;
    h.Set("Content-Type", "text/html; charset=utf-8");
    co_await w.Send(StatusCode::kOk, std::move(h), std::move(listing));
    co_return;
  }
  // This also covers a slash-ended path that names a file or nothing, such as "/file.txt/".
  co_await SendError(w, StatusCode::kNotFound, "404 page not found");
}

}  // namespace pulsevane::api::routes
