// Sleep and wake from systemd-logind over the system D-Bus.
//
// logind announces a sleep with the signal PrepareForSleep(true) and, before
// the machine sleeps, waits for every "delay" inhibitor to be released (for
// at most its InhibitDelayMaxSec). The watcher holds one such inhibitor while
// the machine is awake, so that the sleep is handed on before it happens: on
// PrepareForSleep(true) it calls goPowerEvent(eventSleep) and only then closes
// the inhibitor; on PrepareForSleep(false) it reports the wake and takes a new
// one. Without an inhibitor (logind refused it, or is not there yet) the
// events still flow; another is asked for at the next wake, or when
// org.freedesktop.login1 gets a new owner.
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
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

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

}  // namespace

// The handlers of logind_watch.h.
namespace logind {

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
  w->owner = new_owner != nullptr ? new_owner : "";
  if (!w->owner.empty()) w->owner_arrived = true;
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
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return 0;
  // Granted after the sleep was announced, or twice: holding it would only
  // delay the sleep.
  if (w->sleeping || w->inhibitor >= 0) {
    ::close(held);
    return 0;
  }
  w->inhibitor = held;
  return 0;
}

// Asks logind for a delay inhibitor unless one is held or asked for, or a
// sleep is under way. A call that cannot even be queued is left for the next
// chance, as a refusal is.
static void RequestInhibitor(Watch& w) {
  if (w.inhibitor >= 0 || w.inhibit_pending || w.sleeping) return;
  const int r = sd_bus_call_method_async(w.bus, nullptr, kLogindName, kLogindPath, kLogindManager, "Inhibit",
                                         OnInhibitReply, &w, "ssss", "sleep", "PulseVane",
                                         "Recording sleep and wake", "delay");
  if (r >= 0) w.inhibit_pending = true;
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

// Acts on what the last message brought: the sleep is handed on before the
// inhibitor goes, so that it is recorded before the machine sleeps.
void Act(Watch& w, const std::function<void(int)>& goPowerEvent) {
  while (!w.announced.empty()) {
    const bool start = w.announced.front();
    w.announced.pop_front();
    if (start) {
      w.sleeping = true;
      goPowerEvent(eventSleep);
      w.ReleaseInhibitor();
    } else {
      w.sleeping = false;
      goPowerEvent(eventWake);
      RequestInhibitor(w);
    }
  }
  if (w.owner_arrived) {
    w.owner_arrived = false;
    RequestInhibitor(w);
  }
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
  LogindPowerWatcher() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LogindPowerWatcher() override {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  LogindPowerWatcher(const LogindPowerWatcher&) = delete;
  LogindPowerWatcher& operator=(const LogindPowerWatcher&) = delete;

  int watchSystemPower(const std::function<void(int)>& goPowerEvent) override {
    if (stop_.load()) return 0;
    Watch w;
    if (sd_bus_open_system(&w.bus) < 0) {
      w.bus = nullptr;
      return 1;
    }
    sd_bus_set_method_call_timeout(w.bus, kCallTimeoutUsec);
    if (!Subscribe(w)) return 2;
    RequestInhibitor(w);

    for (;;) {
      // sd_bus_process handles one message a call; act after each, so that
      // a sleep is handed on before anything else is read.
      for (;;) {
        if (stop_.load()) return 0;
        const int r = sd_bus_process(w.bus, nullptr);
        if (w.failure != 0) return w.failure;
        if (r < 0) return w.matches_installed == 2 ? 2 : 1;
        Act(w, goPowerEvent);
        if (r == 0) break;
      }
      const int events = sd_bus_get_events(w.bus);
      const int fd = sd_bus_get_fd(w.bus);
      if (events < 0 || fd < 0) return w.matches_installed == 2 ? 2 : 1;
      pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stop_fd_, POLLIN, 0}};
      int timeout = PollTimeout(w.bus);
      if (stop_fd_ < 0 && (timeout < 0 || timeout > kStopCheckMs)) timeout = kStopCheckMs;
      if (::poll(fds, stop_fd_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
        return w.matches_installed == 2 ? 2 : 1;
      }
    }
  }

  void stopSystemPowerWatcher() override {
    stop_.store(true);
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      // Cannot block: the counter would have to be near overflow.
      [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }
  }

 private:
  std::atomic<bool> stop_{false};
  const int stop_fd_;  // readable once stopped; -1 when none could be made
};

}  // namespace

std::unique_ptr<PowerWatcher> NewPowerWatcher() { return std::make_unique<LogindPowerWatcher>(); }

}  // namespace pulsevane::platform
