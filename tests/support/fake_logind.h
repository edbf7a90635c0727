#pragma once
// A private system bus with a stand-in for systemd-logind on it, for tests of
// whatever listens for sleep and wake.
//
// The constructor starts a dbus-daemon of its own (socket in a temporary
// directory), points DBUS_SYSTEM_BUS_ADDRESS of this process at it, and
// serves org.freedesktop.login1 there from a thread of its own: the method
// Inhibit(ssss) -> h of org.freedesktop.login1.Manager at
// /org/freedesktop/login1, its property InhibitDelayMaxUSec (through
// org.freedesktop.DBus.Properties.Get), and the signal PrepareForSleep(b) on
// demand. The
// destructor stops the thread and the daemon and puts the variable back.
//
// An inhibitor handed out is the write end of a pipe whose read end the fake
// keeps: it stays held until every copy of that descriptor is closed.
//
// Construct it on a thread that outlives it (the daemon is told to die with
// the thread that started it). Not for use by two threads at once, except the
// getters, which any thread may call at any time.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pulsevane::testing {

class Process;
class ScopedEnv;
class TempDir;

class FakeLogind {
 public:
  // How the next Inhibit calls are answered.
  enum class InhibitAnswer {
    kGrant,   // a descriptor, as logind does
    kRefuse,  // an AccessDenied error
    kHold,    // no answer until AnswerHeldInhibits (a logind that hangs)
  };
  struct InhibitArgs {
    std::string what, who, why, mode;
  };

  // Fails the test (ADD_FAILURE) when anything cannot be started; ok() tells.
  FakeLogind();
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool Ok() const { return ok_; }
  // The bus's address, as set in DBUS_SYSTEM_BUS_ADDRESS.
  std::string Address() const { return address_; }

  // Emits PrepareForSleep(start) from org.freedesktop.login1. Returns once
  // the bus has passed it on, so that what is emitted after it (from any
  // connection) arrives after it.
  void EmitPrepareForSleep(bool start);
  // The same signal from another connection of the bus, one that does not
  // own org.freedesktop.login1: broadcast, or addressed to `destination` (a
  // unique name, such as LastInhibitCaller()) when that is not empty.
  void EmitPrepareForSleepAsImpostor(bool start, const std::string& destination = "");
  // What logind's restart looks like on the bus: the name is released and
  // taken again by a new connection. Inhibitors handed out stay as they are
  // (logind keeps them across restarts too).
  void RestartLogind();
  // Ends the bus itself (the daemon is killed); clients see a disconnect.
  void KillBus();

  void SetInhibitAnswer(InhibitAnswer a);
  // logind's InhibitDelayMaxUSec, as Properties.Get answers it (5 s unless
  // set), and how often it was read.
  void SetInhibitDelayMax(std::chrono::microseconds d) { delay_max_usec_ = static_cast<std::uint64_t>(d.count()); }
  int DelayMaxReads() const { return delay_max_reads_.load(); }
  // Grants the calls held so far.
  void AnswerHeldInhibits();

  // Whether any inhibitor handed out is still open on the client's side.
  bool InhibitorHeld() const { return InhibitorsHeld() > 0; }
  int InhibitorsHeld() const;
  // Inhibit calls received, and answered (granted or refused). A grant is
  // counted before it shows in InhibitorHeld.
  int InhibitRequests() const { return requests_.load(); }
  int InhibitCalls() const { return answered_.load(); }
  std::string LastInhibitMode() const;
  InhibitArgs LastInhibitArgs() const;
  // The unique bus name of the last caller of Inhibit.
  std::string LastInhibitCaller() const;

  // Waits until pred holds, polling, at most `limit`; returns whether it did.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  bool Start();
  sd_bus* Connect(std::chrono::steady_clock::time_point deadline, bool watch_daemon);
  bool Serve(sd_bus* bus);
  // Runs `task` on the service thread, which owns the connections, and
  // waits (bounded) for it; false when it could not run in time.
  bool Run(std::function<void()> task);
  void Loop();
  void Grant(sd_bus_message* call);
  static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);

  bool ok_ = false;
  std::string address_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<ScopedEnv> env_;

  // Owned by the service thread once it runs.
  sd_bus* service_ = nullptr;   // owns org.freedesktop.login1
  sd_bus_slot* object_ = nullptr;
  sd_bus* impostor_ = nullptr;  // a plain client of the bus
  std::vector<sd_bus_message*> held_calls_;

  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<InhibitAnswer> answer_{InhibitAnswer::kGrant};
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::atomic<std::uint64_t> delay_max_usec_{5'000'000};
  std::atomic<int> delay_max_reads_{0};

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::uint64_t tasks_done_ = 0;
  std::uint64_t tasks_posted_ = 0;
  std::vector<int> inhibitor_ends_;  // read ends of the pipes handed out
  InhibitArgs last_args_;
  std::string last_caller_;
};

}  // namespace pulsevane::testing
