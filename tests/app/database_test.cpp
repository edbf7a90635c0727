// The database file changed under the whole program: moved away with a copy
// put back (a restore), deleted; the instance lock file deleted before a
// second start; another program's SQLite database at the database's path.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "app/binary_fixture.h"
#include "support/process.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using testing::InPrivateNet;
using testing::ReadFile;

class DatabaseTest : public BinaryTest {
 protected:
  std::string Db() const { return home_.Path() + "/.pulsevane/pulsevane.db"; }
  // Sql on the database, only once a file is there: the sqlite3 shell would
  // make an empty one.
  std::string SqlIfThere(const std::string& statements) const {
    return std::filesystem::exists(Db()) ? Sql(Db(), statements) : "";
  }

  // The program probing the namespace's server, its session stored.
  void Start() {
    ASSERT_TRUE(net_.Ready());
    StoreProbeSettings(net_.Server().Url());
    program_ = std::make_unique<testing::Process>(net_.Inside({PULSEVANE_BINARY}), Env());
    port_ = WaitForServer();
    ASSERT_NE(port_, 0) << LogText();
    ASSERT_TRUE(testing::Eventually([&] { return SqlIfThere("SELECT count(*) FROM monitor_sessions;") == "1\n"; }, 10s))
        << LogText();
  }

  // One outage, from its start (seen in the file at the path) to its end.
  void Outage() {
    net_.Server().SetMode(testing::FakeHttpServer::Mode::k503);
    EXPECT_TRUE(testing::Eventually(
        [&] { return SqlIfThere("SELECT count(*) FROM outages WHERE ended_at IS NULL;") == "1\n"; }, 30s))
        << LogText();
    net_.Server().SetMode(testing::FakeHttpServer::Mode::k204);
    EXPECT_TRUE(testing::Eventually(
        [&] { return SqlIfThere("SELECT count(*) FROM outages WHERE end_reason = 'recovered';") == "1\n"; }, 30s))
        << LogText();
  }

  void Stop() {
    program_->Signal(SIGTERM);
    auto r = program_->Wait(10s);
    ASSERT_TRUE(r) << "did not stop";
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }

  ProbeNetns net_;
  std::unique_ptr<testing::Process> program_;
  unsigned short port_ = 0;
};

// `mv pulsevane.db elsewhere; cp elsewhere copy; mv copy pulsevane.db`
// while the program runs: the next outage and the session's end are
// written to the copy, the file the path now names.
TEST_F(DatabaseTest, CopyPutBackWhileRunningIsWrittenTo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string moved = home_.Path() + "/moved.db";
  const std::string copy = home_.Path() + "/copy.db";
  std::filesystem::rename(Db(), moved);
  std::filesystem::copy_file(moved, copy);
  std::filesystem::rename(copy, Db());

  Outage();
  Stop();
  EXPECT_EQ(Sql(Db(), "SELECT end_reason FROM outages; SELECT end_reason FROM monitor_sessions;"),
            "recovered\napp_shutdown\n");
  EXPECT_EQ(Sql(moved, "SELECT count(*) FROM outages;"), "0\n");
  EXPECT_EQ(Logged(LogText(), "Reopened the database file."), 1) << LogText();
  EXPECT_NE(LogText().find(R"("msg":"Reopened the database file.","database":")" + Db() + R"(","file":"replaced")"),
            std::string::npos);
}

// The file deleted while the program runs: a whole new one is made, and
// the next outage lands there.
TEST_F(DatabaseTest, DeletedWhileRunningIsMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::filesystem::remove(Db());

  Outage();
  Stop();
  EXPECT_EQ(Sql(Db(), "SELECT end_reason FROM outages; SELECT key || '=' || value FROM app_metadata; "
                      "SELECT count(*) FROM config;"),
            "recovered\nschema_version=2\n1\n");
  EXPECT_EQ(Logged(LogText(), "Reopened the database file."), 1) << LogText();
  EXPECT_NE(LogText().find(R"("msg":"Reopened the database file.","database":")" + Db() + R"(","file":"created")"),
            std::string::npos);
}

// The lock file deleted, then a second start: it finds the first running
// (opens its dashboard, ends with 0) and records nothing; one real outage
// is one row, the first one's session stays open until it stops.
TEST_F(DatabaseTest, SecondStartAfterTheLockFileWasDeleted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(std::filesystem::remove(home_.Path() + "/.pulsevane/pulsevane.lock"));

  auto second = testing::Run(InPrivateNet({PULSEVANE_BINARY}), EnvWithFakeOpener(), 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(testing::Eventually([&] { return !Opened().empty(); }, 10s));
  EXPECT_EQ(Opened(), "1|http://127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_EQ(Logged(LogText(), "Server started."), 1) << LogText();
  EXPECT_EQ(Sql(Db(), "SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL;"), "1\n");

  Outage();
  Stop();
  EXPECT_EQ(Sql(Db(), "SELECT end_reason FROM outages; SELECT end_reason FROM monitor_sessions;"),
            "recovered\napp_shutdown\n");
}

// Another program's SQLite database at the path is never changed: the start
// fails with status 1 and the file keeps every byte.
TEST_F(BinaryTest, AnotherProgramsDatabaseIsNeverChanged) {
  ASSERT_TRUE(std::filesystem::create_directories(home_.Path() + "/.pulsevane"));
  const std::string db = home_.Path() + "/.pulsevane/pulsevane.db";
  ASSERT_EQ(Sql(db, "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine');"), "");
  const std::string bytes = ReadFile(db);
  ASSERT_FALSE(bytes.empty());

  auto r = testing::Run(InPrivateNet({PULSEVANE_BINARY}), Env(), 10s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(LogText().find(R"("msg":"Failed to initialize DB.","error":"not a PulseVane database: it holds table )"
                           R"(\"notes\"")"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(ReadFile(db), bytes);
  EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
}

}  // namespace
}  // namespace pulsevane
