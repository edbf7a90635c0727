#pragma once
// Structured JSON-lines logging.
//
// A record is one line: {"time":"<RFC 3339, ms, local offset>","level":"INFO",
// "msg":"...", then the attributes in the order given}. The minimum level is
// Info; Debug records are discarded. Loggers may be used from any thread at
// once: each record is written whole, with one write, never interleaved.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <variant>
#include <vector>

#include "utils/calendar.h"
#include "utils/error.h"

namespace pulsevane::utils {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Where finished lines go. Implementations take whole lines (with the final
// line feed) and must be safe to call from several threads.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// One attribute of a record. Durations are written as nanosecond counts,
// errors as their message.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <std::signed_integral T>
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}

  std::string key;
  Value value;
};

using Attrs = std::vector<Attr>;

class Logger {
 public:
  // A logger that drops everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink, Level min_level = Level::kInfo)
      : sink_(std::move(sink)), min_level_(min_level) {}

  // Debug records are not written at the default level, so their attributes
  // are built only when they would be: pass a function that returns them,
  //   log.Debug("Failed to get network state.", [&] { return Attrs{{"error", err}}; });
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg, {}); }
  template <class F>
    requires std::invocable<F&>
  void Debug(std::string_view msg, F&& attrs) const {
    if (!Enabled(Level::kDebug)) return;
    const Attrs built = attrs();
    Log(Level::kDebug, msg, std::span<const Attr>(built));
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  bool Enabled(Level level) const { return sink_ && level >= min_level_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_level_ = Level::kInfo;
};

// Formats one record as a JSON line (with the final line feed).
std::string FormatRecord(Time when, Level level, std::string_view msg, std::span<const Attr> attrs);
inline std::string FormatRecord(Time when, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  return FormatRecord(when, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

// "2006-01-02T15:04:05.000-07:00" in the local zone ("Z" for a zero offset).
std::string FormatRfc3339Millis(Time t);

// Settings of the rotating log file.
struct RotationOptions {
  std::uint64_t max_size = 500ull * 1024 * 1024;  // bytes before rotation
  int max_backups = 3;                             // rotated files kept
  std::chrono::hours max_age{28 * 24};             // rotated files older than this are deleted
  bool compress = true;                            // rotated files are gzip-compressed
};

// The rotating writer for `path`, shared by every logger of the process that
// writes there. Rotated files are named "<stem>-<UTC time>.<ext>[.gz]" beside
// the file. The write that crosses the size limit renames and reopens the
// file; compression and pruning run afterwards on the writer's own
// maintenance thread, so no logging thread waits for them.
std::shared_ptr<LogSink> SharedLogFile(const std::string& path, RotationOptions options = {});

// A rotating writer as above, owned by the caller alone; at most one may
// write a path at a time. Dropping the last reference stops and joins its
// maintenance thread; a compression cut short is redone by the next writer.
std::shared_ptr<LogSink> NewRotatingFile(const std::string& path, RotationOptions options = {});

// Waits up to `limit` until no rotating writer has compression or pruning
// requested or running; false if some still has.
bool FlushLogMaintenance(std::chrono::milliseconds limit);

// A new logger bound to the log file (FullLogFileName), minimum level Info.
Logger GetLogger();

}  // namespace pulsevane::utils
