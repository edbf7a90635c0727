#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pulsevane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pulsevane-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
  ::tzset();
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();
}

namespace {

// Where the tests' home goes: memory (/dev/shm) where the machine has it, so
// that the database's syncs cost the tests nothing; else the temporary
// directory. PULSEVANE_TEST_TMP names another place.
std::filesystem::path HomeBase() {
  if (const char* dir = std::getenv("PULSEVANE_TEST_TMP"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace

int RunTestsWithTemporaryHome(int argc, char** argv) {
  std::string tmpl = (HomeBase() / "pulsevane-test-XXXXXX").string();
  const char* home = ::mkdtemp(tmpl.data());
  if (home == nullptr) return 1;
  ::setenv("HOME", home, 1);
  // Nothing a test runs reaches the desktop of whoever runs the tests (the
  // program's notifications, for one): no session bus, unless a test makes
  // its own (FakeNotifications).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pulsevane-test-session-bus", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Logged(const std::string& log, const std::string& msg) {
  const std::string needle = "\"msg\":\"" + msg + "\"";
  int n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace pulsevane::testing
