#pragma once
// What a backup tool or a sync client does to the database: it holds the
// write lock in an exclusive transaction, for as long as it likes (longer
// than the program's busy time-out), until Release or its end.

#include <sqlite3.h>

#include <string>

namespace pulsevane::testing {

class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::string& path) {
    ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
          sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ExclusiveHold() { Release(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  bool Ok() const { return ok_; }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

}  // namespace pulsevane::testing
