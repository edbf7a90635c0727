/*
 * Turns outage events into desktop notifications. Run subscribes to the broadcaster and sleeps on
 * a doorbell until an event arrives or a pending outage falls due. It shows a loss only once the
 * outage has lasted min_duration. It tells the end only if that loss was shown and the connection
 * recovered. Settings are read under mu_ for each decision, so Configure takes effect on the next
 * event.
 */
#include "alerts/outage_alerts.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "comm/blocking.h"
#include "comm/doorbell.h"
#include "utils/logger.h"

namespace pulsevane::alerts {

namespace asio = boost::asio;

namespace {

const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

constexpr const char* kAppName = "PulseVane";

}  // namespace

// Any language other than "de" falls back to "en".
AlertSettings SettingsOf(const config::Config& c) {
  return AlertSettings{.enabled = c.notifications,
                       .min_duration = std::chrono::seconds(c.notify_min_sec),
                       .language = c.language == "de" ? "de" : "en"};
}

// For example, 3725 s gives h=1 and m=2, so "1 h 2 min" (seconds are dropped once hours show); 65
// s gives "1 min 5 s"; a negative count clamps to "0 s".
std::string DurationText(std::chrono::seconds d) {
  const std::int64_t total = std::max<std::int64_t>(0, d.count());
  const std::int64_t h = total / 3600;
  const std::int64_t m = total % 3600 / 60;
  const std::int64_t s = total % 60;
  if (h > 0) return std::to_string(h) + " h" + (m > 0 ? " " + std::to_string(m) + " min" : "");
  if (m > 0) return std::to_string(m) + " min" + (s > 0 ? " " + std::to_string(s) + " s" : "");
  return std::to_string(s) + " s";
}

std::string LostText(records::DiagStatus diagnosis, std::string_view language) {
  const std::string cause(records::ShortStringForLanguage(diagnosis, language));
  if (language == "de") return "Internetverbindung verloren — " + cause;
  return "Internet connection lost — " + cause;
}

std::string BackText(std::chrono::seconds outage, std::string_view language) {
  if (language == "de") return "Wieder online nach " + DurationText(outage);
  return "Back online after " + DurationText(outage);
}

OutageAlerts::OutageAlerts(std::shared_ptr<platform::DesktopNotifier> notifier, std::shared_ptr<comm::Clock> clock,
                           asio::any_io_executor blocking)
    : notifier_(std::move(notifier)), clock_(std::move(clock)), blocking_(std::move(blocking)) {}

void OutageAlerts::Configure(const AlertSettings& s) {
  std::lock_guard lock(mu_);
  settings_ = s;
}

void OutageAlerts::OnConfigUpdate(const config::Config& c) { Configure(SettingsOf(c)); }

AlertSettings OutageAlerts::Settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

// Passes the id of the last bubble so the notifier can replace it rather than stack a new one, and
// keeps the returned id. The failing_ flag makes only the first failure in a row warn, and a later
// success logs the recovery once.
asio::awaitable<bool> OutageAlerts::Show(const std::string& summary, const std::string& body) {
  const std::uint32_t replaces = last_id_;
  auto shown = co_await comm::Blocking(blocking_, [&] {
    return notifier_->Show(kAppName, summary, body, replaces, kShowLimit);
  });
  if (shown) {
    last_id_ = *shown;
    if (failing_) Log().Info("Desktop notifications work again.");
    failing_ = false;
    co_return true;
  }
  if (!failing_) {
    Log().Warn("Desktop notification not shown; later ones are tried without a word.",
               {{"error", shown.error().message()}});
  }
  failing_ = true;
  co_return false;
}

asio::awaitable<void> OutageAlerts::Run(comm::Context ctx, comm::Broadcaster<records::OutageEvent>& broadcaster) {
  // Enough for a burst of flapping; more is dropped by the broadcaster.
  constexpr std::size_t kEventsCapacity = 16;
  auto bell = std::make_shared<comm::Doorbell>(co_await asio::this_coro::executor);
  auto events = broadcaster.Subscribe(false, kEventsCapacity);
  events->SetDoorbell(bell);
  // The queue and its bell go with this run, on its executor, whose timer
  // the bell holds.
  struct Unsubscribe {
    comm::Broadcaster<records::OutageEvent>& from;
    const comm::Broadcaster<records::OutageEvent>::Subscription& queue;
    ~Unsubscribe() { from.Unsubscribe(queue); }
  } unsubscribe{broadcaster, events};
  // Ringing the bell when ctx ends wakes whichever wait below is pending, so the loop sees
  // ctx.Done() and returns.
  auto ring_on_end = ctx.OnDone([bell] { bell->Ring(); });

  // The outage under way: when it started, its diagnosis, when it is due
  // to be notified, whether that time has come and whether its bubble is
  // on the screen.
  struct Open {
    records::OutageEvent started;
    comm::Clock::TimePoint due;
    bool due_passed = false;
    bool shown = false;
  };
  std::optional<Open> open;

  while (!ctx.Done()) {
    // Every queued event is drained before deciding anything; a new start replaces any open outage
    // and restarts its due time from now.
    while (auto e = events->TryReceive()) {
      const AlertSettings s = Settings();
      if (e->kind == records::OutageEvent::kStarted) {
        open = Open{*e, clock_->Now() + s.min_duration};
        continue;
      }
      // The end: told only when its loss is on the screen, and only for a
      // recovery (a sleep or the program's stop says nothing about the
      // connection).
      if (open && open->shown && s.enabled && e->end_reason == records::kEndReasonRecovered) {
        const auto length = std::chrono::duration_cast<std::chrono::seconds>(e->ended_at - e->started_at);
        co_await Show(BackText(length, s.language), "");
      }
      // Any end closes the outage, whether or not it was told.
      open.reset();
    }
    // due_passed is set even when notifications are off, so each outage is considered only once;
    // the continue re-drains events that arrived during Show.
    if (open && !open->due_passed && clock_->Now() >= open->due) {
      open->due_passed = true;
      const AlertSettings s = Settings();
      if (s.enabled) {
        open->shown =
            co_await Show(LostText(open->started.diagnostics, s.language),
                          std::string(records::LongStringForLanguage(open->started.diagnostics, s.language)));
      }
      continue;
    }
    // Sleeps until the due time or a ring, whichever comes first; with nothing pending, only a
    // ring wakes it.
    if (open && !open->due_passed) {
      co_await clock_->WaitUntil(*bell, open->due);
    } else {
      co_await bell->Wait();
    }
  }
}

}  // namespace pulsevane::alerts
