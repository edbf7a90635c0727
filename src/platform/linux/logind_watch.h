#pragma once
// The state of the sleep-and-wake watcher of power_linux.cpp and the
// handlers of what logind and the bus send it, apart from the poll loop, so
// that they can be driven with messages made on the spot.
//
// The handlers only record what a message says; Act does what the records
// call for. A message that does not say what its kind should (another
// sender, other arguments) changes nothing.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>

namespace pulsevane::platform::logind {

// One watch: the connection and what is known about logind. Lives on the
// watching thread; the bus's callbacks only record, and the loop acts.
struct Watch {
  sd_bus* bus = nullptr;
  std::string owner;            // unique name owning org.freedesktop.login1; "" none
  int inhibitor = -1;           // the delay inhibitor, -1 none
  bool inhibit_pending = false;  // an Inhibit call is under way
  bool sleeping = false;         // between PrepareForSleep(true) and (false)
  bool owner_arrived = false;    // a new owner appeared since the loop last looked
  int matches_installed = 0;     // of the two
  int failure = 0;               // result to end with, set by a callback; 0 none
  std::deque<bool> announced;    // PrepareForSleep arguments not yet acted upon

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    ReleaseInhibitor();
    // No flush: a bus that does not read must not hold up the end.
    if (bus != nullptr) sd_bus_close_unref(bus);
  }

  void ReleaseInhibitor() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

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

// Queues the subscriptions on w.bus; false when one cannot be queued.
bool Subscribe(Watch& w);
// Acts on what the handlers recorded: each announced sleep is handed to
// goPowerEvent before the inhibitor goes; each wake is handed on and a new
// inhibitor asked for.
void Act(Watch& w, const std::function<void(int)>& goPowerEvent);

}  // namespace pulsevane::platform::logind
