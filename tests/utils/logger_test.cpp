#include "utils/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/locations.h"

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
      FormatRecord(winter, Level::kWarn, "Failed <x>.",
                   {{"error", Error("boom \"x\"")}, {"count", 3}, {"ok", false}, {"wait", 1500ms}, {"n", 7u}});
  EXPECT_EQ(line,
            R"({"time":"2024-01-10T00:00:00.005+01:00","level":"WARN","msg":"Failed \u003cx\u003e.","error":"boom \"x\"","count":3,"ok":false,"wait":1500000000,"n":7})"
            "\n");
  EXPECT_EQ(FormatRfc3339Millis(FromUnix(1719792000) + 999ms), "2024-07-01T02:00:00.999+02:00");
  ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(FormatRfc3339Millis(FromUnix(0)), "1970-01-01T00:00:00.000Z");
  ScopedEnv west("TZ", "America/St_Johns");
  EXPECT_EQ(FormatRfc3339Millis(FromUnix(1704841200)), "2024-01-09T19:30:00.000-03:30");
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
  ScopedEnv env("HOME", home.Path().c_str());
  GetLogger().Info("Starting...");
  const std::string text = ReadFile(home.Path() + "/.pulsevane/logs/pulsevane.log");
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
  const std::string path = dir.Path() + "/app.log";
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
  ASSERT_TRUE(FlushLogMaintenance(60s));

  std::map<std::pair<std::int64_t, std::int64_t>, int> seen;
  for (const auto& rec : AllRecords(dir.Path())) seen[{rec.at("thread").as_int64(), rec.at("i").as_int64()}]++;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key.first << "/" << key.second;

  const auto names = ListDir(dir.Path());
  EXPECT_GT(names.size(), 10u);
  for (const auto& n : names) {
    if (n == "app.log") continue;
    EXPECT_TRUE(n.starts_with("app-") && n.ends_with(".log.gz")) << n;  // every rotated file is compressed
  }
}

TEST(LoggerTest, KeepsThreeBackupsAndDropsOldOnes) {
  TempDir dir;
  const std::string path = dir.Path() + "/keep.log";
  // A leftover from long ago, and one plain rotated file a crash left
  // uncompressed.
  std::ofstream(dir.Path() + "/keep-2001-01-01T00-00-00.000.log.gz") << "old";
  std::ofstream(dir.Path() + "/keep-2999-01-01T00-00-00.000.log") << "{}\n";
  std::ofstream(dir.Path() + "/unrelated.txt") << "stays";
  RotationOptions opts;
  opts.max_size = 2 * 1024;
  Logger log(SharedLogFile(path, opts));
  for (int i = 0; i < 400; ++i) log.Info("record", {{"i", i}});
  ASSERT_TRUE(FlushLogMaintenance(60s));

  const auto names = ListDir(dir.Path());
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

// The "i" of every record in the directory; each must appear once.
std::map<std::int64_t, int> CountRecords(const std::string& dir) {
  std::map<std::int64_t, int> seen;
  for (const auto& rec : AllRecords(dir)) {
    if (rec.contains("i")) seen[rec.at("i").as_int64()]++;
  }
  return seen;
}

void ExpectEachOnce(const std::map<std::int64_t, int>& seen, int n) {
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
  for (const auto& [i, count] : seen) EXPECT_EQ(count, 1) << i;
}

void ExpectOnlyCompressedBackups(const std::string& dir, const std::string& active) {
  for (const auto& n : ListDir(dir)) {
    if (n != active) {
      EXPECT_TRUE(n.ends_with(".log.gz")) << n;
    }
  }
}

// Writes `data` into the FIFO and closes it, once a reader has it open (at
// most a minute). False if no reader came or the write failed.
bool FeedFifo(const std::string& fifo, const std::string& data) {
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 60000; ++tries) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENXIO) return false;  // ENXIO: no reader yet
      std::this_thread::sleep_for(1ms);
    }
  }
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

TEST(LoggerTest, WriterDoesNotWaitForCompression) {
  TempDir dir;
  const std::string path = dir.Path() + "/slow.log";
  // A leftover plain backup whose reading blocks until the test feeds it:
  // the newest by name, so milling starts with it and gets no further until
  // it is released.
  const std::string stuck = dir.Path() + "/slow-2999-01-01T00-00-00.000.log";
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
  RotationOptions opts;
  opts.max_size = 1024;
  opts.max_backups = 0;
  opts.max_age = 0h;
  Logger log(NewRotatingFile(path, opts));
  constexpr int kRecords = 100;
  // The writes run on their own thread so that a writer held by the milling
  // fails the test instead of hanging it.
  std::promise<void> written;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) log.Info("record", {{"i", i}, {"pad", std::string(40, 'x')}});
    written.set_value();
  });
  const bool returned = written.get_future().wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a write waited for the milling";
  if (returned) {
    // Several writes rotated, and every backup is still plain.
    int plain = 0;
    for (const auto& n : ListDir(dir.Path())) {
      EXPECT_FALSE(n.ends_with(".gz")) << n;
      if (n.starts_with("slow-") && n.ends_with(".log")) ++plain;
    }
    EXPECT_GT(plain, 3);
    EXPECT_FALSE(FlushLogMaintenance(0ms));
  }
  const std::string line = R"({"from":"leftover"})" "\n";
  const bool fed = FeedFifo(stuck, line);
  writer.join();
  ASSERT_TRUE(fed);

  ASSERT_TRUE(FlushLogMaintenance(60s));
  ExpectOnlyCompressedBackups(dir.Path(), "slow.log");
  EXPECT_EQ(Gunzip(stuck + ".gz"), line);
  ExpectEachOnce(CountRecords(dir.Path()), kRecords);
}

TEST(LoggerTest, DestroyedWriterStopsItsMillingCleanly) {
  TempDir dir;
  const std::string path = dir.Path() + "/stop.log";
  // A large leftover keeps the maintenance thread busy while the writer is
  // dropped.
  const std::string big_name = dir.Path() + "/stop-2999-01-01T00-00-00.000.log";
  {
    std::ofstream big(big_name);
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 40000; ++i) {
      big << R"({"filler":")";
      for (int k = 0; k < 4; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift: text gzip cannot shrink fast
        big << std::hex << x;
      }
      big << "\"}\n";
    }
  }
  RotationOptions opts;
  opts.max_size = 1024;
  opts.max_backups = 0;
  opts.max_age = 0h;
  constexpr int kRecords = 100;
  constexpr int kFirst = 20;  // about two rotations
  {
    Logger log(NewRotatingFile(path, opts));
    for (int i = 0; i < kFirst; ++i) log.Info("record", {{"i", i}});
    // Drop the writer while the leftover is being compressed, as far as the
    // test can arrange it; the outcome below must hold either way.
    const std::string started = big_name + ".gz.tmp", done = big_name + ".gz";
    for (int tries = 0; tries < 600000 && !IsFileExists(started) && !IsFileExists(done); ++tries) {
      std::this_thread::sleep_for(100us);
    }
  }  // the last reference goes: the thread is stopped and joined here

  // Whatever was under way is either finished or not begun: no partial
  // output, no backup both plain and compressed.
  const auto names = ListDir(dir.Path());
  for (const auto& n : names) {
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
    if (n.ends_with(".log") && n != "stop.log") {
      EXPECT_EQ(std::find(names.begin(), names.end(), n + ".gz"), names.end()) << n;
    }
  }

  // The next writer of the path finishes the job.
  Logger log(NewRotatingFile(path, opts));
  for (int i = kFirst; i < kRecords; ++i) log.Info("record", {{"i", i}});
  ASSERT_TRUE(FlushLogMaintenance(60s));
  ExpectOnlyCompressedBackups(dir.Path(), "stop.log");
  ExpectEachOnce(CountRecords(dir.Path()), kRecords);
}

}  // namespace
}  // namespace pulsevane::utils
