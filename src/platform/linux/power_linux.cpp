// Sleep and wake from systemd-logind over the system D-Bus.
//
// logind announces a sleep with the signal PrepareForSleep(true) and, before
// the machine sleeps, waits for every "delay" inhibitor to be released (for
// at most its InhibitDelayMaxUSec). The watcher holds one such inhibitor while
// the machine is awake, so that the sleep is recorded before it happens: on
// PrepareForSleep(true) it hands go_power_event a sleep notice with a hold, and
// closes the inhibitor once every copy of that hold is gone (the sleep is
// written) or, at the latest, a little before logind's own limit runs out,
// so that a write that is stuck delays the sleep no longer than logind
// allows. On PrepareForSleep(false) it reports the wake and takes a new
// inhibitor. Without an inhibitor (logind refused it, or is not there yet)
// the events still flow; another is asked for at the next wake, or when
// org.freedesktop.login1 gets a new owner (a restarted logind), whose
// inhibitor replaces the old owner's.
//
// Only signals whose sender is the current owner of org.freedesktop.login1
// count: the watcher follows the name's owner (GetNameOwner, then
// NameOwnerChanged), so that another client of the bus cannot fake a sleep,
// neither with a broadcast nor with a signal addressed to the watcher.
//
// Everything runs on the watching thread, in one poll loop over the bus
// socket and an eventfd that a stop writes to. Every call to the bus is
// asynchronous with a bounded timeout, so neither a slow bus nor a hung
// logind keeps a stop waiting.
//
// Results: 0 after a stop; 1 the bus could not be opened, or it went away
// before the subscriptions were confirmed; 2 the bus refused a subscription,
// or it went away after they were in place (they went with it). A restart of
// logind is not an end: the watcher follows the name to its new owner.

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include "platform/linux/logind_watch.h"
#include "platform/power.h"

namespace pulsevane::platform {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
constexpr const char* kNoOwnerError = "org.freedesktop.DBus.Error.NameHasNoOwner";

// How long any call to the bus may take before it counts as failed.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// The poll's bound when a stop cannot wake it (no eventfd).
constexpr int kStopCheckMs = 100;
// The poll's bound while a sleep is held and its record cannot wake it.
constexpr int kAckCheckMs = 5;
// The most a sleep is held back, whatever logind allows.
constexpr std::uint64_t kHoldCeilingUsec = 30'000'000;

std::uint64_t MonotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

// The handlers of logind_watch.h.
namespace logind {

struct SleepAcks::HoldOn {
  HoldOn(std::shared_ptr<SleepAcks> a, std::uint64_t g) : acks(std::move(a)), generation(g) {}
  ~HoldOn() { acks->Ack(generation); }
  HoldOn(const HoldOn&) = delete;
  HoldOn& operator=(const HoldOn&) = delete;
  std::shared_ptr<SleepAcks> acks;
  std::uint64_t generation;
};

std::shared_ptr<void> SleepAcks::Hold(std::uint64_t generation) {
  // The hold keeps the channel (and its eventfd) alive, so that a hold that
  // outlives the watch acknowledges into a descriptor that is still ours.
  return std::make_shared<HoldOn>(shared_from_this(), generation);
}

void SleepAcks::Ack(std::uint64_t generation) {
  std::uint64_t seen = acked_.load();
  while (seen < generation && !acked_.compare_exchange_weak(seen, generation)) {
  }
  gone_.Notify();
}

std::uint64_t HoldLimitUsec(std::uint64_t delay_max_usec) {
  const std::uint64_t margin = std::min<std::uint64_t>(500'000, delay_max_usec / 5);
  return std::min(delay_max_usec - margin, kHoldCeilingUsec);
}

int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || w->owner.empty() || w->owner != sender) return 0;
  int start = 0;
  if (sd_bus_message_read(m, "b", &start) < 0) return 0;
  w->announced.push_back(start != 0);
  return 0;
}

int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name == nullptr || std::strcmp(name, kLogindName) != 0) return 0;
  const std::string before = w->owner;
  w->owner = new_owner != nullptr ? new_owner : "";
  if (!w->owner.empty() && w->owner != before) w->owner_arrived = true;
  return 0;
}

int OnNameOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    // No owner yet is an answer (NameOwnerChanged tells when one comes);
    // any other error leaves the sender of signals unknowable.
    if (sd_bus_message_is_method_error(m, kNoOwnerError)) {
      w->owner.clear();
    } else if (w->BusOpen()) {
      w->failure = 2;
    }
    return 0;
  }
  const char* owner = nullptr;
  if (sd_bus_message_read(m, "s", &owner) < 0 || owner == nullptr) {
    w->failure = 2;
    return 0;
  }
  w->owner = owner;
  return 0;
}

int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  if (!sd_bus_message_is_method_error(m, nullptr)) {
    ++w->matches_installed;
  } else if (w->BusOpen()) {
    w->failure = 2;
  }
  return 0;
}

int OnInhibitReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  w->inhibit_pending = false;
  // A refusal is no failure of the watch: the events flow all the same.
  if (sd_bus_message_is_method_error(m, nullptr)) return 0;
  int fd = -1;
  if (sd_bus_message_read(m, "h", &fd) < 0 || fd < 0) return 0;
  // The descriptor belongs to the message; keep a copy of our own.
  utils::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!held) return 0;
  // Granted after the sleep was announced, or twice: holding it would only
  // delay the sleep.
  if (w->sleeping || w->inhibitor) return 0;
  w->inhibitor = std::move(held);
  // The previous owner's inhibitor is no longer needed.
  w->stale_inhibitor.Reset();
  return 0;
}

int OnDelayMax(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Watch*>(userdata);
  // Without an answer logind's default stays assumed.
  if (sd_bus_message_is_method_error(m, nullptr)) return 0;
  if (sd_bus_message_enter_container(m, 'v', "t") < 0) return 0;
  std::uint64_t usec = 0;
  if (sd_bus_message_read(m, "t", &usec) < 0) return 0;
  w->delay_max_usec = usec;
  return 0;
}

// Asks logind for a delay inhibitor unless one is held or asked for, or a
// sleep is under way. A call that cannot even be queued is left for the next
// chance, as a refusal is.
static void RequestInhibitor(Watch& w) {
  if (w.inhibitor || w.inhibit_pending || w.sleeping) return;
  const int r = sd_bus_call_method_async(w.bus, nullptr, kLogindName, kLogindPath, kLogindManager, "Inhibit",
                                         OnInhibitReply, &w, "ssss", "sleep", "PulseVane",
                                         "Recording sleep and wake", "delay");
  if (r >= 0) w.inhibit_pending = true;
}

// Asks logind how long it waits for a delay inhibitor.
static void RequestDelayMax(Watch& w) {
  (void)sd_bus_call_method_async(w.bus, nullptr, kLogindName, kLogindPath, "org.freedesktop.DBus.Properties", "Get",
                                 OnDelayMax, &w, "ss", kLogindManager, "InhibitDelayMaxUSec");
}

// Queues the subscriptions. The order matters: owner changes are watched
// before the owner is asked for, and the owner is asked for before
// PrepareForSleep is subscribed to, so that the owner is known by the time
// the first PrepareForSleep can arrive (the bus keeps each connection's
// messages in order).
bool Subscribe(Watch& w) {
  if (sd_bus_add_match_async(w.bus, nullptr, kOwnerChangedRule, OnOwnerChanged, OnMatchInstalled, &w) < 0) return false;
  if (sd_bus_call_method_async(w.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", OnNameOwner, &w, "s", kLogindName) < 0) {
    return false;
  }
  return sd_bus_match_signal_async(w.bus, nullptr, kLogindName, kLogindPath, kLogindManager, "PrepareForSleep",
                                   OnPrepareForSleep, OnMatchInstalled, &w) >= 0;
}

// Acts on what the last message brought: the sleep is handed on with a hold,
// and the inhibitor goes only when the hold has gone or its time is up, so
// that the sleep is recorded before the machine sleeps.
void Act(Watch& w, const std::function<void(PowerNotice)>& go_power_event, std::uint64_t now_usec) {
  while (!w.announced.empty()) {
    const bool start = w.announced.front();
    w.announced.pop_front();
    PowerNotice notice;
    notice.at = std::chrono::system_clock::now();
    if (start) {
      if (w.sleeping) continue;  // announced twice: the first one counts
      w.sleeping = true;
      notice.event = kEventSleep;
      if (w.HoldsInhibitor()) {
        notice.hold = w.acks->Hold(++w.sleep_generation);
        w.hold_until = now_usec + HoldLimitUsec(w.delay_max_usec);
      }
      go_power_event(std::move(notice));
    } else {
      // Whatever still holds a sleep back has lost its point.
      if (w.sleeping) w.ReleaseInhibitor();
      w.sleeping = false;
      notice.event = kEventWake;
      go_power_event(std::move(notice));
      RequestInhibitor(w);
    }
  }
  if (w.owner_arrived) {
    w.owner_arrived = false;
    // A restarted logind: its own inhibitor replaces the old owner's, which
    // is kept until the new one is granted.
    if (w.inhibitor && !w.sleeping) w.stale_inhibitor = std::move(w.inhibitor);
    RequestDelayMax(w);
    RequestInhibitor(w);
  }
  Settle(w, now_usec);
}

bool Settle(Watch& w, std::uint64_t now_usec) {
  if (!w.sleeping || !w.HoldsInhibitor()) return false;
  if (w.acks->Acked() < w.sleep_generation && now_usec < w.hold_until) return false;
  w.ReleaseInhibitor();
  return true;
}

}  // namespace logind

namespace {

using logind::Act;
using logind::Subscribe;
using logind::Watch;

// Milliseconds until sd-bus's next deadline (absolute, CLOCK_MONOTONIC), -1
// for none.
int PollTimeout(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == std::numeric_limits<std::uint64_t>::max()) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  if (until <= now) return 0;
  const std::uint64_t ms = (until - now + 999) / 1000;
  return static_cast<int>(std::min<std::uint64_t>(ms, std::numeric_limits<int>::max()));
}

class LogindPowerWatcher final : public PowerWatcher {
 public:
  LogindPowerWatcher() = default;
  ~LogindPowerWatcher() override = default;
  LogindPowerWatcher(const LogindPowerWatcher&) = delete;
  LogindPowerWatcher& operator=(const LogindPowerWatcher&) = delete;

  int WatchSystemPower(const std::function<void(PowerNotice)>& go_power_event) override {
    if (stopped_.load()) return 0;
    Watch w;
    if (sd_bus_open_system(&w.bus) < 0) {
      w.bus = nullptr;
      return 1;
    }
    sd_bus_set_method_call_timeout(w.bus, kCallTimeoutUsec);
    if (!Subscribe(w)) return 2;
    RequestDelayMax(w);
    RequestInhibitor(w);

    for (;;) {
      // sd_bus_process handles one message a call; act after each, so that
      // a sleep is handed on before anything else is read.
      for (;;) {
        if (stopped_.load()) return 0;
        const int r = sd_bus_process(w.bus, nullptr);
        if (w.failure != 0) return w.failure;
        if (r < 0) return w.matches_installed == 2 ? 2 : 1;
        Act(w, go_power_event, MonotonicUsec());
        if (r == 0) break;
      }
      const int events = sd_bus_get_events(w.bus);
      const int fd = sd_bus_get_fd(w.bus);
      if (events < 0 || fd < 0) return w.matches_installed == 2 ? 2 : 1;
      pollfd fds[3] = {{fd, static_cast<short>(events), 0}, {w.acks->Fd(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      int timeout = PollTimeout(w.bus);
      auto bound = [&timeout](int ms) {
        if (timeout < 0 || timeout > ms) timeout = ms;
      };
      if (!stop_.Valid()) bound(kStopCheckMs);
      if (w.hold_until != 0) {
        const std::uint64_t now = MonotonicUsec();
        bound(w.hold_until <= now ? 0 : static_cast<int>((w.hold_until - now + 999) / 1000));
        if (w.acks->Fd() < 0) bound(kAckCheckMs);
      }
      // A missing descriptor is skipped by poll (negative fd).
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        return w.matches_installed == 2 ? 2 : 1;
      }
      w.acks->Drain();
      Settle(w, MonotonicUsec());
    }
  }

  void StopSystemPowerWatcher() override {
    stopped_.store(true);
    stop_.Notify();
  }

 private:
  std::atomic<bool> stopped_{false};
  // Readable once stopped (never cleared); invalid when none could be made.
  const EventFd stop_;
};

}  // namespace

std::unique_ptr<PowerWatcher> NewPowerWatcher() { return std::make_unique<LogindPowerWatcher>(); }

// CLOCK_BOOTTIME counts the time asleep, CLOCK_MONOTONIC does not.
std::chrono::nanoseconds SuspendedTime() {
  timespec boot{};
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto ns = [](const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  return std::max(std::chrono::nanoseconds(0), ns(boot) - ns(mono));
}

std::expected<utils::UniqueFd, std::error_code> OpenSleepTimer() {
  utils::UniqueFd fd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fd;
}

std::error_code ArmSleepTimer(int fd, std::chrono::nanoseconds after) {
  after = std::max(after, std::chrono::nanoseconds(1));  // zero would disarm
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(after).count());
  spec.it_value.tv_nsec = static_cast<long>((after % std::chrono::seconds(1)).count());
  // Setting the time also resets the count of expiries, so a stale one no
  // longer makes the descriptor readable.
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace pulsevane::platform
