/*
 * Writes the rendered metrics to a file in a configured directory and keeps that file current.
 * WriteTextfile fills a fixed temporary name and renames it over the final name, and it deletes
 * the temporary whenever a step fails; RemoveTextfile deletes the final file. TextfileKeeper::Run
 * is a loop that takes the settings OnConfigUpdate stores under mu_. Each interval it collects a
 * snapshot and writes it on the blocking executor, then sleeps on a doorbell that OnConfigUpdate
 * rings to wake it early. failing_ is read and written only by Run and Report, outside mu_.
 */
#include "metrics/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "comm/blocking.h"
#include "comm/cancellation.h"
#include "utils/logger.h"

namespace pulsevane::metrics {

namespace asio = boost::asio;

namespace {

// Built on the first call; the language initialises a function-local static once, even when
// threads race to it.
const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

// Reads errno, so it must run right after the failing call and before anything that could change
// errno.
std::string ErrnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

utils::Status WriteTextfile(const std::string& dir, std::string_view text) {
  const std::string final_path = dir + "/" + std::string(kTextfileName);
  // Not ending in .prom: the collector never reads it.
  const std::string temp_path = dir + "/.pulsevane.prom.tmp";
  // A temporary left behind by an interrupted earlier write would make the O_EXCL open below fail
  // with EEXIST. ENOENT just means there is nothing to clear.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return utils::Fail(ErrnoText("remove", temp_path));
  // O_EXCL with O_NOFOLLOW makes the open fail, rather than write through, if a link or another
  // file appears at the temporary name after the unlink.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return utils::Fail(ErrnoText("create", temp_path));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at done until all of text is out.
  // Empty text skips the loop and produces an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close and unlink, which may overwrite errno.
      const std::string why = ErrnoText("write", temp_path);
      ::close(fd);
      ::unlink(temp_path.c_str());
      return utils::Fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a deferred write error, so a failure here discards the file instead of
  // publishing it.
  if (::close(fd) != 0) {
    const std::string why = ErrnoText("close", temp_path);
    ::unlink(temp_path.c_str());
    return utils::Fail(why);
  }
  // Both paths are in dir, so the rename replaces final_path in one step: a reader sees either the
  // old file or the new one.
  if (std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const std::string why = ErrnoText("rename to", final_path);
    ::unlink(temp_path.c_str());
    return utils::Fail(why);
  }
  return {};
}

utils::Status RemoveTextfile(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kTextfileName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return utils::Fail(ErrnoText("remove", path));
  return {};
}

TextfileKeeper::TextfileKeeper(std::shared_ptr<Collector> collector, std::shared_ptr<comm::Clock> clock,
                               asio::any_io_executor blocking)
    : collector_(std::move(collector)), clock_(std::move(clock)), blocking_(std::move(blocking)) {}

// The interval is clamped to at least one second, so a zero or negative monitor_interval cannot
// make Run loop without pause. The bell is rung under the same lock Run uses to clear bell_, so it
// is never rung after Run's frame has gone.
void TextfileKeeper::OnConfigUpdate(const config::Config& c) {
  std::lock_guard lock(mu_);
  settings_.dir = c.metrics_textfile;
  settings_.network_names = c.metrics_network_names;
  settings_.interval = std::chrono::seconds(std::max<std::int64_t>(1, c.monitor_interval));
  if (bell_ != nullptr) bell_->Ring();
}

// Returns a copy, so each pass of the loop works on one consistent set of settings without holding
// mu_ across awaits.
TextfileKeeper::Settings TextfileKeeper::Current() {
  std::lock_guard lock(mu_);
  return settings_;
}

// With writes that fail, fail, then succeed, this logs one error and then one info line, not an
// error every interval.
void TextfileKeeper::Report(const utils::Status& written, const std::string& dir) {
  if (!written) {
    if (!failing_) Log().Error("Failed to write the metrics file.", {{"directory", dir}, {"error", written.error()}});
    failing_ = true;
  } else if (failing_) {
    Log().Info("Metrics file written.", {{"directory", dir}});
    failing_ = false;
  }
}

asio::awaitable<void> TextfileKeeper::Run(comm::Context ctx) {
  // Lives in the coroutine frame; it is published through bell_ so OnConfigUpdate can wake the
  // sleeps below.
  comm::Doorbell bell(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    bell_ = &bell;
  }
  // Ringing when ctx ends wakes a pending Wait or WaitUntil, so the loop sees ctx.Done() without
  // waiting out the interval.
  comm::Registration ring_on_end = ctx.OnDone([&bell] { bell.Ring(); });
  std::string dir;  // where the file is kept now
  // The last snapshot collected for dir, kept so the final up = false file can be written. It is
  // reset when dir changes.
  std::optional<Snapshot> last;
  while (!ctx.Done()) {
    const Settings s = Current();
    if (s.dir != dir) {
      if (!dir.empty()) {
        const std::string old = dir;
        if (auto r = co_await comm::Blocking(blocking_, [&] { return RemoveTextfile(old); }); !r) {
          Log().Warn("Failed to remove the metrics file.", {{"error", r.error()}});
        }
      }
      dir = s.dir;
      last.reset();
      // A new directory starts clean, so its first failure is logged.
      failing_ = false;
    }
    if (dir.empty()) {
      co_await bell.Wait();
      continue;
    }
    // Collect and Render run on the blocking executor, and last is assigned there while this
    // coroutine waits. A failed collection is reported like a failed write.
    const auto written = co_await comm::Blocking(blocking_, [&]() -> utils::Status {
      auto snap = collector_->Collect(ctx, s.network_names);
      if (!snap) return utils::Fail(snap.error());
      last = *snap;
      return WriteTextfile(dir, Render(*snap, Format::kText004));
    });
    // A run that stops mid-collection skips Report; the final file is written after the loop.
    if (ctx.Done()) break;
    Report(written, dir);
    // Measured from after the write, so the period is the interval plus the time the write took,
    // unless the bell rings first.
    co_await clock_->WaitUntil(bell, clock_->Now() + s.interval);
  }
  {
    // Cleared before the bell is destroyed at the end of the frame.
    std::lock_guard lock(mu_);
    bell_ = nullptr;
  }
  // A fleet learns that this machine's PulseVane stopped, not that its
  // last figures froze.
  if (!dir.empty() && last) {
    last->up = false;
    const std::string text = Render(*last, Format::kText004);
    if (auto r = co_await comm::Blocking(blocking_, [&] { return WriteTextfile(dir, text); }); !r) {
      Log().Warn("Failed to write the metrics file.", {{"directory", dir}, {"error", r.error()}});
    }
  }
}

}  // namespace pulsevane::metrics
