// The server with its router, spoken to by a real client over loopback.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "stats/stats.h"
#include "utils/calendar.h"
#include "api/server_fixture.h"
#include "support/process.h"

namespace pulsevane::api::routes {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RawExchange;

// GET /config answers with the stored settings and the zone the program
// counts days in.
std::string ConfigAnswer(const std::string& stored) {
  // Cuts the last character of the stored JSON, which the callers pass as its closing brace, and
  // appends the zone field, a new closing brace and a newline. For example, {"A":1} becomes
  // {"A":1,"TimeZone":"<zone>"} followed by a newline. This is the exact body GET /config is
  // expected to send for that stored text.
  return stored.substr(0, stored.size() - 1) + R"(,"TimeZone":")" + utils::LocalZoneName() + "\"}\n";
}

// Adds helpers on top of the fixture: a fingerprint of what a request could change, and a way to
// insert finished outages straight into the database, bypassing the server.
class ServerTest : public ServerFixture {
 protected:
  // What must never change because of a refused request.
  std::string StoredState() {
    // Joins three parts with "|": the outage count with the sum of their started_at values, the
    // config row's JSON, and the in-memory config as JSON. ifnull turns the sum of an empty table
    // into 0, so an empty table gives "0/0". With one outage seeded at 1700000000 the first part
    // is "1/1700000000". Comparing this string before and after a batch of requests shows whether
    // any of them reached the outages table, the config table or the config store.
    return Scalar("SELECT count(*) || '/' || ifnull(sum(started_at), 0) FROM outages") + "|" +
           Scalar("SELECT json FROM config") + "|" + config::ToJson(config::cfg_store.Get());
  }
  // Stores an outage that has already ended: its duration is end minus start, its end reason is
  // recovered, its network state is an empty JSON object, and its diagnostics code is 2. The tests
  // below read code 2 back as ConnectivityFailure. Only integers are spliced into the SQL text.
  void SeedOutage(std::int64_t start, std::int64_t end) {
    Sql("INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(" +
        std::to_string(start) + "," + std::to_string(end) + "," + std::to_string(end - start) + ",'recovered','{}',2)");
  }
};

// Uses a table of cases because each route answers several methods and paths. Every case gets its
// own connection through Fetch, so no case can affect the connection state of another.
TEST_F(ServerTest, RoutesMethodsAndFiles) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // exact, or nullptr
    const char* content_type;
  };
  // Method names are matched exactly: "delete" in lower case is refused like an unknown method,
  // and the refusal message repeats the method as sent. The HEAD refusal has an empty body because
  // HEAD answers carry none. A path without its trailing slash, /index.html, and paths with dot
  // segments are redirected with 301 instead of being served.
  const Case cases[] = {
      {"PUT", "/config", 405, "PUT method is not allowed.\n", "text/plain; charset=utf-8"},
      {"HEAD", "/stats", 405, "", "text/plain; charset=utf-8"},
      {"delete", "/outages", 405, "delete method is not allowed.\n", nullptr},
      {"BREW", "/outages", 405, "BREW method is not allowed.\n", nullptr},
      {"PATCH", "/connstatus", 405, "PATCH method is not allowed.\n", nullptr},
      {"GET", "/", 200, "<!doctype html><title>dash</title>", "text/html; charset=utf-8"},
      {"POST", "/", 200, "<!doctype html><title>dash</title>", nullptr},  // the file handler takes any method
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/assets/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/nothing/here", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/outages/", 404, "404 page not found\n", nullptr},  // API paths match exactly
      {"GET", "/outages/x", 404, nullptr, nullptr},
      {"GET", "/assets/", 200, nullptr, "text/html; charset=utf-8"},  // a listing
      {"GET", "/assets", 301, nullptr, nullptr},
      {"GET", "/index.html", 301, nullptr, nullptr},
      {"GET", "/a/../outages", 301, nullptr, nullptr},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 301, nullptr, nullptr},
      {"GET", "/outages", 200, "[]\n", "application/json"},
  };
  // SCOPED_TRACE puts the method and target into every failure message, so a failing row can be
  // found without counting entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Fetch(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.content_type != nullptr) {
      EXPECT_EQ(r.Header("content-type"), c.content_type);
    }
    // Only error answers are checked for nosniff. The missing CORS allow-origin header is checked
    // on every answer, success or not.
    if (r.status >= 400) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
  // The /assets/ listing names the embedded file by a relative link.
  EXPECT_NE(Get("/assets/").body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
  EXPECT_EQ(Get("/index.html").Header("location"), "/");
  // The redirect keeps the query string while dropping the ".." segment together with the segment
  // it cancels.
  EXPECT_EQ(Get("/a/../outages?x=1").Header("location"), "/outages?x=1");
  // The percent-encoded dot segments are decoded and resolved before the redirect. ".." above the
  // root stays at the root, so the location is a plain path on this server.
  EXPECT_EQ(Get("/%2e%2e/%2e%2e/etc/passwd").Header("location"), "/etc/passwd");
  // A redirect never leaves this server ("/\host" is "//host" to a browser)
  // and never breaks its header.
  EXPECT_EQ(Get("//%5cevil.example").Header("location"), "/%5Cevil.example");
  // A backslash in the first segment is sent back percent-encoded as %5C. That way the Location
  // never begins with "/\", which a browser would read as a different host.
  EXPECT_EQ(Get("/%5Cevil.example/index.html").Header("location"), "/%5Cevil.example/");
  // The encoded CR LF stays encoded, normalised to upper-case hex, so it cannot end the Location
  // header early. The "./" segment is removed and the query is carried over.
  EXPECT_EQ(Get("/a%0d%0aSet-Cookie:%20x=1/./?q=1").Header("location"), "/a%0D%0ASet-Cookie:%20x=1/?q=1");
  // Along the same lines: no Set-Cookie header appears, so the CR LF in the path never became a
  // header line.
  EXPECT_EQ(Get("/a%0d%0aSet-Cookie:%20x=1/./").Header("set-cookie"), "");
}

TEST_F(ServerTest, RefusesForeignHostsAndOrigins) {
  // Seeds one outage and takes a fingerprint first. Any refused DELETE or POST that had run anyway
  // would change the count, the sum or the config.
  SeedOutage(1700000000, 1700000060);
  const std::string before = StoredState();
  const std::string own = "http://" + Host();
  struct Case {
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  };
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1);
  // A Host header must name this server by a loopback or localhost name and its own port; an empty
  // one is refused, and so is any request to the file handler carrying a wrong Host. Origin is
  // checked for changing methods and for the status stream: an "null" origin and localhost on a
  // different port are both refused. The LOCALHOST row shows that the host name is compared
  // without regard to case.
  const std::vector<Case> cases{
      {"GET", "/outages", {{"Host", "evil.example:" + std::to_string(port_)}}, "", 403},
      {"GET", "/outages", {{"Host", "evil.example"}}, "", 403},
      {"GET", "/outages", {{"Host", other_port}}, "", 403},
      {"GET", "/outages", {{"Host", ""}}, "", 403},  // none at all
      {"GET", "/", {{"Host", "attacker.test"}}, "", 403},
      {"DELETE", "/outages", {{"Origin", "http://evil.example"}}, "", 403},
      {"DELETE", "/outages", {{"Origin", "null"}}, "", 403},
      {"POST", "/config", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, "{}", 403},
      {"POST", "/config", {{"Origin", "http://localhost:1"}, {"Content-Type", "application/json"}}, "{}", 403},
      {"GET", "/connstatus", {{"Origin", "http://evil.example"}}, "", 403},
      // Reading with a foreign Origin is answered, but without CORS headers
      // the foreign page cannot see the answer.
      {"GET", "/outages", {{"Origin", "http://evil.example"}}, "", 200},
      {"GET", "/outages", {{"Host", "LOCALHOST:" + std::to_string(port_)}}, "", 200},
  };
  // Each refusal and each answer is checked for the absence of the CORS allow-origin header.
  // Without that header a browser page from another origin cannot read even the 200 answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Fetch(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
  // The fingerprint is still the one taken before the loop, so none of the refused DELETE or POST
  // requests reached the database or the config store.
  EXPECT_EQ(StoredState(), before);
  // The dashboard's own origin may change things.
  EXPECT_EQ(Fetch(port_, "DELETE", "/outages", {{"Origin", own}}).status, 200);
  // The localhost spelling also works when both the Origin and the Host use it with our port.
  EXPECT_EQ(Fetch(port_, "DELETE", "/outages", {{"Origin", "http://localhost:" + std::to_string(port_)},
                                                {"Host", "localhost:" + std::to_string(port_)}})
                .status,
            200);
}

TEST_F(ServerTest, MalformedRequestsChangeNothing) {
  SeedOutage(1700000000, 1700000060);
  const std::string before = StoredState();
  // The largest int64 as text. As a range end it is refused, both here and in FarAndExtremeRanges.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::string body_prefix;
  };
  // A header map reused by the POST /config cases whose bodies are meant to reach the JSON
  // decoder.
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  // An empty body_prefix accepts any body, so those rows check only the status. The range rows
  // refuse reversed ranges, missing halves, duplicated or misspelled names, names in a different
  // case, undecodable percent escapes and extra parameters. The config rows cover a missing or
  // wrong content type, empty and truncated JSON ("EOF" as opposed to "unexpected EOF"), fields of
  // the wrong type, a JSON array, and a 2 MiB body that gets 413.
  const std::vector<Case> cases{
      {"GET", "/outages?start=abc&end=5", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/outages?start=5", {}, "", 400, "Failed to validate query params."},
      {"GET", "/sessions?start=&end=5", {}, "", 400, "Failed to validate query params."},
      {"GET", "/outages?start=0&end=100", {}, "", 400, "Failed to validate query params."},
      {"DELETE", "/outages?start=100&end=50", {}, "", 400, "Failed to validate query params."},
      {"DELETE", "/outages?start=1&end=" + max, {}, "", 400, "Failed to validate query params."},
      {"DELETE", "/outages?end", {}, "", 400, "Failed to validate query params."},
      // A range that is not exactly start and end, well formed, is refused,
      // never taken for no range (which would delete or report everything).
      {"DELETE", "/outages?START=1&END=2", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?start%zz=1&end%zz=2", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?start;=1&end;=2", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?start=%zz&end=%zz", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?start=1&start=1&end=2", {}, "", 400, "Failed to validate query params.\n"},
      {"DELETE", "/outages?start=1&end=2&confirm=1", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/outages?strat=1&end=2", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/sessions?Start=1&End=2", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/csv?start=1&ned=2", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/pdf?from=1&to=2", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats?firstweekday=mon&Start=1700000000", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats?firstweekday=mon&start=1&start=2", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats?firstweekday=mon&end=1700000000", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats?firstweekday=mon&start=%zz", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats", {}, "", 400, "Failed to validate query params.\n"},
      {"GET", "/stats?firstweekday=mon&firstweekday=sun", {}, "", 400, "Failed to validate query params."},
      {"GET", "/stats?firstweekday=tue", {}, "", 400, "Failed to validate query params."},
      {"GET", "/stats?firstweekday=mon&start=yesterday", {}, "", 400, "Failed to validate query params."},
      {"POST", "/config", {{"Content-Type", "text/plain"}}, "{}", 400,
       "Config payload doesn't have application/json content type.\n"},
      {"POST", "/config", {}, "{}", 400, "Config payload doesn't have application/json content type."},
      {"POST", "/config", json, "", 400, "EOF\n"},
      {"POST", "/config", json, "   ", 400, "EOF\n"},
      {"POST", "/config", json, "{\"Language\":", 400, "unexpected EOF\n"},
      {"POST", "/config", json, "{\"MonitorInterval\":70000}", 400, ""},
      {"POST", "/config", json, "{\"MonitorInterval\":-1}", 400, ""},
      {"POST", "/config", json, "{\"MonitorInterval\":5.5}", 400, ""},
      {"POST", "/config", json, "{\"MonitorInterval\":\"5\"}", 400, ""},
      {"POST", "/config", json, "{\"ProbeURLs\":[1]}", 400, ""},
      {"POST", "/config", json, "[1,2]", 400, ""},
      {"POST", "/config", json, "nonsense", 400, ""},
      {"POST", "/config", json, std::string(2 * 1024 * 1024, ' '), 413, ""},
  };
  // Every refusal, including the 413, is plain text in UTF-8. The trace shows only the first 40
  // bytes of the body, so the 2 MiB case stays readable.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    auto r = Fetch(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
  // Requests that are not HTTP at all.
  const std::pair<std::string, const char*> raw[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /%zz HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", "HTTP/1.1 400"},
      {"GET /outages HTTP/1.1\r\nHost: " + Host() + "\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"POST /config HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 4"},
      {"GET /outages HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
  };
  // RawExchange sends the bytes exactly as given, so these requests skip any client-side checks.
  // Only the start of the status line is compared. The oversized Content-Length row accepts any
  // 4xx status.
  for (const auto& [request, want] : raw) {
    EXPECT_TRUE(RawExchange(port_, request).starts_with(want)) << request.substr(0, 60);
  }
  // After both loops the fingerprint is unchanged: neither the HTTP-level refusals nor the
  // parameter refusals stored anything.
  EXPECT_EQ(StoredState(), before);
  // LogSince returns the log written during this test. The validation refusals are logged at WARN,
  // together with the reason the parser gave.
  EXPECT_NE(LogSince().find(R"("level":"WARN","msg":"Failed to validate query params.","error":"start request parameter is a not a valid timestamp")"),
            std::string::npos);
  // /stats logs its refusals under a message of its own, separate from the range routes.
  EXPECT_NE(LogSince().find(R"("msg":"Failed to validate stats query params.")"), std::string::npos);
  // The unknown parameter is named in the log exactly as it was sent, case included. That is how
  // "START" is told apart from "start".
  EXPECT_NE(LogSince().find(R"("msg":"Failed to validate query params.","error":"unknown query parameter \"START\"")"),
            std::string::npos);
  EXPECT_NE(LogSince().find(
                R"("msg":"Failed to validate stats query params.","error":"unknown query parameter \"Start\"")"),
            std::string::npos);
}

TEST_F(ServerTest, OutagesAndSessions) {
  // 2024-03-10 in Berlin: 00:00 is 1710025200.
  const std::int64_t day = 1710025200;
  // Starts ten minutes before the day's midnight and ends ten minutes after, so it overlaps the
  // day only partly.
  SeedOutage(day - 600, day + 600);          // across midnight
  SeedOutage(day + 3600, day + 3660);
  // Two days later, so it lies outside the one-day range but is still returned by an unranged GET.
  SeedOutage(day + 2 * 86400, day + 2 * 86400 + 5);  // another day
  // The session runs from two hours before the day starts to two hours after, and it ends with the
  // reason sleep.
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(day - 7200) + "," +
      std::to_string(day + 7200) + ",'sleep')");

  // With no range every outage is returned, newest start first: the body begins with the one two
  // days later.
  auto all = Get("/outages");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("content-type"), "application/json");
  EXPECT_TRUE(all.body.starts_with("[{\"StartedAt\":" + std::to_string(day + 2 * 86400))) << all.body;
  EXPECT_TRUE(all.body.ends_with("}]\n"));

  // The end is the day's last second, day + 86399, so the range covers exactly one day with both
  // ends included.
  const std::string range = "?start=" + std::to_string(day) + "&end=" + std::to_string(day + 86399);
  // Expects the two outages that overlap the day, newest first. The one across midnight comes back
  // clipped to the range: StartedAt is day, not day - 600, and DurationSec is 600, not 1200. The
  // diagnostics code 2 from SeedOutage is expanded into its name plus a short and a long text.
  auto one = Get("/outages" + range);
  const std::string want =
      "[{\"StartedAt\":" + std::to_string(day + 3600) + ",\"EndedAt\":" + std::to_string(day + 3660) +
      ",\"DurationSec\":60,\"EndReason\":\"recovered\",\"NetworkState\":\"{}\",\"Diagnostics\":\"ConnectivityFailure\","
      "\"DiagnosticsShort\":\"Connectivity failure\",\"DiagnosticsLong\":\"Connectivity failure. Your computer could "
      "not reach the Internet during this outage.\",\"Cause\":\"\",\"CauseText\":\"\",\"NetworkStateAfter\":\"\"},"
      "{\"StartedAt\":" +
      std::to_string(day) + ",\"EndedAt\":" + std::to_string(day + 600) +
      ",\"DurationSec\":600,\"EndReason\":\"recovered\",\"NetworkState\":\"{}\",\"Diagnostics\":\"ConnectivityFailure\","
      "\"DiagnosticsShort\":\"Connectivity failure\",\"DiagnosticsLong\":\"Connectivity failure. Your computer could "
      "not reach the Internet during this outage.\",\"Cause\":\"\",\"CauseText\":\"\",\"NetworkStateAfter\":\"\"}]\n";
  EXPECT_EQ(one.body, want);

  // Sessions come whole, not clipped.
  auto sessions = Get("/sessions" + range);
  // The session is reported with its stored start, day - 7200, even though that lies before the
  // range.
  EXPECT_EQ(sessions.body, "[{\"StartedAt\":" + std::to_string(day - 7200) + ",\"EndedAt\":" +
                               std::to_string(day + 7200) + ",\"EndReason\":\"sleep\"}]\n");
  // A range that overlaps no session gives an empty JSON array, not an error.
  EXPECT_EQ(Get("/sessions?start=1&end=2").body, "[]\n");

  // Deleting a day removes what overlaps it, also partly.
  EXPECT_EQ(Fetch(port_, "DELETE", "/outages" + range).status, 200);
  EXPECT_EQ(Scalar("SELECT count(*) FROM outages"), "1");
  // With no query at all, DELETE removes everything and answers 200 with an empty body. A bare "?"
  // is refused instead, as MalformedRequestsChangeNothing shows.
  auto del = Fetch(port_, "DELETE", "/outages");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Get("/outages").body, "[]\n");
}

TEST_F(ServerTest, ConfigReadAndReplace) {
  // Before any save, the answer is the default config plus the time zone.
  auto initial = Get("/config");
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(initial.body, ConfigAnswer(config::ToJson(config::DefaultAppConfig())));

  // Keys are matched without regard to case, an unknown key is ignored, and a charset parameter on
  // the JSON content type is accepted.
  auto set = Fetch(port_, "POST", "/config", {{"Content-Type", "application/json; charset=utf-8"}},
                   R"({"language":"de","Unknown":1,"monitorinterval":3,"PROBEURLS":["http://a.example/"]})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  // What was not sent starts from zero (notifications: on, after 30 s).
  const std::string want =
      R"({"MonitorInterval":3,"ProbeURLs":["http://a.example/"],"ResolveExternalInfo":false,"Language":"de","Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false})";
  // The stored JSON uses the canonical key names and leaves out TimeZone; the answer adds TimeZone
  // through ConfigAnswer.
  EXPECT_EQ(Get("/config").body, ConfigAnswer(want));
  EXPECT_EQ(Scalar("SELECT json FROM config"), want);
  // The store's language getter already reflects the save when the POST returns.
  EXPECT_EQ(config::cfg_store.GetLanguage(), "de");

  // What follows the first JSON value is not read.
  EXPECT_EQ(Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}},
                  R"({"MonitorInterval":9,"ProbeURLs":["http://b.example/"]} trailing)")
                .status,
            200);
  // Language comes back empty, not "de", because each save replaces the whole config instead of
  // merging into the previous one.
  const std::string nine = R"({"MonitorInterval":9,"ProbeURLs":["http://b.example/"],"ResolveExternalInfo":false,"Language":"","Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false})";
  EXPECT_EQ(Scalar("SELECT json FROM config"), nine);

  // A database that cannot store it is not reported as success.
  Sql("DROP TABLE config");
  // Dropping the table makes the database write fail, while the decoding and checking of the body
  // still pass.
  auto failed = Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}},
                      R"({"MonitorInterval":4,"ProbeURLs":["http://c.example/"],"Language":"en"})");
  // The failure is reported as 500 with the generic internal-error text. The database's error
  // appears only in the log.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, std::string(kInternalError) + "\n");
  EXPECT_NE(LogSince().find(R"("level":"ERROR","msg":"Failed to store config.","error":"no such table: config")"),
            std::string::npos);
  // ... and puts nothing in force.
  EXPECT_EQ(Get("/config").body, ConfigAnswer(nine));
}

// Settings the monitor cannot run with are refused with the reason, and
// neither stored nor put in force; the monitor's listener hears nothing.
TEST_F(ServerTest, UnusableConfigIsRefused) {
  // Counts the store's notifications. The counter is atomic because the notifications arrive on
  // server threads while the test thread reads it.
  class Counter : public config::UpdateSubscriber {
   public:
    void OnConfigUpdate(const config::Config&) override { ++heard; }
    std::atomic<int> heard{0};
  };
  auto counter = std::make_shared<Counter>();
  // Subscribes to the process-wide store, so every successful POST in this test reaches the
  // counter.
  config::cfg_store.Subscribe(counter);
  const std::string good = R"({"MonitorInterval":5,"ProbeURLs":["http://a.example/"],"ResolveExternalInfo":true,"Language":"en","Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false})";
  // One good save comes first, so the refusals below have a stored config and a notification count
  // to leave unchanged.
  ASSERT_EQ(Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}}, good).status, 200);
  // Exactly one notification for one save.
  ASSERT_EQ(counter->heard, 1);
  struct Case {
    std::string body;
    std::string want;
  };
  // In the first row the first URL is valid and the second is named, so every URL is checked. The
  // row with only Language has interval 0 and no URLs, yet its refusal is about the URLs. So the
  // URL check runs before the interval check, and only the first problem found is reported.
  const Case cases[] = {
      {R"({"MonitorInterval":5,"ProbeURLs":["http://a.example/","http:example.com"]})",
       R"(Probe URL "http:example.com" cannot be used: it has no host.)"},
      {R"({"MonitorInterval":5,"ProbeURLs":["http://exa mple.com/"]})",
       R"(Probe URL "http://exa mple.com/" cannot be used: it contains a space.)"},
      {R"({"MonitorInterval":5,"ProbeURLs":["http:\\\\a.example\\x"]})",
       R"(Probe URL "http:\\\\a.example\\x" cannot be used: it contains a backslash.)"},
      {R"({"MonitorInterval":5,"ProbeURLs":["http://bücher.example/"]})",
       R"(Probe URL "http://bücher.example/" cannot be used: it contains a character other than ASCII (an international host name is written in its xn-- form).)"},
      {R"({"MonitorInterval":5,"ProbeURLs":["ftp://a.example/"]})",
       R"(Probe URL "ftp://a.example/" cannot be used: it is not an http or https URL.)"},
      {R"({"MonitorInterval":5,"ProbeURLs":["http://%zz"]})",
       R"(Probe URL "http://%zz" cannot be used: its host "%zz" is not a valid host name.)"},
      {R"({"MonitorInterval":5,"ProbeURLs":[]})", "At least one probe URL is needed."},
      {R"({"MonitorInterval":5})", "At least one probe URL is needed."},
      {R"({"Language":"de"})", "At least one probe URL is needed."},
      {R"({"MonitorInterval":0,"ProbeURLs":["http://a.example/"]})",
       "Monitor interval 0 cannot be used: it must be a whole number of seconds from 1 to 65535."},
      {R"({"MonitorInterval":5,"ProbeURLs":["http://a.example/"],"NotifyMinSec":86401})",
       "Notification delay 86401 cannot be used: it must be a whole number of seconds from 0 to 86400."},
      {R"({"MonitorInterval":5,"ProbeURLs":["http://a.example/"],"MetricsTextfile":"../etc"})",
       R"(Metrics directory "../etc" cannot be used: it must be an absolute path.)"},
  };
  // Each refusal is 400 with the reason and a newline as plain text, which is unlike the JSON
  // decoding errors earlier, whose bodies are not compared.
  for (const auto& c : cases) {
    auto r = Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  // Database, store and listener all still hold the good config and exactly one notification.
  EXPECT_EQ(Scalar("SELECT json FROM config"), good);
  EXPECT_EQ(Get("/config").body, ConfigAnswer(good));
  EXPECT_EQ(counter->heard, 1);
  // Unusable settings are logged at ERROR, while the parameter refusals above were logged at WARN.
  EXPECT_NE(LogSince().find(R"("level":"ERROR","msg":"Config cannot be used.","error":"Monitor interval 0 cannot be used)"),
            std::string::npos);
}

// Saves that arrive together are stored and put in force one after
// another: when they are done, the store, its listeners and the database
// all hold the same one.
TEST_F(ServerTest, ConcurrentConfigSavesAgree) {
  // Keeps the last config it was told about. The mutex is needed because notifications come from
  // server threads while the test thread calls Last.
  class Follower : public config::UpdateSubscriber {
   public:
    void OnConfigUpdate(const config::Config& c) override {
      std::lock_guard lock(mu_);
      last_ = c;
    }
    config::Config Last() {
      std::lock_guard lock(mu_);
      return last_;
    }

   private:
    std::mutex mu_;
    config::Config last_;
  };
  auto follower = std::make_shared<Follower>();
  config::cfg_store.Subscribe(follower);
  // Five rounds of twenty simultaneous saves. Each save has its own interval, round * 100 + i + 1
  // (round 2, client 7 gives 208), and its own probe URL, so any mismatch shows which save was
  // kept.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
      // i is captured by value so that each thread builds its own body. round and port_ are
      // captured by reference and stay alive until the joins below.
      clients.emplace_back([&, i] {
        const std::string body = R"({"MonitorInterval":)" + std::to_string(round * 100 + i + 1) +
                                 R"(,"ProbeURLs":["http://127.0.0.1/)" + std::to_string(i) +
                                 R"("],"ResolveExternalInfo":false,"Language":"en"})";
        EXPECT_EQ(Fetch(port_, "POST", "/config", {{"Content-Type", "application/json"}}, body).status, 200);
      });
    }
    // Once every client has joined, whichever save landed last must be the same in the database,
    // the store, the listener and the GET answer.
    for (auto& t : clients) t.join();
    const std::string stored = Scalar("SELECT json FROM config");
    EXPECT_EQ(config::ToJson(config::cfg_store.Get()), stored);
    EXPECT_EQ(config::ToJson(follower->Last()), stored);
    EXPECT_EQ(Get("/config").body, ConfigAnswer(stored));
  }
}

TEST_F(ServerTest, Stats) {
  // On an empty database the day counts are zero and no error is returned, only a warning about
  // the missing sessions.
  auto empty = Get("/stats?firstweekday=sun");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.starts_with(R"({"day":{"Outages":0,)")) << empty.body;
  EXPECT_NE(LogSince().find(R"("level":"WARN","msg":"No monitor sessions read from DB.")"), std::string::npos);

  // Tuesday 1 December 2026, 12:00 in Berlin: the week (Monday first) began
  // on 30 November, in the month before, and its figures reach back there.
  const std::int64_t dec1_noon = 1796122800;
  // Thirty-six hours before noon on 1 December is 00:00 on 30 November: the start of the week when
  // Monday comes first.
  const std::int64_t nov30 = dec1_noon - 36 * 3600;
  // Monitoring runs without a break from the start of that week until the requested moment.
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(nov30) + "," +
      std::to_string(dec1_noon) + ",'sleep')");
  // A 120 s outage at 01:00 on 30 November. It falls in the week but in neither the day nor the
  // month.
  SeedOutage(nov30 + 3600, nov30 + 3600 + 120);
  // A 60 s outage at 11:50 on 1 December. It falls in the day, the week and the month.
  SeedOutage(dec1_noon - 600, dec1_noon - 540);
  // Each period runs from its start up to the given moment. The day and the month both begin on 1
  // December 00:00, giving 43200 s, and the week gives 129600 s. Availability for the day is
  // (43200 - 60) / 43200 = 99.861%. For the week it is (129600 - 180) / 129600 = 99.861%. Both are
  // shown as 99.86%.
  auto r = Get("/stats?firstweekday=mon&start=" + std::to_string(dec1_noon));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"day":{"Outages":1,"TotalDownTimeDurationSec":60,"LongestDownTime":{"Tm":"2026-12-01T11:50:00+01:00","DurationSec":60},"MonitorActiveSec":43200,"PeriodSec":43200,"Availability":"99.86%"},)"
            R"("week":{"Outages":2,"TotalDownTimeDurationSec":180,"LongestDownTime":{"Tm":"2026-11-30T01:00:00+01:00","DurationSec":120},"MonitorActiveSec":129600,"PeriodSec":129600,"Availability":"99.86%"},)"
            R"("month":{"Outages":1,"TotalDownTimeDurationSec":60,"LongestDownTime":{"Tm":"2026-12-01T11:50:00+01:00","DurationSec":60},"MonitorActiveSec":43200,"PeriodSec":43200,"Availability":"99.86%"}})"
            "\n");
}

// /metrics: OpenMetrics unless the scraper asks for the 0.0.4 text, the
// outage counter from the database, the status's state; only GET.
TEST_F(ServerTest, Metrics) {
  // One outage with diagnostics code 2, counted below under ConnectivityFailure.
  SeedOutage(1796122800, 1796122860);
  // Publishing a status sets the connection-state gauge. Without it the state line would not read
  // online.
  broadcaster_->NotifyAll({records::kStateOnline, "", "", ""});
  auto om = Get("/metrics");
  EXPECT_EQ(om.status, 200);
  EXPECT_EQ(om.Header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // A diagnosis with no outages is still listed, with 0.
  EXPECT_NE(om.body.find("pulsevane_outages_total{diagnosis=\"LocalNetworkFailure\"} 0\n"), std::string::npos);
  EXPECT_NE(om.body.find("pulsevane_outages_total{diagnosis=\"ConnectivityFailure\"} 1\n"), std::string::npos);
  EXPECT_NE(om.body.find("pulsevane_connection_state{pulsevane_connection_state=\"online\"} 1\n"), std::string::npos);
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  // The Accept header prefers the 0.0.4 text (q=0.5) over anything else (q=0.1), so the older text
  // format is chosen.
  auto text = Fetch(port_, "GET", "/metrics", {{"Accept", "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}});
  EXPECT_EQ(text.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(text.body.find("# TYPE pulsevane_outages_total counter\n"), std::string::npos);
  // A POST to /metrics is refused like any other method but GET.
  EXPECT_EQ(Fetch(port_, "POST", "/metrics", {{"Content-Type", "application/json"}}, "{}").status, 405);
}

// Availability per network over a range: grouped by Wi-Fi name, kind, VPN
// and provider, most watched first; a bad range is refused.
TEST_F(ServerTest, Networks) {
  // With no sessions or periods the answer is an empty array.
  EXPECT_EQ(Get("/networks").body, "[]\n");
  const std::int64_t t0 = 1796122800;  // 1 December 2026, 12:00 in Berlin
  // Builds the network-state JSON that a Wi-Fi period is stored with.
  const auto wifi = [](const std::string& ssid, const std::string& isp) {
    return R"({"SSID":")" + ssid + R"(","ISP":")" + isp + R"(","IfaceType":"wifi","DefaultIface":{"Name":"wlan0"}})";
  };
  // Opens a network period and closes it. An ASSERT inside this lambda returns only from the
  // lambda, so a failure is recorded but the test body goes on.
  const auto period = [&](std::int64_t from, std::int64_t to, const std::string& state) {
    ASSERT_TRUE(q_->EndNetworkPeriod(ctx_, *q_->StartNetworkPeriod(ctx_, utils::FromUnix(from), state),
                                     utils::FromUnix(to)));
  };
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(t0) + "," +
      std::to_string(t0 + 10000) + ",'app_shutdown')");
  // The SSID carries JSON-escaped quotes, so the stored state holds real quote characters, and the
  // answer escapes them again.
  period(t0, t0 + 2000, wifi("Café \\\"Müller\\\"", "Example Net"));
  period(t0 + 2000, t0 + 8000, wifi("Home", "Fibre & Co"));
  // Same SSID, kind and ISP as the first period, so the two are added up: 2000 + 1000 = 3000 s.
  period(t0 + 8000, t0 + 9000, wifi("Café \\\"Müller\\\"", "Example Net"));  // back again: the same network
  // No SSID or ISP here, so this period forms its own group, marked by its kind and by the VPN
  // flag.
  period(t0 + 9000, t0 + 10000, R"({"IfaceType":"ethernet","VPNActive":true,"DefaultIface":{"Name":"eth0"}})");
  // 60 s inside the first café period.
  SeedOutage(t0 + 100, t0 + 160);
  // 100 s inside the second café period. The café group therefore has 2 outages and 160 s of
  // downtime.
  SeedOutage(t0 + 8500, t0 + 8600);

  const std::string all = Get("/networks").body;
  EXPECT_EQ(all,
            R"([{"Kind":"wifi","SSID":"Home","VPN":false,"ISP":"Fibre \u0026 Co","MonitoredSec":6000,"Outages":0,)"
            R"("DownTimeSec":0,"Availability":"100.00%"},)"
            R"({"Kind":"wifi","SSID":"Café \"Müller\"","VPN":false,"ISP":"Example Net","MonitoredSec":3000,)"
            R"("Outages":2,"DownTimeSec":160,"Availability":"94.66%"},)"
            R"({"Kind":"ethernet","SSID":"","VPN":true,"ISP":"","MonitoredSec":1000,"Outages":0,"DownTimeSec":0,)"
            R"("Availability":"100.00%"}])"
            "\n");
  // A range takes the part inside it (its end is its last second).
  const auto part = Get("/networks?start=" + std::to_string(t0 + 1000) + "&end=" + std::to_string(t0 + 2999));
  // The range t0+1000 to t0+2999 covers 2000 s: 1000 s of the first café period and 1000 s of
  // Home. The café outage at t0+100 lies before the range, so it is not counted.
  EXPECT_EQ(part.status, 200);
  EXPECT_NE(part.body.find(R"("SSID":"Home","VPN":false,"ISP":"Fibre \u0026 Co","MonitoredSec":1000,)"),
            std::string::npos)
      << part.body;
  EXPECT_NE(part.body.find(R"("MonitoredSec":1000,"Outages":0,"DownTimeSec":0)"), std::string::npos) << part.body;
  // Refused ranges: the end missing, start after end, a value that is not a number, start given
  // twice, and an unknown parameter name.
  for (const char* bad : {"/networks?start=5", "/networks?start=10&end=5", "/networks?start=x&end=9",
                          "/networks?start=1&end=2&start=1", "/networks?from=1&end=2"}) {
    EXPECT_EQ(Get(bad).status, 400) << bad;
  }
}

// The daily breakdown against the same answer built the straightforward
// way: two period queries per day.
TEST_F(ServerTest, DailyOutagesMatchPerDayQueries) {
  // Without any monitor session there are no days to report.
  EXPECT_EQ(Get("/dailyoutages").body, "[]\n");  // no session yet

  // now is taken once and reused when building the expected answer, so an open period ends at the
  // same moment on both sides of the comparison.
  const auto now = utils::Clock::now();
  const std::int64_t n = utils::UnixSeconds(now);
  // Sixty days back, across the end of summer time on 25 October 2026.
  const std::int64_t first = utils::UnixSeconds(utils::DayStart(now)) - 60 * 86400 + 5 * 3600;
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(first) + "," +
      std::to_string(first + 20 * 86400) + ",'sleep')");
  // Days 20 to 30 fall between the two sessions and have no monitoring. The second session ends an
  // hour before now.
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(first + 30 * 86400) +
      "," + std::to_string(n - 3600) + ",'app_shutdown')");
  // Twenty outages, one every third day. Each starts (d * 7919) % 80000 s after 05:00 and lasts 60
  // + d * 97 s. For d = 3 that is a start 23757 s in and a length of 351 s.
  for (int d = 0; d < 60; d += 3) {
    const std::int64_t s = first + d * 86400 + (d * 7919) % 80000;
    SeedOutage(s, s + 60 + d * 97);
  }
  // Runs from 23:00 on day 10 to 07:00 on day 11, so it belongs to two reports.
  SeedOutage(first + 10 * 86400 + 18 * 3600, first + 11 * 86400 + 2 * 3600);  // across midnight
  SeedOutage(first + 12 * 86400, first + 12 * 86400 + 30);                    // same start as another
  SeedOutage(first + 12 * 86400, first + 12 * 86400 + 90);

  auto r = Get("/dailyoutages");
  ASSERT_EQ(r.status, 200);

  // Builds the expected JSON with the same writer and language the route uses, but from one outage
  // query and one session query per day.
  const std::string lang = config::cfg_store.GetLanguage();
  utils::json::Writer w;
  w.BeginArray();
  auto first_session = q_->GetFirstMonitorSession(ctx_);
  ASSERT_TRUE(first_session);
  int days = 0;
  // Walks each day from the one the first session started on up to now. Returning true asks for
  // the next day.
  utils::DayRangeIter(utils::DayStart(first_session->started_at), utils::Clock::now(), [&](utils::Time d, auto) {
    const auto end = utils::NextDayStart(d);
    records::DailyOutageReport rep;
    rep.date = utils::FormatDate(d);
    rep.outages = *q_->GetOutages(ctx_, d, end);
    const auto sessions = *q_->GetMonitorSessions(ctx_, d, end);
    rep.monitoring_active = !sessions.empty();
    // Monitored seconds come from the period calculation with no outages, clipped to the day and
    // to the now taken above.
    rep.monitored_sec = stats::CalculatePeriod(d, end, {}, sessions, now).monitor_active_sec;
    records::WriteJson(w, rep, lang);
    ++days;
    return true;
  });
  w.EndArray();
  // Sixty full days back plus today give 61 reports.
  EXPECT_EQ(days, 61);
  // Equal starts may come in either order; otherwise the answers are equal.
  std::string got = r.body, want = w.Take() + "\n";
  EXPECT_EQ(got.size(), want.size());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The day summer time ends has a report of its own.
  EXPECT_NE(r.body.find(R"("Date":"2026-10-25")"), std::string::npos);
  // A day between the two sessions shows an outage list followed by no monitoring and zero
  // seconds.
  EXPECT_NE(r.body.find(R"(],"MonitoringActive":false,"MonitoredSec":0})"), std::string::npos);  // between sessions
  // At least one day is fully covered by a session and reports 86400 s.
  EXPECT_NE(r.body.find(R"("MonitoringActive":true,"MonitoredSec":86400})"), std::string::npos);
}

TEST_F(ServerTest, DailyOutagesEdgeCases) {
  const auto now = utils::Clock::now();
  const std::int64_t n = utils::UnixSeconds(now);
  const std::int64_t today = utils::UnixSeconds(utils::DayStart(now));
  // The session has no end. Its start stays inside today even just after midnight, because it is
  // clamped to the day's start.
  Sql("INSERT INTO monitor_sessions(started_at) VALUES(" + std::to_string(std::max(today, n - 5)) + ")");
  // An outage with no end and an empty network state: it is still going on.
  Sql("INSERT INTO outages(started_at, network_state) VALUES(" + std::to_string(n - 90) + ", '')");  // still going on
  // The open outage's start is clamped to today's start and reported with EndedAt 0; its duration
  // runs up to now.
  auto r = Get("/dailyoutages");
  // One report, for today, with the open outage clipped at now.
  EXPECT_TRUE(r.body.starts_with("[{\"Date\":\"" + utils::FormatDate(now) + "\",\"Outages\":[{\"StartedAt\":" +
                                 std::to_string(std::max(today, n - 90)) + ",\"EndedAt\":0,\"DurationSec\":"))
      << r.body;
  // The open session counts up to now.
  EXPECT_TRUE(r.body.find("\"MonitoringActive\":true,\"MonitoredSec\":") != std::string::npos) << r.body;
  // Exactly two braces: the one day's report and its one outage. The empty network state adds
  // none.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{'), 2);
}

TEST_F(ServerTest, ConnectionStatusStream) {
  // Before anything is published, nothing is sent.
  testing::SseClient early(port_);
  // No response head is written until an event exists, although the subscription is already in
  // place, as the next line checks.
  EXPECT_FALSE(early.Head(300ms));
  ASSERT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 1; }, 5s));

  // The first event releases the head with the event-stream headers and then the event itself. In
  // the expected text the online state is written as 3.
  broadcaster_->NotifyAll({records::kStateOnline, "203.0.113.5", "Example", "Ethernet"});
  auto head = early.Head(5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream");
  EXPECT_EQ(head->Header("cache-control"), "no-cache");
  EXPECT_EQ(head->Header("connection"), "keep-alive");
  EXPECT_EQ(early.Next(5s), R"(data:{"State":3,"PublicIP":"203.0.113.5","ISP":"Example","Connection":"Ethernet"})");

  // A late client gets the last status at once; many listen together.
  std::vector<std::unique_ptr<testing::SseClient>> late;
  // Twenty more clients, each of which gets the last published status first, without waiting for a
  // new one.
  for (int i = 0; i < 20; ++i) late.push_back(std::make_unique<testing::SseClient>(port_));
  for (auto& c : late) EXPECT_EQ(c->Next(5s), R"(data:{"State":3,"PublicIP":"203.0.113.5","ISP":"Example","Connection":"Ethernet"})");
  // A new status reaches every listener, the late ones and the early one alike, as 4 in the
  // expected text.
  broadcaster_->NotifyAll({records::kStateOffline, "", "", ""});
  for (auto& c : late) EXPECT_EQ(c->Next(5s), R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  EXPECT_EQ(early.Next(5s), R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  // Body holds everything the early client has received, starting with the first event.
  EXPECT_TRUE(early.Body().starts_with("data:{\"State\":3,"));

  // Clients that go away leave no subscription behind.
  EXPECT_EQ(broadcaster_->SubscriberCount(), 21u);
  // Destroying the late clients closes their sockets. Their subscriptions and server connections
  // then drop away, leaving only the early one's.
  late.clear();
  EXPECT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 1; }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 1; }, 5s));
}

// A stream whose write throws still ends its subscription; otherwise every
// later status would be offered to a queue nobody reads.
TEST_F(ServerTest, StreamThatFailsToWriteUnsubscribes) {
  // Every writing call throws, Abandon does nothing, and Sent reports false, so the handler fails
  // on its very first write.
  class BrokenWriter final : public ResponseWriter {
   public:
    asio::awaitable<void> Send(StatusCode, Headers, std::string) override { throw Broken(); }
    asio::awaitable<void> StartStream(Headers) override { throw Broken(); }
    asio::awaitable<void> WriteChunk(std::string) override { throw Broken(); }
    void StartBody(StatusCode, Headers) override { throw Broken(); }
    bool TryWriteBody(std::string_view) override { throw Broken(); }
    asio::awaitable<bool> Flush() override { throw Broken(); }
    void Abandon() override {}
    bool Sent() const override { return false; }

   private:
    static std::runtime_error Broken() { return std::runtime_error("connection broke"); }
  };
  // A status is published first so that the handler has something to write straight away instead
  // of waiting for an event.
  broadcaster_->NotifyAll({records::kStateOnline, "", "", "Wi-Fi"});  // an event to write at once
  Request req;
  BrokenWriter w;
  comm::TaskGroup group("stream");
  // The route runs directly, without the HTTP server, on a strand of the fixture's io_context,
  // inside a task group that records how each task ended.
  group.Spawn(asio::make_strand(ioc_), router_->Connstatus(req, w));
  ASSERT_TRUE(group.WaitFor(5s));
  // The exception counts as exactly one failed task, and afterwards the broadcaster has no
  // subscribers left.
  EXPECT_EQ(group.Failures(), 1u);
  EXPECT_EQ(broadcaster_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, ShutdownWithAnOpenStreamTakesTheFullWait) {
  broadcaster_->NotifyAll({records::kStateOnline, "", "", "Wi-Fi"});
  testing::SseClient stream(port_);
  // The stream has received its first event, so it is an open response that Shutdown must wait
  // for.
  ASSERT_TRUE(stream.Next(5s));
  // An idle keep-alive connection closes at once.
  const auto t0 = std::chrono::steady_clock::now();
  // Shutdown waits out the whole two-second limit because the stream does not end on its own. It
  // then returns the deadline error.
  auto r = Shutdown(2s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(comm::kErrDeadlineExceeded));
  EXPECT_GE(took, 2s);
  // The upper bound leaves room for a slow machine.
  EXPECT_LT(took, 5s);
  // When the deadline has passed the stream is closed anyway. Serve then reports the server closed
  // (1, not 2), and neither subscriptions nor connections remain.
  EXPECT_TRUE(stream.Closed(5s));
  EXPECT_TRUE(testing::Eventually([&] { return serve_ended_ == 1; }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 0; }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }, 5s));
}

TEST_F(ServerTest, ShutdownWithoutStreamsIsQuick) {
  // Leaves at most an idle kept-alive connection, which Shutdown can close at once.
  EXPECT_EQ(Get("/outages").status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(testing::Eventually([&] { return serve_ended_ == 1; }, 5s));
  // A status of 0 is how the test reads "no answer": the listening socket is gone.
  EXPECT_EQ(Fetch(port_, "GET", "/outages").status, 0);  // nobody listens any more
}

// A handler that throws costs its own connection and nothing else: the
// client gets a 500 (or, once the answer has begun, the close), the server
// goes on serving, and nothing is left open for Shutdown to wait for.
TEST_F(ServerTest, HandlerExceptionsEndOnlyTheirConnection) {
  // Count how Serve ends for this second server.
  std::atomic<int> closed{0}, failed{0};
  // A second server on the fixture's io_context with a handler that throws. It throws before
  // writing for /fail, and after the stream head and one event for /connstatus.
  HttpServer server(ioc_, [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/fail") throw std::runtime_error("boom");
    if (req.path == "/connstatus") {  // the path the stream client asks for
      Headers stream_headers;
      co_await w.StartStream(stream_headers);
      co_await w.WriteChunk("data:first\n\n");
      throw std::runtime_error("stream broke");
    }
    Headers headers;
    co_await w.Send(StatusCode::kOk, headers, "fine");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const unsigned short port = server.Port();
  // Counts a closed end separately from a failure, so the end of the test can tell a clean
  // shutdown from a failed Serve.
  server.Serve([&](const utils::Error& e) { ++(e.Is(kErrServerClosed) ? closed : failed); });

  // Nothing sent yet: a 500, and the request behind it on the same
  // connection is not served because the connection ends.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Both requests go out in one write. The /ok request is already buffered when /fail throws.
  const std::string raw =
      RawExchange(port, "GET /fail HTTP/1.1\r\n" + host + "\r\nGET /ok HTTP/1.1\r\n" + host + "\r\n");
  // Nothing follows the 500 body, so the second request was dropped along with the connection.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n500 Internal Server Error\n")) << raw;

  // A stream already under way: the client keeps what was sent and sees the
  // server close; the server forgets the connection although the client
  // still holds its end.
  testing::SseClient stream(port);
  auto head = stream.Head(5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(stream.Next(5s), "data:first");
  // The client sees the server close the connection after the event it already has.
  EXPECT_TRUE(stream.Closed(5s));
  EXPECT_TRUE(testing::Eventually([&] { return server.OpenConnections() == 0; }, 5s));

  // A fresh connection is still served: the failures did not stop the server.
  auto ok = Fetch(port, "GET", "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
  // Both failures are logged at ERROR with the path and the exception's message.
  const std::string log = LogSince();
  EXPECT_NE(log.find(R"("level":"ERROR","msg":"HTTP handler failed.","path":"/fail","error":"boom")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("msg":"HTTP handler failed.","path":"/connstatus","error":"stream broke")"),
            std::string::npos);

  EXPECT_TRUE(testing::Eventually([&] { return server.OpenConnections() == 0; }, 5s));
  // The context expires after 2 s; cancel stays alive until the end of the test.
  auto [ctx, cancel] = comm::WithTimeout(comm::Context::Background(), 2s);
  EXPECT_TRUE(server.Shutdown(ctx));
  // Join must succeed before server, which lives on the stack, is destroyed while the fixture's
  // threads still run its tasks.
  ASSERT_TRUE(server.Join());
  // Serve ends exactly once, as closed, never as failed.
  EXPECT_TRUE(testing::Eventually([&] { return closed == 1; }, 5s));
  EXPECT_EQ(failed, 0);
}

TEST_F(ServerTest, KeepAliveConnectionsServeSeveralRequests) {
  const std::string get = "GET /outages HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  const std::string last = "GET /config HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n";
  // All three requests go out in one write. The last one asks the server to close, which ends the
  // exchange.
  const std::string raw = RawExchange(port_, get + get + last);
  std::size_t answers = 0;
  // Each search restarts one byte past the previous match, so every status line is counted once.
  for (auto p = raw.find("HTTP/1.1 200 OK"); p != std::string::npos; p = raw.find("HTTP/1.1 200 OK", p + 1)) ++answers;
  EXPECT_EQ(answers, 3u) << raw;
  // The last answer, the config, ends the received bytes.
  EXPECT_TRUE(raw.ends_with(ConfigAnswer(config::ToJson(config::DefaultAppConfig()))));
}

TEST_F(ServerTest, VanishingClientsCostNothing) {
  // Half a request, then gone; a request whose answer nobody reads; a
  // stream that closes before anything was published.
  RawExchange(port_, "GET /outa", 50ms);
  // Waits 0 ms, so the answer is written to a client that does not read it.
  RawExchange(port_, "GET /dailyoutages HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", 0ms);
  {
    testing::SseClient s(port_);
    // The inner block ends right after the subscription exists, closing the stream before anything
    // was published.
    EXPECT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 1; }, 5s));
  }
  // Neither the dropped requests nor the closed stream leave a connection or a subscription
  // behind, and the server still answers.
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 0; }, 5s));
  EXPECT_EQ(Get("/outages").status, 200);
}

// Requests whose head two HTTP readers could take differently are refused
// before anything of them is served; an absolute-form target speaks for the
// Host header, as HTTP/1.1 asks.
TEST_F(ServerTest, AmbiguousRequestsAreRefused) {
  SeedOutage(1700000000, 1700000060);
  const std::string before = StoredState();
  const std::string port = std::to_string(port_);
  const std::string host = "Host: " + Host() + "\r\n";
  // What a server that takes a body-carrying request as bodiless would
  // serve next: it must never run.
  const std::string smuggled = "DELETE /outages HTTP/1.1\r\n" + host + "\r\n";
  const std::string json_post = "POST /config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  // One 2-byte chunk, "{}", followed by the final zero-size chunk.
  const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string status_line;
    std::string body;
  };
  // A second Host header is refused even when it repeats the first. An absolute-form target
  // decides the host, whatever the Host header says. Our own authority in capitals with only a
  // query is served as "/", that is, the index page. Any Transfer-Encoding other than chunked
  // alone, in one field or two, and any Transfer-Encoding on HTTP/1.0 gets 400. "Chunked" alone in
  // any case is read. A content-type parameter with no value is refused as not JSON.
  const std::vector<Case> cases{
      {"two Host headers", "GET /outages HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"two Host headers, the second foreign", "GET /outages HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n",
       "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"absolute form, foreign authority", "GET http://evil.example/outages HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403 ", "Host not allowed.\n"},
      {"absolute form, foreign name on our port",
       "GET http://evil.example:" + port + "/outages HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 403 ",
       "Host not allowed.\n"},
      {"absolute form, foreign authority, changing", "DELETE http://evil.example/outages HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403 ", "Host not allowed.\n"},
      {"absolute form, own authority (the Host header does not count)",
       "GET http://" + Host() + "/outages HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
       "[{\"StartedAt\":1700000000,"},
      {"absolute form, own authority in capitals, a query and no path",
       "GET HTTP://LOCALHOST:" + port + "?start=1&end=2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 ",
       "<!doctype html>"},
      {"Transfer-Encoding: gzip", json_post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 400 ",
       "400 Bad Request\n"},
      {"Transfer-Encoding: gzip, chunked", json_post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body + smuggled,
       "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"Transfer-Encoding: gzip and chunked in two fields",
       json_post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled,
       "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"Transfer-Encoding: chunked, gzip", json_post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /config HTTP/1.0\r\n" + host + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body + smuggled,
       "HTTP/1.1 400 ", "400 Bad Request\n"},
      {"Transfer-Encoding: chunked alone is read", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked_body,
       "HTTP/1.1 200 ", "<!doctype html>"},
      {"a media type parameter without a value",
       "POST /config HTTP/1.1\r\n" + host +
           "Content-Type: application/json; charset\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 400 ", "Config payload doesn't have application/json content type.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is compared from just past the first blank line.
    const std::string raw = RawExchange(port_, c.raw);
    EXPECT_TRUE(raw.starts_with(c.status_line)) << raw;
    const auto body = raw.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << raw;
    EXPECT_TRUE(raw.substr(body + 4).starts_with(c.body)) << raw;
    // One answer, and the connection closed after it.
    EXPECT_EQ(raw.find("HTTP/1.", 1), std::string::npos) << raw;
  }
  // Neither the refused requests nor the smuggled DELETE behind them changed the outages or the
  // config.
  EXPECT_EQ(StoredState(), before);
}

// HTTP/1.0 has no chunked coding: the status stream is the events' raw
// bytes, and its end is the connection's close.
TEST_F(ServerTest, StatusStreamToAnHttp10Client) {
  const std::string online = R"(data:{"State":3,"PublicIP":"203.0.113.5","ISP":"Example","Connection":"Ethernet"})"
                             "\n\n";
  const std::string offline = R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})"
                              "\n\n";
  broadcaster_->NotifyAll({records::kStateOnline, "203.0.113.5", "Example", "Ethernet"});
  // Even when asked to keep alive, an HTTP/1.0 stream has to end by closing, because it has no
  // chunk framing.
  const std::string request = "GET /connstatus HTTP/1.0\r\nHost: " + Host() + "\r\nConnection: keep-alive\r\n\r\n";
  // Two connections, so that one can leave while the other stays until shutdown.
  testing::Connection leaving(port_), staying(port_);
  ASSERT_TRUE(leaving.Send(request));
  ASSERT_TRUE(staying.Send(request));
  for (auto* c : {&leaving, &staying}) {
    ASSERT_TRUE(c->WaitFor("\r\n\r\n" + online, 5s)) << c->Received();
    const std::string& r = c->Received();
    // The head is kept up to and including its last header's CRLF, so searching it cannot hit the
    // body.
    const std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    // Neither framing header appears, and the server does not agree to keep the connection alive.
    for (const char* absent : {"Transfer-Encoding", "Content-Length", "keep-alive"}) {
      EXPECT_EQ(head.find(absent), std::string::npos) << head;
    }
  }
  broadcaster_->NotifyAll({records::kStateOffline, "", "", ""});
  for (auto* c : {&leaving, &staying}) {
    // The offline event follows the online one directly, with no chunk sizes between them.
    ASSERT_TRUE(c->WaitFor(online + offline, 5s)) << c->Received();
    EXPECT_TRUE(c->Received().ends_with("\r\n\r\n" + online + offline)) << c->Received();
  }

  // A client that leaves ends its stream.
  leaving.Close();
  // Closing one client ends that stream's subscription and connection. The other is left
  // untouched.
  EXPECT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 1; }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 1; }, 5s));
  // The server's shutdown ends the other: after the events (and, if it
  // still gets through, the goodbye) the connection closes.
  EXPECT_FALSE(Shutdown(200ms));
  ASSERT_TRUE(staying.Closed(5s));
  const std::string& r = staying.Received();
  const std::string body = r.substr(r.find("\r\n\r\n") + 4);
  ASSERT_TRUE(body.starts_with(online + offline)) << body;
  // Whatever follows the two events must be empty or a leading part of the goodbye event named
  // here, because the close may cut it off.
  EXPECT_TRUE(std::string("data:goodbuy\n\n").starts_with(body.substr(online.size() + offline.size()))) << body;
}

// Time limits short enough for a test; the order between them matters
// below: the head's and the body's pass well before the idle one.
class DeadlineTest : public ServerTest {
 protected:
  // The head and body limits are far below the idle limit, so the stalled connections close well
  // before the kept-alive one.
  static constexpr auto kHead = 400ms;
  static constexpr auto kBody = 400ms;
  static constexpr auto kIdle = 2000ms;
  static constexpr auto kMargin = 3s;  // a loaded machine's slack, for upper bounds only
  // Only the three timeouts are changed. Every other limit keeps its default.
  ServerLimits Limits() const override {
    ServerLimits limits;
    limits.head_timeout = kHead;
    limits.body_timeout = kBody;
    limits.idle_timeout = kIdle;
    return limits;
  }
};

TEST_F(DeadlineTest, StalledAndIdleConnectionsCloseStreamsStay) {
  using Clock = std::chrono::steady_clock;
  // One stream still waits for its first event, one has begun.
  testing::SseClient quiet(port_);
  ASSERT_TRUE(testing::Eventually([&] { return broadcaster_->SubscriberCount() == 1; }, 5s));
  broadcaster_->NotifyAll({records::kStateOnline, "", "", "Wi-Fi"});
  testing::SseClient streaming(port_);
  ASSERT_TRUE(streaming.Next(5s));
  ASSERT_TRUE(quiet.Next(5s));

  const std::string host = "Host: " + Host() + "\r\n";
  const auto t0 = Clock::now();
  // silent sends nothing, half_head stops inside a header name, half_body promises 100 body bytes
  // and sends 10, and idle completes one request and then stays open.
  testing::Connection silent(port_), half_head(port_), half_body(port_), idle(port_);
  ASSERT_TRUE(half_head.Send("GET /outages HTTP/1.1\r\nHo"));
  ASSERT_TRUE(half_body.Send("POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n0123456789"));
  ASSERT_TRUE(idle.Send("GET /outages HTTP/1.1\r\n" + host + "\r\n"));
  // The answer to the idle connection's request is in, so from now on it only waits for a next
  // request.
  ASSERT_TRUE(idle.WaitFor("[]\n", 5s));
  const auto idle_since = Clock::now();

  // Nothing closes before its limit...
  std::this_thread::sleep_for(kHead / 2);
  // Halfway through the head limit, none of the four has been closed.
  for (auto* c : {&silent, &half_head, &half_body, &idle}) EXPECT_FALSE(c->Closed(0ms));
  // ...and the stalled requests close once it has passed.
  EXPECT_TRUE(silent.Closed(kHead + kMargin));
  EXPECT_TRUE(half_head.Closed(kHead + kMargin));
  // The stalled body closes on the body limit.
  EXPECT_TRUE(half_body.Closed(kBody + kMargin));
  EXPECT_GE(Clock::now() - t0, std::min(kHead, kBody));
  // The server closed the partial head without writing any answer to it.
  EXPECT_EQ(half_head.Received(), "");  // just closed, nothing to read
  // A kept-alive connection waits longer than a request may take to arrive.
  if (Clock::now() - idle_since < kIdle - 500ms) {
    EXPECT_FALSE(idle.Closed(0ms));
  }
  // The idle connection closes too, once its longer limit passes.
  EXPECT_TRUE(idle.Closed(kIdle + kMargin));
  // The server's idle time runs from its last write, a moment before this
  // side had read the answer.
  EXPECT_GE(Clock::now() - idle_since, kIdle - 100ms);

  // A head sent a byte at a time gains nothing by it.
  // Timed from before the connection opens: its deadline runs from then.
  const auto t1 = Clock::now();
  // trickle's head deadline starts when it connects, so t1 is taken before it opens.
  testing::Connection trickle(port_);
  const std::string head = "GET /outages HTTP/1.1\r\n" + host + "X-Padding: " + std::string(200, 'a');
  std::size_t sent = 0;
  // Each pass waits up to 50 ms for a close, then sends one byte. The index wraps around the head,
  // so the 200 padding bytes never finish the head. The loop stops at the limit plus margin in
  // case the server never closes the connection.
  while (!trickle.Closed(50ms) && Clock::now() - t1 < kHead + kMargin) {
    trickle.Send(head.substr(sent++ % head.size(), 1));
  }
  EXPECT_TRUE(trickle.Closed(0ms));
  // Feeding one byte at a time did not extend the head deadline.
  EXPECT_GE(Clock::now() - t1, kHead);

  // The streams outlived every limit and still carry events.
  broadcaster_->NotifyAll({records::kStateOffline, "", "", ""});
  // Both streams outlived every timeout and still receive new events.
  EXPECT_EQ(streaming.Next(5s), R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  EXPECT_EQ(quiet.Next(5s), R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");
  // Only the two streams remain open.
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 2; }, 5s));
}

class CapTest : public ServerTest {
 protected:
  // A small connection cap, so a test can reach it with a handful of sockets.
  static constexpr std::size_t kCap = 8;
  ServerLimits Limits() const override {
    ServerLimits limits;
    limits.max_connections = kCap;
    return limits;
  }
  // Waits up to 5 s for the server's count to reach n. It returns false if the count never gets
  // there.
  bool OpenConnectionsSettleAt(std::size_t n) {
    return testing::Eventually([&] { return server_->OpenConnections() == n; }, 5s);
  }
};

// At the cap a new request is served at once, and the connection that has
// waited longest for a request of its own is closed to make room.
TEST_F(CapTest, TheLongestIdleConnectionMakesRoom) {
  const std::string get = "GET /outages HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  // The first has sent nothing at all: it has waited since it connected.
  std::vector<std::unique_ptr<testing::Connection>> idle;
  // Sends nothing, so it has waited since it connected.
  idle.push_back(std::make_unique<testing::Connection>(port_));
  ASSERT_TRUE(OpenConnectionsSettleAt(1));
  // Seven more connections, each completing one request and then staying kept alive, fill the cap
  // of 8.
  for (std::size_t i = 1; i < kCap; ++i) {
    idle.push_back(std::make_unique<testing::Connection>(port_));
    ASSERT_TRUE(idle.back()->Send(get));
    ASSERT_TRUE(idle.back()->WaitFor("[]\n", 5s));
  }
  ASSERT_TRUE(OpenConnectionsSettleAt(kCap));

  // The new request is served and idle[0], which has waited longest, is closed to make room.
  EXPECT_EQ(Get("/outages").status, 200);
  EXPECT_TRUE(idle[0]->Closed(5s));
  // Seven remain open, which implies the Get's own connection is gone after its answer.
  ASSERT_TRUE(OpenConnectionsSettleAt(kCap - 1));
  for (std::size_t i = 1; i < kCap; ++i) EXPECT_FALSE(idle[i]->Closed(0ms)) << i;

  // At the cap again with a newer silent connection: now the first of the
  // kept-alive ones has waited longest.
  testing::Connection newer(port_);
  ASSERT_TRUE(OpenConnectionsSettleAt(kCap));
  EXPECT_EQ(Get("/outages").status, 200);
  EXPECT_TRUE(idle[1]->Closed(5s));
  ASSERT_TRUE(OpenConnectionsSettleAt(kCap - 1));
  // The newest silent connection is not the one closed.
  EXPECT_FALSE(newer.Closed(0ms));
  for (std::size_t i = 2; i < kCap; ++i) EXPECT_FALSE(idle[i]->Closed(0ms)) << i;
  // Those left serve as before.
  for (std::size_t i = 2; i < kCap; ++i) {
    ASSERT_TRUE(idle[i]->Send("GET /config HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"));
    EXPECT_TRUE(idle[i]->WaitFor("\"Language\"", 5s)) << i;
  }
}

// When no connection is idle (every one is a stream), the newcomer is
// answered 503 and the streams go on undisturbed.
TEST_F(CapTest, WhenEveryConnectionIsBusyTheNewcomerIsRefused) {
  broadcaster_->NotifyAll({records::kStateOnline, "", "", "Wi-Fi"});
  std::vector<std::unique_ptr<testing::SseClient>> streams;
  // Every slot holds a stream that has received its first event, so no connection is idle.
  for (std::size_t i = 0; i < kCap; ++i) {
    streams.push_back(std::make_unique<testing::SseClient>(port_));
    ASSERT_TRUE(streams.back()->Next(5s));
  }
  // With no idle connection to close, the newcomer gets a 503, is told it will be closed, and no
  // stream is dropped.
  auto refused = Get("/outages");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many open connections.\n");
  EXPECT_EQ(refused.Header("connection"), "close");

  broadcaster_->NotifyAll({records::kStateOffline, "", "", ""});
  for (auto& s : streams) EXPECT_EQ(s->Next(5s), R"(data:{"State":4,"PublicIP":"","ISP":"","Connection":""})");

  // Once a stream ends there is room again.
  streams.pop_back();
  ASSERT_TRUE(OpenConnectionsSettleAt(kCap - 1));
  EXPECT_EQ(Get("/outages").status, 200);
}

// Ranges anywhere in the signed 64-bit seconds, far beyond the years a
// time value holds. Reading asks for a range within the whole days a Time
// holds and refuses any other; deleting takes any range and removes exactly
// what it overlaps (the limits of a Time stand for the far ends).
TEST_F(ServerTest, FarAndExtremeRanges) {
  // A's outage lasts 60 s and B's lasts 600 s. Both are reseeded before every case.
  const std::string a = "1700000000", b = "1710000000";  // A: [A, A+60], B: [B, B+600]
  const std::string min = std::to_string(std::numeric_limits<std::int64_t>::min());
  const std::string max1 = std::to_string(std::numeric_limits<std::int64_t>::max() - 1);
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  // The first and last seconds a read may ask for, and the values just outside them.
  const std::string first = std::to_string(kFirstRangeSecond), last = std::to_string(kLastRangeSecond);
  const std::string before_first = std::to_string(kFirstRangeSecond - 1);
  const std::string after_last = std::to_string(kLastRangeSecond + 1);
  struct Case {
    const char* method;
    std::string target;
    int status;
    // GET /outages and /sessions: the StartedAt of the answer, in order.
    // DELETE: the started_at of the outages left. /stats: the day, week and
    // month outage counts.
    std::string want;
  };
  // A range start clips an outage: start=1700000059 reports A from 1700000059. For DELETE, an
  // outage that ends exactly at the range start is kept (start=1700000060 leaves A), while one
  // that starts exactly at the range end is removed (end=A removes A). A refused DELETE leaves
  // both A and B. For /stats only B's start, 1710000300 - 300, lies in its day, week and month;
  // far-off starts give zeros instead of a refusal.
  const std::vector<Case> cases{
      {"GET", "/outages?start=1&end=9000000000", 200, b + "," + a},
      {"GET", "/outages?start=" + first + "&end=" + last, 200, b + "," + a},
      {"GET", "/outages?start=" + first + "&end=" + a, 200, a},
      {"GET", "/outages?start=" + first + "&end=1699999999", 200, ""},
      {"GET", "/outages?start=1700000059&end=" + last, 200, b + ",1700000059"},
      {"GET", "/outages?start=" + last + "&end=" + last, 200, ""},
      {"GET", "/outages?start=" + first + "&end=" + first, 200, ""},
      {"GET", "/sessions?start=" + first + "&end=" + last, 200, "1705000000"},
      // Beyond those days: refused, not clamped to the limits of a Time.
      {"GET", "/outages?start=" + before_first + "&end=" + a, 400, ""},
      {"GET", "/outages?start=" + a + "&end=" + after_last, 400, ""},
      {"GET", "/outages?start=1&end=10000000000", 400, ""},
      {"GET", "/outages?start=-9300000000&end=9300000000", 400, ""},
      {"GET", "/outages?start=" + min + "&end=" + max1, 400, ""},
      {"GET", "/outages?start=9300000000&end=9400000000", 400, ""},
      {"GET", "/outages?start=9223372036&end=" + max1, 400, ""},
      {"GET", "/outages?start=" + min + "&end=-9300000000", 400, ""},
      {"GET", "/outages?start=-62135596800&end=-62135596700", 400, ""},
      {"GET", "/sessions?start=20046744074&end=20346744074", 400, ""},
      {"GET", "/sessions?start=1&end=" + after_last, 400, ""},
      {"GET", "/csv?start=1&end=" + after_last, 400, ""},
      {"GET", "/pdf?start=" + before_first + "&end=1", 400, ""},
      {"DELETE", "/outages?start=20046744074&end=20346744074", 200, a + "," + b},
      {"DELETE", "/outages?start=9223372036&end=" + max1, 200, a + "," + b},
      {"DELETE", "/outages?start=" + min + "&end=-9300000000", 200, a + "," + b},
      {"DELETE", "/outages?start=" + min + "&end=1699999999", 200, a + "," + b},
      {"DELETE", "/outages?start=" + min + "&end=" + a, 200, b},
      {"DELETE", "/outages?start=1700000060&end=9300000000", 200, a},
      {"DELETE", "/outages?start=-9300000000&end=9300000000", 200, ""},
      {"DELETE", "/outages?start=" + min + "&end=" + max1, 200, ""},
      {"DELETE", "/outages?start=-62135596800&end=" + a, 200, b},
      {"GET", "/stats?firstweekday=mon&start=1710000300", 200, "1,1,1"},
      {"GET", "/stats?firstweekday=mon&start=9300000000", 200, "0,0,0"},
      {"GET", "/stats?firstweekday=mon&start=20046744074", 200, "0,0,0"},
      {"GET", "/stats?firstweekday=sun&start=-9300000000", 200, "0,0,0"},
      {"GET", "/stats?firstweekday=mon&start=" + min, 200, "0,0,0"},
      {"GET", "/stats?firstweekday=mon&start=" + max, 200, "0,0,0"},
      // One sign at most; a value must be a signed 64-bit integer.
      {"GET", "/outages?start=+-100&end=5", 400, ""},
      {"GET", "/outages?start=1&end=-+100", 400, ""},
      {"GET", "/sessions?start=+-100&end=5", 400, ""},
      {"DELETE", "/outages?start=+-100&end=" + max1, 400, a + "," + b},
      {"DELETE", "/outages?start=-9223372036854775809&end=5", 400, a + "," + b},
      {"DELETE", "/outages?start=1&end=" + max, 400, a + "," + b},
      {"GET", "/stats?firstweekday=mon&start=+-100", 400, ""},
  };
  // Captures each StartedAt, a minus sign allowed, and each Outages count.
  const std::regex started(R"("StartedAt":(-?\d+))");
  const std::regex outages(R"("Outages":(\d+))");
  // Joins the first capture group of every match with commas, in body order. No match gives the
  // empty string.
  auto all = [](const std::string& text, const std::regex& re) {
    std::string out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      out += (out.empty() ? "" : ",") + (*it)[1].str();
    }
    return out;
  };
  // One session, which /sessions returns and /stats counts.
  Sql("INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(1705000000, 1705000100, 'sleep')");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Every case starts from the same two outages, so the result of a DELETE cannot affect the
    // cases after it.
    Sql("DELETE FROM outages");
    SeedOutage(1700000000, 1700000060);
    SeedOutage(1710000000, 1710000600);
    auto r = Fetch(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // For DELETE the check is what is left in the table, ascending. A refused DELETE is checked
    // the same way, and its expected text lists both outages.
    if (std::string(c.method) == "DELETE") {
      EXPECT_EQ(Scalar("SELECT ifnull(group_concat(started_at), '') FROM (SELECT started_at FROM outages ORDER BY 1)"),
                c.want);
    } else if (c.status == 200) {
      // Successful reads are compared by their StartedAt list, or by the three outage counts for
      // /stats.
      EXPECT_EQ(all(r.body, c.target.starts_with("/stats") ? outages : started), c.want) << r.body;
    } else {
      // Every refused read carries the same validation message.
      EXPECT_EQ(r.body, "Failed to validate query params.\n");
    }
  }
}

}  // namespace
}  // namespace pulsevane::api::routes
