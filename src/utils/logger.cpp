#include "utils/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/json.h"
#include "utils/locations.h"
#include "utils/unique_fd.h"

namespace pulsevane::utils {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    json::AppendString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  out += buf;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A size-limited log file with rotation, compression and pruning.
//
// Rotation (rename and reopen) happens on the writing thread under the write
// lock, so every line lands in exactly one file. Compression and pruning run
// on the file's own maintenance thread, started with the first request; a
// writer only raises the request flag, so it never waits for gzip. Requests
// that arrive during a pass collapse into one more pass.
class RotatingFile final : public LogSink {
 public:
  RotatingFile(std::string path, RotationOptions options) : path_(std::move(path)), options_(options) {
    const auto slash = path_.find_last_of('/');
    dir_ = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    ext_ = dot == std::string::npos ? "" : base.substr(dot);
    prefix_ = (dot == std::string::npos ? base : base.substr(0, dot)) + "-";
  }

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Stops the maintenance thread and joins it. A compression under way is
  // abandoned at its next chunk; its plain backup stays and is compressed by
  // the next writer of the path.
  ~RotatingFile() override {
    {
      std::lock_guard lock(mill_mu_);
      stopping_ = true;
    }
    mill_cv_.notify_all();
    if (miller_.joinable()) miller_.join();
  }

  void Write(std::string_view line) override {
    bool rotated = false;
    bool first_open = false;
    {
      std::lock_guard lock(mu_);
      if (!fd_) {
        if (!Open()) return;
        first_open = true;
      }
      if (size_ > 0 && size_ + line.size() > options_.max_size) {
        if (Rotate()) rotated = true;
        if (!fd_) return;
      }
      if (WriteAll(fd_.Get(), line)) size_ += line.size();
    }
    // The first open also mills, for backups an earlier run left plain or
    // that have aged out since.
    if (rotated || first_open) RequestMill();
  }

  // Waits until no milling is requested or running, at most until
  // `deadline`. False if some is still outstanding then.
  bool WaitMilled(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mill_mu_);
    return idle_cv_.wait_until(lock, deadline, [&] { return !mill_requested_ && !milling_; });
  }

 private:
  // Raises the request flag and wakes the maintenance thread, starting it
  // the first time. Holds mill_mu_ only briefly: the thread never holds it
  // while milling.
  void RequestMill() {
    {
      std::lock_guard lock(mill_mu_);
      if (stopping_) return;
      mill_requested_ = true;
      if (!miller_.joinable()) {
        try {
          miller_ = std::thread([this] { MillLoop(); });
        } catch (const std::system_error&) {
          // No thread now; the request stays raised and the next rotation
          // tries again.
          return;
        }
      }
    }
    mill_cv_.notify_one();
  }

  void MillLoop() {
    std::unique_lock lock(mill_mu_);
    for (;;) {
      // Ended by the destructor, which raises stopping_ before it joins.
      mill_cv_.wait(lock, [&] { return stopping_ || mill_requested_; });
      if (stopping_) break;
      mill_requested_ = false;
      milling_ = true;
      lock.unlock();
      Mill();
      lock.lock();
      milling_ = false;
      idle_cv_.notify_all();
    }
  }

  bool Stopping() {
    std::lock_guard lock(mill_mu_);
    return stopping_;
  }

  bool Open() {
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) return false;
    struct stat st{};
    size_ = ::fstat(fd_.Get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }

  std::string BackupName(Time when) const {
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return dir_ + "/" + prefix_ + buf + ext_;
  }

  // Called with mu_ held. Renames the current file to a fresh backup name
  // and opens a new one. Names are unique and sort by time: a name already
  // taken moves one millisecond on.
  bool Rotate() {
    Time when = Clock::now();
    std::string name = BackupName(when);
    while (IsFileExists(name) || IsFileExists(name + ".gz")) {
      when += std::chrono::milliseconds(1);
      name = BackupName(when);
    }
    fd_.Reset();
    const bool renamed = ::rename(path_.c_str(), name.c_str()) == 0;
    // If the rename failed the old file is reopened and keeps growing;
    // no record is lost either way.
    Open();
    return renamed;
  }

  // Compresses backups that are still plain and deletes those beyond the
  // count or the age limit. Runs on the maintenance thread only.
  void Mill() {
    struct Backup {
      std::string stamp;  // fixed width, so names sort by time
      std::string name;
      bool compressed;
    };
    std::vector<Backup> backups;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (!n.starts_with(prefix_)) continue;
        std::string rest = n.substr(prefix_.size());
        bool gz = false;
        if (rest.ends_with(ext_ + ".gz")) {
          gz = true;
          rest.resize(rest.size() - ext_.size() - 3);
        } else if (rest.ends_with(ext_)) {
          rest.resize(rest.size() - ext_.size());
        } else {
          continue;
        }
        if (rest.size() != 23) continue;  // not one of ours
        backups.push_back({rest, n, gz});
      }
      ::closedir(d);
    }
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.compressed > b.compressed;
    });

    const std::string cutoff = Stamp(Clock::now() - options_.max_age);
    int kept = 0;
    std::string last_stamp;
    for (const auto& b : backups) {
      if (Stopping()) return;
      const std::string full = dir_ + "/" + b.name;
      const bool duplicate = b.stamp == last_stamp;  // a .gz beside its plain original
      last_stamp = b.stamp;
      if (!duplicate) ++kept;
      const bool too_many = options_.max_backups > 0 && kept > options_.max_backups;
      const bool too_old = options_.max_age.count() > 0 && b.stamp < cutoff;
      if (too_many || too_old) {
        ::unlink(full.c_str());
        continue;
      }
      if (options_.compress && !b.compressed) {
        if (duplicate) {
          // An earlier compression finished its .gz but not the unlink.
          ::unlink(full.c_str());
        } else {
          Compress(full);
        }
      }
    }
  }

  std::string Stamp(Time t) const {
    std::string n = BackupName(t);
    return n.substr(dir_.size() + 1 + prefix_.size(), 23);
  }

  // Writes `src` as "<src>.gz" and removes `src`. Gives up, leaving `src`
  // as it was, when the file is stopping.
  void Compress(const std::string& src) {
    const std::string tmp = src + ".gz.tmp";
    utils::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return;
    gzFile out = gzopen(tmp.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[64 * 1024];
    while (ok) {
      if (Stopping()) {
        ok = false;
        break;
      }
      const ssize_t n = ::read(in.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = gzwrite(out, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
    }
    in.Reset();
    if (out != nullptr && gzclose(out) != Z_OK) ok = false;
    if (ok && ::rename(tmp.c_str(), (src + ".gz").c_str()) == 0) {
      ::unlink(src.c_str());
    } else {
      ::unlink(tmp.c_str());
    }
  }

  const std::string path_;
  const RotationOptions options_;
  std::string dir_, prefix_, ext_;
  std::mutex mu_;  // guards fd_ and size_
  UniqueFd fd_;
  std::uint64_t size_ = 0;

  std::mutex mill_mu_;  // guards the maintenance state below
  std::condition_variable mill_cv_;  // a request or stopping_ was raised
  std::condition_variable idle_cv_;  // a pass ended
  bool mill_requested_ = false;
  bool milling_ = false;
  bool stopping_ = false;
  std::thread miller_;
};

// Every live RotatingFile, for FlushLogMaintenance.
std::mutex registry_mu;
std::vector<std::weak_ptr<RotatingFile>>& Registry() {
  static auto* files = new std::vector<std::weak_ptr<RotatingFile>>();
  return *files;
}

}  // namespace

std::string FormatRfc3339Millis(Time t) { return FormatRfc3339(t, true); }

std::string FormatRecord(Time when, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "{\"time\":";
  json::AppendString(out, FormatRfc3339Millis(when));
  out += ",\"level\":";
  json::AppendString(out, LevelName(level));
  out += ",\"msg\":";
  json::AppendString(out, msg);
  for (const auto& a : attrs) {
    out += ',';
    json::AppendString(out, a.key);
    out += ':';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            json::AppendString(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            AppendNumber(out, v);
          } else {
            out += std::to_string(v);
          }
        },
        a.value);
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  sink_->Write(FormatRecord(Clock::now(), level, msg, attrs));
}

std::shared_ptr<LogSink> NewRotatingFile(const std::string& path, RotationOptions options) {
  auto file = std::make_shared<RotatingFile>(path, options);
  std::lock_guard lock(registry_mu);
  auto& files = Registry();
  std::erase_if(files, [](const auto& w) { return w.expired(); });
  files.push_back(file);
  return file;
}

bool FlushLogMaintenance(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<RotatingFile>> files;
  {
    std::lock_guard lock(registry_mu);
    for (const auto& w : Registry()) {
      if (auto f = w.lock()) files.push_back(std::move(f));
    }
  }
  bool all = true;
  for (const auto& f : files) all = f->WaitMilled(deadline) && all;
  return all;
}

std::shared_ptr<LogSink> SharedLogFile(const std::string& path, RotationOptions options) {
  // One writer per path for the whole process, so that rotation never races
  // between loggers. Writers, and their maintenance threads, live until the
  // process ends.
  static std::mutex mu;
  static auto* files = new std::map<std::string, std::shared_ptr<LogSink>>();
  std::lock_guard lock(mu);
  auto& slot = (*files)[path];
  if (!slot) slot = NewRotatingFile(path, options);
  return slot;
}

Logger GetLogger() { return Logger(SharedLogFile(FullLogFileName())); }

}  // namespace pulsevane::utils
