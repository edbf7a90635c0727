/*
 * Tests the route helpers against tables of inputs. ValidateDateRange reads a DateRange from a
 * request target's query string, and RangeWithinRecord bounds that range by what a record Time can
 * hold. HasContentType matches a media type in the Content-Type header, and ReportTimes picks a
 * report period from a range or from the records. FileTree serves embedded files as a directory
 * tree. The messages are compared exactly, so their text is part of what is tested.
 */
#include "api/routes/router.h"

#include <gtest/gtest.h>

#include <limits>

namespace pulsevane::api::routes {
namespace {

// A request with `target` as received: the range is read from it.
Request WithTarget(std::string target) {
  Request r;
  r.target = std::move(target);
  return r;
}

TEST(ValidateDateRangeTest, Table) {
  // The end value is checked at the int64 limit and one below it. The limit is refused as too
  // large and one below is accepted, which fits the half-open end at end + 1 checked by Times()
  // below.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string max1 = std::to_string(std::numeric_limits<std::int64_t>::max() - 1);
  const std::string kInvalidStart = "start request parameter is a not a valid timestamp";
  const std::string kInvalidEnd = "end request parameter is a not a valid timestamp";
  struct Case {
    std::string target;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;  // none: fails
    std::string error;
  };
  // With no query the result is {0, 0}. A zero start counts as not given, so start=0&end=100 is
  // refused while -20..-10 is accepted. Escapes are decoded before parsing: %2B becomes a '+' sign
  // and yields 7, but a literal '+' decodes to a space and is invalid.
  const std::vector<Case> cases{
      // Only a target without a query string names no range.
      {"/outages", std::make_pair(0, 0), ""},
      {"/outages?start=5", std::nullopt, kInvalidEnd},
      {"/outages?start=&end=5", std::nullopt, kInvalidStart},
      {"/outages?end=", std::nullopt, kInvalidStart},
      {"/outages?start&end=5", std::nullopt, kInvalidStart},
      {"/outages?start=0&end=100", std::nullopt, "\"start\" and \"end\" valid query parameters should be specified"},
      {"/outages?start=100&end=50", std::nullopt, "start request parameter must not be after end"},
      {"/outages?start=100&end=100", std::make_pair(100, 100), ""},
      {"/outages?end=100&start=100", std::make_pair(100, 100), ""},
      {"/outages?start=-20&end=-10", std::make_pair(-20, -10), ""},
      {"/outages?start=%2B7&end=9", std::make_pair(7, 9), ""},
      {"/outages?st%61rt=7&end=%39", std::make_pair(7, 9), ""},  // escapes that decode to the names
      {"/outages?start=+7&end=9", std::nullopt, kInvalidStart},   // '+' is a space
      {"/outages?start=1&end=" + max, std::nullopt, "end request parameter is too large"},
      {"/outages?start=1&end=" + max1, std::make_pair(1, std::numeric_limits<std::int64_t>::max() - 1), ""},
      {"/outages?start=1&end=99999999999999999999", std::nullopt, kInvalidEnd},
      {"/outages?start=1.5&end=2", std::nullopt, kInvalidStart},
      {"/outages?start=%201&end=2", std::nullopt, kInvalidStart},
      // Anything but exactly start and end, well formed, is refused.
      {"/outages?", std::nullopt, "query string is empty"},
      {"/outages?other=1", std::nullopt, "unknown query parameter \"other\""},
      {"/outages?START=1&END=2", std::nullopt, "unknown query parameter \"START\""},
      {"/outages?start=1&end=2&x=3", std::nullopt, "unknown query parameter \"x\""},
      {"/outages?start;=1&end;=2", std::nullopt, "unknown query parameter \"start;\""},
      {"/outages?start%zz=1&end%zz=2", std::nullopt, "query parameter \"start%zz=1\" is not valid URL encoding"},
      {"/outages?start=%zz&end=%zz", std::nullopt, "query parameter \"start=%zz\" is not valid URL encoding"},
      {"/outages?start=1&end=2%", std::nullopt, "query parameter \"end=2%\" is not valid URL encoding"},
      {"/outages?start=1&end=2%4", std::nullopt, "query parameter \"end=2%4\" is not valid URL encoding"},
      {"/outages?start=3&start=3&end=4", std::nullopt, "start request parameter is given more than once"},
      {"/outages?start=1&&end=2", std::nullopt, "query string has an empty parameter"},
      {"/outages?start=1&end=2&", std::nullopt, "query string has an empty parameter"},
      {"/outages?&", std::nullopt, "query string has an empty parameter"},
      // An absolute-form target carries its query the same way.
      {"http://127.0.0.1:1?start=1&end=2", std::make_pair(1, 2), ""},
      {"http://127.0.0.1:1/outages?Start=1&end=2", std::nullopt, "unknown query parameter \"Start\""},
  };
  for (const auto& c : cases) {
    auto r = ValidateDateRange(WithTarget(c.target));
    SCOPED_TRACE(c.target);
    // ASSERT stops the whole test on a mismatch, so later cases go unchecked. When the call
    // failed, its message is streamed so an unexpected refusal shows why.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
    // Success is checked by both ends of the range and failure only by the exact message.
    if (r) {
      EXPECT_EQ(r->start, c.want->first);
      EXPECT_EQ(r->end, c.want->second);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // One second, half-open.
  const auto [start, end] = DateRange{100, 100}.Times();
  // Times() makes the end exclusive: DateRange{100, 100} covers the single second from 100 up to
  // 101.
  EXPECT_EQ(utils::UnixSeconds(start), 100);
  EXPECT_EQ(utils::UnixSeconds(end), 101);
}

// A range that reads records lies within the whole days a Time holds; the
// limits themselves and everything between are taken.
TEST(RangeWithinRecordTest, Bounds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax1 = std::numeric_limits<std::int64_t>::max() - 1;
  const std::string kEarly = "start request parameter is before 1677-09-22T00:00:00Z (-9223286400), "
                             "the earliest time the record can hold";
  const std::string kLate = "end request parameter is after 2262-04-10T23:59:59Z (9223286399), "
                            "the latest time the record can hold";
  struct Case {
    DateRange range;
    std::string error;  // empty: held
  };
  // kFirstRangeSecond and kLastRangeSecond are themselves accepted, and one second past either is
  // refused. When both ends are out, as in {kMin, kMax1}, the start's error is the one reported.
  const std::vector<Case> cases{
      {{0, 0}, ""},
      {{kFirstRangeSecond, kLastRangeSecond}, ""},
      {{kFirstRangeSecond, kFirstRangeSecond}, ""},
      {{kLastRangeSecond, kLastRangeSecond}, ""},
      {{-1, 1}, ""},
      {{kFirstRangeSecond - 1, 1}, kEarly},
      {{1, kLastRangeSecond + 1}, kLate},
      {{-62135596800, -62135596700}, kEarly},  // 0001-01-01
      {{1, 9223372036854775806}, kLate},
      {{253402300799, 253402300799}, kLate},   // 9999-12-31T23:59:59Z
      {{-utils::kMaxUnixSeconds, 1}, kEarly},  // held by a Time, not whole days
      {{1, utils::kMaxUnixSeconds - 1}, kLate},
      {{kMin, kMax1}, kEarly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.start) + ".." + std::to_string(c.range.end));
    const auto held = RangeWithinRecord(c.range);
    // An empty string stands for success, so a held range matches cases whose error is empty.
    EXPECT_EQ(held ? "" : held.error().message(), c.error);
  }
  // Both ends of the widest range are Times themselves, not limits reached
  // by saturation, and the local day of each is held whole in any zone.
  const auto [start, end] = DateRange{kFirstRangeSecond, kLastRangeSecond}.Times();
  EXPECT_EQ(utils::UnixSeconds(start), kFirstRangeSecond);
  EXPECT_EQ(utils::UnixSeconds(end), kLastRangeSecond + 1);
  // Fourteen hours is the largest offset of a civil time zone from UTC, so this margin covers
  // every local day.
  EXPECT_GT(start - std::chrono::hours(14), utils::Time::min());
  EXPECT_LT(end + std::chrono::hours(14), utils::Time::max());
}

TEST(HasContentTypeTest, Table) {
  struct Case {
    const char* header;  // nullptr: absent
    bool want;
  };
  // The header is split on commas and each piece is judged alone, with the media type compared
  // case-insensitively. A piece whose parameters fail to parse declares nothing, but a later good
  // piece still matches. A repeated parameter name, compared case-insensitively, spoils its piece.
  // Quoted values with escaped quotes, spaces around '=' and ';', and a trailing ';' are accepted.
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/plain, application/json", true},
      {"text/plain", false},
      {"application/json-patch", false},
      {"garbage, application/json;q=1", true},
      {"application/", false},
      // A piece whose parameters do not parse declares nothing.
      {"application/json; charset", false},
      {"application/json;charset", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=utf-8; CHARSET=utf-8", false},
      {"application/json; charset, application/json", true},
      {"application/json ; charset = \"utf\\\"8\" ;", true},
  };
  for (const auto& c : cases) {
    Request r;
    // An absent header and an empty header both give false.
    if (c.header != nullptr) r.headers.Set("Content-Type", c.header);
    EXPECT_EQ(HasContentType(r, "application/json"), c.want) << (c.header ? c.header : "(absent)");
  }
}

TEST(ReportTimesTest, EmptyRangeSpansTheRecords) {
  // The time is read before the call, so a period placed at now can only be at or after this
  // value.
  const auto now = utils::Clock::now();
  auto [s0, e0] = ReportTimes({}, {}, {});
  EXPECT_EQ(s0, e0);  // no records: an empty period at now
  EXPECT_LE(now, s0);

  records::Outage o;
  o.started_at = utils::FromUnix(1000);
  records::MonitorSession m;
  m.started_at = utils::FromUnix(500);
  // With no range, the period starts at the earliest record start, 500 from the session rather
  // than 1000 from the outage, and ends no earlier than now.
  auto [s1, e1] = ReportTimes({}, {o}, {m});
  EXPECT_EQ(s1, utils::FromUnix(500));
  EXPECT_GE(e1, now);
  // A given range wins over the records, and its end becomes exclusive: 10..19 gives 10 to 20.
  auto [s2, e2] = ReportTimes(DateRange{10, 19}, {o}, {m});
  EXPECT_EQ(s2, utils::FromUnix(10));
  EXPECT_EQ(e2, utils::FromUnix(20));
}

TEST(FileTreeTest, SubTreesAndListings) {
  const std::vector<EmbeddedFile> files{{"frontend/index.html", "i"}, {"frontend/assets/a.js", "a"},
                                        {"frontend/assets/b.css", "b"}, {"other/x", "x"}};
  // Sub("frontend") gives a tree rooted at that prefix and fails when no file lies under it. File
  // finds only files, and IsDir is true only for directories.
  FileTree all(files);
  EXPECT_FALSE(all.Sub("missing"));
  auto web = all.Sub("frontend");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->File("index.html"), "i");
  EXPECT_FALSE(web->File("x"));
  EXPECT_TRUE(web->IsDir("assets"));
  EXPECT_FALSE(web->IsDir("index.html"));
  // A listing holds the immediate children of a path, with directories marked by a trailing slash,
  // so "assets/" appears rather than the files inside it.
  EXPECT_EQ(web->List(""), (std::vector<std::string>{"assets/", "index.html"}));
  EXPECT_EQ(web->List("assets"), (std::vector<std::string>{"a.js", "b.css"}));
}

}  // namespace
}  // namespace pulsevane::api::routes
