// Every test binary runs with HOME in a fresh temporary directory, so that
// nothing a test does (logs, databases) touches the real home directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pulsevane-test-XXXXXX").string();
  const char* home = ::mkdtemp(tmpl.data());
  if (home == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
