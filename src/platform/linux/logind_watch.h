#pragma once
// The state of the sleep-and-wake watcher of power_linux.cpp and the
// handlers of what logind and the bus send it, apart from the poll loop, so
// that they can be driven with messages made on the spot.
//
// The handlers only record what a message says; Act does what the records
// call for. A message that does not say what its kind should (another
// sender, other arguments) changes nothing.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/event_fd.h"
#include "platform/power.h"
#include "utils/unique_fd.h"

namespace pulsevane::platform::logind {

// How a sleep's record reaches the watching thread: the hold handed on with
// a sleep notice, when its last copy goes (on whatever thread), marks that
// sleep recorded and makes the eventfd readable.
class SleepAcks : public std::enable_shared_from_this<SleepAcks> {
 public:
  SleepAcks() = default;
  SleepAcks(const SleepAcks&) = delete;
  SleepAcks& operator=(const SleepAcks&) = delete;

  // Readable once a hold has gone; -1 when none could be made (the loop
  // then looks every few milliseconds while a sleep is held).
  int Fd() const { return gone_.Fd(); }
  // A hold for the sleep numbered `generation`.
  std::shared_ptr<void> Hold(std::uint64_t generation);
  // The newest sleep whose hold has gone.
  std::uint64_t Acked() const { return acked_.load(); }
  void Drain() { gone_.Clear(); }

 private:
  struct HoldOn;
  void Ack(std::uint64_t generation);
  const EventFd gone_;
  std::atomic<std::uint64_t> acked_{0};
};

// How long a sleep is held back at most, given logind's own limit (its
// InhibitDelayMaxUSec): a little less, so that the inhibitor is let go
// before logind stops waiting for it.
std::uint64_t HoldLimitUsec(std::uint64_t delay_max_usec);
// logind's limit when it cannot be read.
inline constexpr std::uint64_t kDefaultDelayMaxUsec = 5'000'000;

// One watch: the connection and what is known about logind. Lives on the
// watching thread; the bus's callbacks only record, and the loop acts.
struct Watch {
  sd_bus* bus = nullptr;
  std::string owner;            // unique name owning org.freedesktop.login1; "" none
  utils::UniqueFd inhibitor;    // the delay inhibitor, if any
  // An inhibitor of logind's previous owner, kept until the new owner's
  // is granted.
  utils::UniqueFd stale_inhibitor;
  std::uint64_t delay_max_usec = kDefaultDelayMaxUsec;  // logind's InhibitDelayMaxUSec
  bool inhibit_pending = false;  // an Inhibit call is under way
  bool sleeping = false;         // between PrepareForSleep(true) and (false)
  bool owner_arrived = false;    // a new owner appeared since the loop last looked
  int matches_installed = 0;     // of the two
  int failure = 0;               // result to end with, set by a callback; 0 none
  std::deque<bool> announced;    // PrepareForSleep arguments not yet acted upon
  // Each announced sleep is numbered; its inhibitor is let go once the sleep
  // is recorded (its hold gone) or at hold_until (CLOCK_MONOTONIC, usec),
  // whichever comes first.
  std::shared_ptr<SleepAcks> acks = std::make_shared<SleepAcks>();
  std::uint64_t sleep_generation = 0;
  std::uint64_t hold_until = 0;  // 0: no sleep is held back

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    ReleaseInhibitor();
    // No flush: a bus that does not read must not hold up the end.
    if (bus != nullptr) sd_bus_close_unref(bus);
  }

  void ReleaseInhibitor() {
    inhibitor.Reset();
    stale_inhibitor.Reset();
    hold_until = 0;
  }
  bool HoldsInhibitor() const { return inhibitor.Valid() || stale_inhibitor.Valid(); }

  // An error reply while the connection is still open is an answer; one made
  // up by sd-bus while the connection closes is the end of the bus, which the
  // loop sees for itself.
  bool BusOpen() const { return sd_bus_is_open(bus) > 0; }
};


// Signal PrepareForSleep(b): counts only from the owner of
// org.freedesktop.login1.
int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error* error);
// Signal NameOwnerChanged(s name, s old, s new) of the bus.
int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
// Reply to GetNameOwner(org.freedesktop.login1): s, or an error.
int OnNameOwner(sd_bus_message* m, void* userdata, sd_bus_error* error);
// Reply to AddMatch.
int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error* error);
// Reply to logind's Inhibit: h, or an error.
int OnInhibitReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
// Reply to Get(org.freedesktop.login1.Manager, InhibitDelayMaxUSec): v(t).
int OnDelayMax(sd_bus_message* m, void* userdata, sd_bus_error* error);

// Queues the subscriptions on w.bus; false when one cannot be queued.
bool Subscribe(Watch& w);
// Acts on what the handlers recorded: each announced sleep is handed to
// go_power_event with a hold, and the inhibitor stays until the hold has gone
// or its time is up (Settle); each wake lets go of what is still held, is
// handed on, and a new inhibitor is asked for. A new owner of logind gets
// asked for an inhibitor of its own. `now_usec` is CLOCK_MONOTONIC.
void Act(Watch& w, const std::function<void(PowerNotice)>& go_power_event, std::uint64_t now_usec);
// Lets go of a sleep's inhibitor once the sleep is recorded or its time is
// up; true when it did.
bool Settle(Watch& w, std::uint64_t now_usec);

}  // namespace pulsevane::platform::logind
