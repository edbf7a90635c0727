#pragma once

#include <string>

namespace pulsevane::testing {

// A fresh directory under the temporary directory, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope (unsets it for nullptr) and
// restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Runs every test with HOME in a fresh temporary directory, removed at the
// end; the body of the test binaries' main.
int RunTestsWithTemporaryHome(int argc, char** argv);

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// How many times the log text holds `msg` as a record's message.
int Logged(const std::string& log, const std::string& msg);

}  // namespace pulsevane::testing
