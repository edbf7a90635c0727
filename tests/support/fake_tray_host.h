#pragma once
// A desktop for tests of the status item: an X server (Xvfb) and a private
// session bus with a stand-in tray on it, which serves
// org.kde.StatusNotifierWatcher and notes every item that registers.
//
// The constructor starts both (ok() tells whether it worked; each failure
// is reported with ADD_FAILURE); the destructor stops them. The tray may
// start later than the rest (a login where the panel comes last), end and
// start again (a panel that restarts), and the X server may end under the
// program (a logout). env() is what a program needs to find this desktop.
// Items are read and driven over the bus with gdbus.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pulsevane::testing {

class Process;
class TempDir;

class FakeTrayHost {
 public:
  // A registered item: the connection it lives on and its object path.
  struct Item {
    std::string service;
    std::string path;
  };

  // With `tray` false the desktop starts without its tray: StartTray
  // starts it.
  explicit FakeTrayHost(bool tray = true);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool Ok() const { return ok_; }
  std::string BusAddress() const { return address_; }
  std::string Display() const { return display_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop.
  std::map<std::string, std::string> Env() const;

  // The first item that registered, waiting up to `limit` for one.
  std::optional<Item> WaitForItem(std::chrono::milliseconds limit);
  // The n-th registration (1 is the first), waiting up to `limit` for it.
  std::optional<Item> WaitForRegistration(std::size_t n, std::chrono::milliseconds limit);
  std::size_t Registrations() const;

  // The tray starts: a connection of its own takes the watcher's name.
  bool StartTray();
  // The tray ends: its connection closes, and with it the name.
  bool StopTray();
  // The X server ends (as at a logout); true when it has.
  bool StopX();

  // gdbus on this bus: `gdbus call --address ... <args>`; the reply's text,
  // or none when the call failed.
  std::optional<std::string> Call(const std::vector<std::string>& args) const;
  // A property of the item (interface org.kde.StatusNotifierItem), as gdbus
  // prints the variant (e.g. "<'Internet is connected'>").
  // Why the last failed Call failed (gdbus's error output).
  std::string LastError() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }
  std::optional<std::string> ItemProperty(const Item& item, const std::string& name) const;

 private:
  bool StartX();
  bool StartBus();
  // The watcher's connection (bus_), on the loop's thread once it runs.
  bool ConnectTray();
  void DisconnectTray();
  // Runs f on the loop's thread and returns its answer.
  bool OnLoop(std::function<bool()> f);
  void Loop();
  static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);

  bool ok_ = false;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> daemon_;
  std::string display_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::function<bool()> command_;  // under mu_, for the loop
  std::optional<bool> answer_;     // under mu_, the command's
  std::vector<Item> items_;
  mutable std::string last_error_;
};

}  // namespace pulsevane::testing
