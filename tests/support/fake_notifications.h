#pragma once
// A private session bus with a stand-in notification server on it, for
// tests of whatever shows desktop notifications.
//
// The constructor starts a dbus-daemon of its own (socket in a temporary
// directory) and points DBUS_SESSION_BUS_ADDRESS of this process at it;
// unless told not to, it serves org.freedesktop.Notifications there from a
// thread of its own: Notify(susssasa{sv}i) -> u, which records each call
// and answers with a new id (or the replaced one's). The destructor stops
// the thread and the daemon and puts the variable back.
//
// Construct it on a thread that outlives it. The getters may be called from
// any thread.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pulsevane::testing {

class Process;
class ScopedEnv;
class TempDir;

class FakeNotifications {
 public:
  struct Shown {
    std::string app_name;
    std::uint32_t replaces = 0;
    std::string summary;
    std::string body;
    std::int32_t expire_timeout = 0;
    std::uint32_t id = 0;  // the id answered
  };

  // serve false: the bus runs, but nobody owns the notification name.
  explicit FakeNotifications(bool serve = true);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool Ok() const { return ok_; }
  // The bus's address, as set in DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  // Every Notify call so far, oldest first.
  std::vector<Shown> Calls() const;
  // Waits up to `limit` until at least n calls have come.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  bool Start(bool serve);
  void Loop();
  static int OnNotify(sd_bus_message* m, void* self, sd_bus_error* error);

  bool ok_ = false;
  std::string address_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<ScopedEnv> env_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Shown> calls_;
  std::uint32_t next_id_ = 1;
};

}  // namespace pulsevane::testing
