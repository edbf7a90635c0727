#pragma once
// A real database file under a temporary HOME.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/init.h"
#include "support/temp_dir.h"

namespace pulsevane::db {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = initializeQuery(comm::Context::Background());
    ASSERT_TRUE(q) << q.error().message();
    q_ = *q;
  }
  void TearDown() override {
    if (q_) (void)q_->Close();
  }

  std::string DbPath() const { return home_.path() + "/.pulsevane/pulsevane.db"; }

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

  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().c_str()};
  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  std::shared_ptr<Query> q_;
  comm::Context ctx_;
};

}  // namespace pulsevane::db
