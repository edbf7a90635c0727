#include "utils/logger.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "utils/json.h"

namespace pulsevane::utils {
namespace {

using namespace std::chrono_literals;
using pulsevane::testing::ReadFile;
using pulsevane::testing::ScopedEnv;
using pulsevane::testing::TempDir;

class CollectSink : public LogSink {
 public:
  void Write(std::string_view line) override { lines += line; }
  std::string lines;
};

TEST(LoggerTest, RecordFormat) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const Time winter = FromUnix(1704841200) + 5ms;  // 2024-01-10T00:00:00.005+01:00
  const std::string line =
      FormatRecord(winter, Level::Warn, "Failed <x>.",
                   {{"error", Error("boom \"x\"")}, {"count", 3}, {"ok", false}, {"wait", 1500ms}, {"n", 7u}});
  EXPECT_EQ(line,
            R"({"time":"2024-01-10T00:00:00.005+01:00","level":"WARN","msg":"Failed \u003cx\u003e.","error":"boom \"x\"","count":3,"ok":false,"wait":1500000000,"n":7})"
            "\n");
  EXPECT_EQ(FormatRFC3339Millis(FromUnix(1719792000) + 999ms), "2024-07-01T02:00:00.999+02:00");
  ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(FormatRFC3339Millis(FromUnix(0)), "1970-01-01T00:00:00.000Z");
  ScopedEnv west("TZ", "America/St_Johns");
  EXPECT_EQ(FormatRFC3339Millis(FromUnix(1704841200)), "2024-01-09T19:30:00.000-03:30");
}

TEST(LoggerTest, MinimumLevelIsInfo) {
  auto sink = std::make_shared<CollectSink>();
  Logger log(sink);
  log.Debug("hidden");
  log.Info("shown", {{"a", "b"}});
  log.Error("bad");
  EXPECT_EQ(sink->lines.find("hidden"), std::string::npos);
  EXPECT_NE(sink->lines.find(R"("level":"INFO","msg":"shown","a":"b"})"), std::string::npos);
  EXPECT_NE(sink->lines.find(R"("level":"ERROR","msg":"bad"})"), std::string::npos);
  Logger silent;
  silent.Error("nowhere");  // a default logger drops records
}

TEST(LoggerTest, GetLoggerWritesUnderHome) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  GetLogger().Info("Starting...");
  const std::string text = ReadFile(home.path() + "/.pulsevane/logs/pulsevane.log");
  EXPECT_NE(text.find(R"("level":"INFO","msg":"Starting..."})"), std::string::npos) << text;
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[8192];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every record of every file (rotated ones decompressed), parsed.
std::vector<boost::json::object> AllRecords(const std::string& dir) {
  std::vector<boost::json::object> out;
  for (const auto& n : ListDir(dir)) {
    const std::string path = dir + "/" + n;
    std::string text = n.ends_with(".gz") ? Gunzip(path) : ReadFile(path);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      EXPECT_FALSE(ec) << "not JSON: " << line;
      if (!ec) out.push_back(v.as_object());
    }
  }
  return out;
}

TEST(LoggerTest, ConcurrentLoggersAcrossRotationLoseAndDuplicateNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/app.log";
  RotationOptions opts;
  opts.max_size = 8 * 1024;
  opts.max_backups = 0;  // keep every rotated file
  opts.max_age = 0h;
  constexpr int kThreads = 8;
  constexpr int kRecords = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger log(SharedLogFile(path, opts));  // a logger per thread, one shared file
      for (int i = 0; i < kRecords; ++i) log.Info("record", {{"thread", t}, {"i", i}, {"pad", std::string(40, 'x')}});
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::pair<std::int64_t, std::int64_t>, int> seen;
  for (const auto& rec : AllRecords(dir.path())) seen[{rec.at("thread").as_int64(), rec.at("i").as_int64()}]++;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key.first << "/" << key.second;

  const auto names = ListDir(dir.path());
  EXPECT_GT(names.size(), 10u);
  for (const auto& n : names) {
    if (n == "app.log") continue;
    EXPECT_TRUE(n.starts_with("app-") && n.ends_with(".log.gz")) << n;  // every rotated file is compressed
  }
}

TEST(LoggerTest, KeepsThreeBackupsAndDropsOldOnes) {
  TempDir dir;
  const std::string path = dir.path() + "/keep.log";
  // A leftover from long ago, and one plain rotated file a crash left
  // uncompressed.
  std::ofstream(dir.path() + "/keep-2001-01-01T00-00-00.000.log.gz") << "old";
  std::ofstream(dir.path() + "/keep-2999-01-01T00-00-00.000.log") << "{}\n";
  std::ofstream(dir.path() + "/unrelated.txt") << "stays";
  RotationOptions opts;
  opts.max_size = 2 * 1024;
  Logger log(SharedLogFile(path, opts));
  for (int i = 0; i < 400; ++i) log.Info("record", {{"i", i}});

  const auto names = ListDir(dir.path());
  int backups = 0;
  for (const auto& n : names) {
    if (n.starts_with("keep-")) {
      ++backups;
      EXPECT_TRUE(n.ends_with(".log.gz")) << n;
      EXPECT_NE(n, "keep-2001-01-01T00-00-00.000.log.gz");
    }
  }
  EXPECT_EQ(backups, 3);
  EXPECT_NE(std::find(names.begin(), names.end(), "unrelated.txt"), names.end());
  // The file a crash left plain is now compressed, and it is kept as the
  // newest by its name.
  EXPECT_NE(std::find(names.begin(), names.end(), "keep-2999-01-01T00-00-00.000.log.gz"), names.end());
}

}  // namespace
}  // namespace pulsevane::utils
