#pragma once
// The metrics as a file, for a node exporter's textfile collector: the loop
// that keeps "pulsevane.prom" in the directory the settings name
// (MetricsTextfile), rewritten every probe interval in the 0.0.4 text form.
// Each write is whole or not at all (a temporary file renamed over the
// last), so the collector never reads half a file. When the run ends the
// file says pulsevane_up 0; when the setting moves to another directory (or
// is cleared) the file in the old one is removed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "comm/clock.h"
#include "comm/context.h"
#include "comm/doorbell.h"
#include "config/config.h"
#include "metrics/collector.h"
#include "utils/error.h"

namespace pulsevane::metrics {

inline constexpr std::string_view kTextfileName = "pulsevane.prom";

// Writes `text` as `dir`/pulsevane.prom: into a temporary file of the same
// directory (made afresh, never through a link), then renamed over it.
utils::Status WriteTextfile(const std::string& dir, std::string_view text);
// Removes `dir`/pulsevane.prom; no error when there is none.
utils::Status RemoveTextfile(const std::string& dir);

class TextfileKeeper final : public config::UpdateSubscriber {
 public:
  TextfileKeeper(std::shared_ptr<Collector> collector, std::shared_ptr<comm::Clock> clock,
                 boost::asio::any_io_executor blocking);

  // Any thread: the settings from now on.
  void OnConfigUpdate(const config::Config& c) override;

  // Keeps the file until ctx ends, then writes it once more saying that
  // PulseVane stopped. Runs on the calling coroutine's executor, which must
  // run one handler at a time.
  boost::asio::awaitable<void> Run(comm::Context ctx);

 private:
  struct Settings {
    std::string dir;
    bool network_names = false;
    std::chrono::seconds interval{5};
  };
  Settings Current();
  // Logs a failure once until a write succeeds again.
  void Report(const utils::Status& written, const std::string& dir);

  std::shared_ptr<Collector> collector_;
  std::shared_ptr<comm::Clock> clock_;
  boost::asio::any_io_executor blocking_;
  std::mutex mu_;
  Settings settings_;            // under mu_
  comm::Doorbell* bell_ = nullptr;  // under mu_: the running loop's, rung on a change
  bool failing_ = false;
};

}  // namespace pulsevane::metrics
