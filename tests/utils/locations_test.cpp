/*
 * Checks that the database and log paths are built under HOME, that the data and log directories
 * come out with mode 0770 whatever the process umask is, and that the paths fall back when HOME is
 * unset, empty or blocked. The database path is a result that carries an error, while the log path
 * is a plain string that falls back to a bare file name.
 */
#include "utils/locations.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace pulsevane::utils {
namespace {

using pulsevane::testing::ScopedEnv;
using pulsevane::testing::TempDir;

// Keeps the permission bits, including setuid, setgid and sticky. The stat result is not checked,
// so a missing path reads as 0 from the zeroed struct.
unsigned Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LocationsTest, CreatesDirectoriesWithExactMode) {
  TempDir home;
  ScopedEnv env("HOME", home.Path().c_str());
  // The umask is set around the calls so that a result of exactly 0770 shows the code sets the
  // mode itself and does not take it from the mask.
  const mode_t old_mask = ::umask(022);  // would turn 0770 into 0750
  auto db = FullDbFileName();
  const std::string log = FullLogFileName();
  ::umask(old_mask);

  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(*db, home.Path() + "/.pulsevane/pulsevane.db");
  EXPECT_EQ(log, home.Path() + "/.pulsevane/logs/pulsevane.log");
  EXPECT_EQ(Mode(home.Path() + "/.pulsevane"), 0770u);
  EXPECT_EQ(Mode(home.Path() + "/.pulsevane/logs"), 0770u);
  // A second call finds them in place.
  EXPECT_TRUE(FullDbFileName());
}

TEST(LocationsTest, WithoutHome) {
  // Both an unset HOME (nullptr) and an empty one count as having no home.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("HOME", value);
    EXPECT_FALSE(FullDbFileName());
    // With no home, the log name falls back to the bare file name, relative to the working
    // directory.
    EXPECT_EQ(FullLogFileName(), "pulsevane.log");
  }
}

TEST(LocationsTest, UncreatableDataDirectory) {
  TempDir home;
  // A file where the data directory belongs.
  ASSERT_EQ(::close(::creat((home.Path() + "/.pulsevane").c_str(), 0600)), 0);
  ScopedEnv env("HOME", home.Path().c_str());
  auto db = FullDbFileName();
  ASSERT_FALSE(db);
  // The error names the directory it could not create.
  EXPECT_NE(db.error().message().find(".pulsevane"), std::string::npos);
  EXPECT_EQ(FullLogFileName(), "pulsevane.log");
}

TEST(LocationsTest, IsFileExists) {
  TempDir dir;
  EXPECT_TRUE(IsFileExists(dir.Path()));
  EXPECT_FALSE(IsFileExists(dir.Path() + "/missing"));
}

}  // namespace
}  // namespace pulsevane::utils
