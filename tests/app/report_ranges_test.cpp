// The whole program asked for reports it should not build: ranges beyond
// the days its record can hold, and report downloads started by another
// site's page.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "app/binary_fixture.h"
#include "support/http_client.h"

namespace pulsevane {
namespace {

class ReportRangesTest : public ProgramTest {
 protected:
  testing::HttpResponse Get(unsigned short port, const std::string& target,
                            std::map<std::string, std::string> headers = {}) {
    return Fetch(port, "GET", target, std::move(headers));
  }
};

TEST_F(ReportRangesTest, ReportsOnlyForRangesTheRecordHoldsAndNotCrossSite) {
  const unsigned short port = Start();
  ASSERT_NE(port, 0) << LogText();

  // Year 1 (once clamped into a report of 21 September 1677), and a range
  // to the end of the signed seconds (once 3,659 pages, 161 MB): refused
  // before anything is read or built.
  struct Case {
    std::string target;
    std::string reason;
  };
  const std::vector<Case> refused{
      {"/pdf?start=-62135596800&end=-62135596700", "start request parameter is before 1677-09-22T00:00:00Z"},
      {"/pdf?start=1&end=9223372036854775806", "end request parameter is after 2262-04-10T23:59:59Z"},
      {"/csv?start=1&end=9223372036854775806", "end request parameter is after 2262-04-10T23:59:59Z"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    const auto began = std::chrono::steady_clock::now();
    const auto r = Get(port, c.target);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "Failed to validate query params.\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_NE(LogText().find(c.reason), std::string::npos);
  }

  // A report of one day is built, but not for another site's page.
  const std::string day = "/pdf?start=1700000000&end=1700086399";
  const auto own = Get(port, day, {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(own.body.starts_with("%PDF-"));
  for (const char* path : {"/pdf", "/csv"}) {
    SCOPED_TRACE(path);
    const auto r = Get(port, path, {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Cross-site request refused.\n");
  }

  program_->Signal(SIGTERM);
  auto ended = program_->Wait(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  program_.reset();
}

}  // namespace
}  // namespace pulsevane
