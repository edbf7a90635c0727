#pragma once
// A real database file under the test process's temporary HOME (the one
// test_main sets), made afresh for each test. The log file stays put, since
// loggers are bound to it once per process; LogSince reads what a test added.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/init.h"
#include "support/temp_dir.h"

namespace pulsevane::db {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME");
    std::remove(DbPath().c_str());
    std::remove((DbPath() + "-journal").c_str());
    log_start_ = testing::ReadFile(LogPath()).size();
    auto q = InitializeQuery(comm::Context::Background());
    ASSERT_TRUE(q) << q.error().message();
    q_ = *q;
  }
  void TearDown() override {
    if (q_) (void)q_->Close();
  }

  std::string DbPath() const { return home_ + "/.pulsevane/pulsevane.db"; }
  std::string LogPath() const { return home_ + "/.pulsevane/logs/pulsevane.log"; }
  // What the log received since the test began.
  std::string LogSince() const { return testing::ReadFile(LogPath()).substr(log_start_); }

  // Runs SQL directly on the file, outside the code under test.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The first column of the first row, as text ("NULL" for NULL).
  std::string Scalar(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(DbPath().c_str(), &db);
    // The code under test may be writing at this moment.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      out = "<no row>";
      if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::string home_;
  std::size_t log_start_ = 0;
  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  std::shared_ptr<Query> q_;
  comm::Context ctx_;
};

}  // namespace pulsevane::db
