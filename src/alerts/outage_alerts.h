#pragma once
// Desktop notifications of outages: one when an outage has lasted a while
// ("Internet connection lost — DNS failure"), and one when the connection
// is back ("Back online after 4 min 12 s") that takes the first one's place,
// so that a flapping connection leaves one bubble, not twenty.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "comm/broadcaster.h"
#include "comm/clock.h"
#include "comm/context.h"
#include "config/config.h"
#include "platform/notifications.h"
#include "records/records.h"

namespace pulsevane::alerts {

struct AlertSettings {
  // Whether outages are notified at all.
  bool enabled = true;
  // An outage is notified once it has lasted this long (0: at once); one
  // that ends sooner is not notified at all, nor is its end.
  std::chrono::seconds min_duration{30};
  // "de" for German texts, anything else English.
  std::string language = "en";
};

// The settings a configuration asks for.
AlertSettings SettingsOf(const config::Config& c);

// The texts, in `language` ("de" or English).
std::string LostText(records::DiagStatus diagnosis, std::string_view language);
std::string BackText(std::chrono::seconds outage, std::string_view language);
// A length as people read it: "45 s", "4 min 12 s", "4 min", "2 h 5 min".
std::string DurationText(std::chrono::seconds d);

// How long a notification may take to be shown before it is given up.
inline constexpr std::chrono::milliseconds kShowLimit{2000};

class OutageAlerts final : public config::UpdateSubscriber {
 public:
  // `blocking` runs the notifier's calls, which wait for the desktop.
  OutageAlerts(std::shared_ptr<platform::DesktopNotifier> notifier, std::shared_ptr<comm::Clock> clock,
               boost::asio::any_io_executor blocking);

  // Any thread; takes effect for the next decision.
  void Configure(const AlertSettings& s);
  // Follows the saved settings (Configure with SettingsOf(c)).
  void OnConfigUpdate(const config::Config& c) override;

  // Notifies from the outage events of `events` until ctx ends; subscribes
  // at once and unsubscribes before it returns, so `events` must outlive
  // the run. Runs on the calling coroutine's executor, which must run one
  // handler at a time.
  boost::asio::awaitable<void> Run(comm::Context ctx, comm::Broadcaster<records::OutageEvent>& events);

 private:
  AlertSettings Settings();
  // Whether it was shown.
  boost::asio::awaitable<bool> Show(const std::string& summary, const std::string& body);

  std::shared_ptr<platform::DesktopNotifier> notifier_;
  std::shared_ptr<comm::Clock> clock_;
  boost::asio::any_io_executor blocking_;
  std::mutex mu_;
  AlertSettings settings_;  // under mu_
  // The last notification shown, which the next one replaces (0: none).
  std::uint32_t last_id_ = 0;
  // Whether the last attempt failed, so that a desktop without
  // notifications is logged once, not at every outage.
  bool failing_ = false;
};

}  // namespace pulsevane::alerts
