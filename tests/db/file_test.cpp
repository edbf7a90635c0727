// The database file as the user may find or change it: another program's
// database at its path, and the file replaced or deleted while the program
// runs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/init.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"

namespace pulsevane::db {
namespace {

// Runs SQL on any file, outside the code under test.
void SqlOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

Outage AnOutage(std::int64_t start) {
  Outage o;
  o.started_at = utils::FromUnix(start);
  o.network_state = "{}";
  return o;
}

class FileTest : public DbFixture {
 protected:
  std::string Other() const { return home_ + "/other.db"; }
  void TearDown() override {
    DbFixture::TearDown();
    std::remove(Other().c_str());
  }
};

// Only an empty file or one with PulseVane's own tables (some of them, in
// their own shape) is completed; any other SQLite database is another
// program's, fails the start and keeps every byte.
TEST_F(FileTest, ForeignDatabasesAreRefusedUnchanged) {
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"another table", "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine');",
       "not a PulseVane database: it holds table \"notes\""},
      {"ours and another",
       "CREATE TABLE outages( id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER, "
       "duration_seconds INTEGER, end_reason TEXT, network_state TEXT, diagnostics INTEGER NOT NULL DEFAULT 0 );"
       "CREATE TABLE notes(x);",
       "not a PulseVane database: it holds table \"notes\""},
      {"same name, other columns", "CREATE TABLE outages(id INTEGER PRIMARY KEY, started_at INTEGER);",
       "not a PulseVane database: its table \"outages\" has other columns"},
      {"same name, other default", "CREATE TABLE config(json TEXT DEFAULT '{}');",
       "not a PulseVane database: its table \"config\" has other columns"},
      {"a view", "CREATE VIEW v AS SELECT 1;", "not a PulseVane database: it holds view \"v\""},
  };
  (void)q_->Close();
  q_.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(DbPath().c_str());
    SqlOn(DbPath(), c.sql);
    const std::string before = testing::ReadFile(DbPath());
    const std::size_t log_at = LogSince().size();
    auto q = InitializeDb(ctx_);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(kErrForeignDatabase));
    EXPECT_EQ(q.error().message(), c.error);
    EXPECT_EQ(testing::ReadFile(DbPath()), before);
    EXPECT_FALSE(std::filesystem::exists(DbPath() + "-journal"));
    EXPECT_NE(LogSince().substr(log_at).find(std::string(R"("msg":"Failed to initialize DB.","error":")") + "not a"),
              std::string::npos);
  }

  // Table names are not case-sensitive: the file's OUTAGES is ours.
  std::remove(DbPath().c_str());
  SqlOn(DbPath(), std::string(kCreateOutages).replace(13, 7, "OUTAGES"));
  auto q = InitializeQuery(ctx_);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE((*q)->StartOutage(ctx_, AnOutage(100)));
  (void)(*q)->Close();
}

// A backup moved over the file in use (an older one, without every table,
// with a record a crashed run left open): the next operation notices,
// completes that file and writes there; the change is logged once, and
// the open record is left to the next start's repair.
TEST_F(FileTest, ReplacedFileIsCompletedAndWrittenTo) {
  ASSERT_TRUE(q_->StartOutage(ctx_, AnOutage(100)));
  SqlOn(Other(), std::string(kCreateOutages) + ";" + std::string(kCreateMonitorSessions) +
                     "INSERT INTO monitor_sessions(started_at) VALUES(50);");
  ASSERT_EQ(std::rename(Other().c_str(), DbPath().c_str()), 0);

  for (std::int64_t start : {200, 300}) EXPECT_TRUE(q_->StartOutage(ctx_, AnOutage(start)));
  EXPECT_EQ(Scalar("SELECT group_concat(started_at) FROM outages"), "200,300");
  EXPECT_EQ(Scalar("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY "
                   "name)"),
            "app_metadata,config,monitor_sessions,outages");
  EXPECT_EQ(Scalar("SELECT json FROM config"), config::ToJson(config::cfg_store.Get()));
  EXPECT_EQ(Scalar("SELECT ifnull(ended_at, 'open') FROM monitor_sessions"), "open");
  config::Config read;
  EXPECT_TRUE(q_->ReadConfigTable(ctx_, read));
  EXPECT_EQ(Count(LogSince(), R"("msg":"Reopened the database file.","database":")" + DbPath() +
                                  R"(","file":"replaced")"),
            1)
      << LogSince();
}

// The file deleted: the next operation makes a new one, whole, and writes
// there.
TEST_F(FileTest, DeletedFileIsMadeAgain) {
  ASSERT_TRUE(q_->StartOutage(ctx_, AnOutage(100)));
  ASSERT_EQ(std::remove(DbPath().c_str()), 0);
  for (std::int64_t start : {200, 300}) EXPECT_TRUE(q_->StartOutage(ctx_, AnOutage(start)));
  EXPECT_EQ(Scalar("SELECT group_concat(started_at) FROM outages"), "200,300");
  EXPECT_EQ(Scalar("SELECT key || '=' || value FROM app_metadata"), "schema_version=2");
  EXPECT_EQ(Scalar("SELECT tbl_name FROM sqlite_master WHERE name = 'outages_ended_at'"), "outages");
  EXPECT_EQ(Count(LogSince(), R"("msg":"Reopened the database file.","database":")" + DbPath() +
                                  R"(","file":"created")"),
            1)
      << LogSince();
}

// Another program's file moved there: nothing is written into it and every
// operation fails, logged once, until a usable file takes its place.
TEST_F(FileTest, ForeignFileMovedThereIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"another program's database", [](const std::string& p) { SqlOn(p, "CREATE TABLE notes(x);"); }},
      {"not a database", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(Other());
    const std::string bytes = testing::ReadFile(Other());
    ASSERT_EQ(std::rename(Other().c_str(), DbPath().c_str()), 0);
    const std::size_t log_at = LogSince().size();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(q_->StartOutage(ctx_, AnOutage(100 + i)));
      EXPECT_FALSE(q_->GetAllOutages(ctx_));
    }
    EXPECT_EQ(testing::ReadFile(DbPath()), bytes);
    EXPECT_EQ(Count(LogSince().substr(log_at), R"("msg":"Cannot use the database file.")"), 1) << LogSince();

    // A PulseVane file put back is used at once.
    ASSERT_EQ(std::remove(DbPath().c_str()), 0);
    EXPECT_TRUE(q_->StartOutage(ctx_, AnOutage(500)));
    EXPECT_EQ(Scalar("SELECT group_concat(started_at) FROM outages"), "500");
  }
}

// Connections lent out when the file changed are not lent again: two
// operations at once after the change both reach the new file.
TEST_F(FileTest, ConnectionsToTheOldFileAreDropped) {
  (void)q_->Close();
  q_.reset();
  sqlite::Pool pool(sqlite::FileUri(DbPath()));
  auto id = sqlite::FileIdOf(DbPath());
  ASSERT_TRUE(id && *id);
  int adopted = 0;
  pool.FollowFile({.path = DbPath(),
                   .current = **id,
                   .create = [] { return utils::Status{}; },
                   .adopt = [&](sqlite::Connection&) {
                     ++adopted;
                     return utils::Status{};
                   }});
  const char* insert = "INSERT INTO monitor_sessions(started_at) VALUES(1)";
  {
    auto a = pool.Get(ctx_);
    auto b = pool.Get(ctx_);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*a)->Exec(insert));
    std::filesystem::copy_file(DbPath(), Other());
    ASSERT_EQ(std::rename(Other().c_str(), DbPath().c_str()), 0);
    auto c = pool.Get(ctx_);
    ASSERT_TRUE(c);
    EXPECT_EQ(adopted, 1);
    auto refused = (*b)->Exec(insert);  // still on the old file
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "attempt to write a readonly database");
  }
  auto a = pool.Get(ctx_);
  auto b = pool.Get(ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Exec(insert));
  EXPECT_TRUE((*b)->Exec(insert));
  EXPECT_EQ(adopted, 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM monitor_sessions"), "3");
}

// The instance lock is the data directory's: a deleted lock file frees
// nothing. The lock file is still taken, and an earlier version that holds
// only it still keeps a new start out.
TEST(InstanceLockTest, HeldWithoutTheLockFileAndAgainstTheLockFile) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.Path().c_str());
  const std::string lock_file = home.Path() + "/.pulsevane/pulsevane.lock";
  {
    auto first = InstanceLock::Take();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::filesystem::remove(lock_file));
    auto second = InstanceLock::Take();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  }
  EXPECT_TRUE(InstanceLock::Take());  // released with its holder

  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto beside_an_earlier_version = InstanceLock::Take();
  ASSERT_FALSE(beside_an_earlier_version);
  EXPECT_TRUE(beside_an_earlier_version.error().Is(kErrAlreadyRunning));
  ::close(fd);
  EXPECT_TRUE(InstanceLock::Take());
}

}  // namespace
}  // namespace pulsevane::db
