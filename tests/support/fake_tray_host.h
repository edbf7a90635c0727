#pragma once
// A desktop for tests of the status item: an X server (Xvfb) and a private
// session bus with a stand-in tray on it, which serves
// org.kde.StatusNotifierWatcher and notes every item that registers.
//
// The constructor starts both (ok() tells whether it worked; each failure
// is reported with ADD_FAILURE); the destructor stops them. env() is what a
// program needs to find this desktop. Items are read and driven over the
// bus with gdbus.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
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

  FakeTrayHost();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ok() const { return ok_; }
  std::string bus_address() const { return address_; }
  std::string display() const { return display_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop.
  std::map<std::string, std::string> env() const;

  // The first item that registered, waiting up to `limit` for one.
  std::optional<Item> WaitForItem(std::chrono::milliseconds limit);

  // gdbus on this bus: `gdbus call --address ... <args>`; the reply's text,
  // or none when the call failed.
  std::optional<std::string> Call(const std::vector<std::string>& args) const;
  // A property of the item (interface org.kde.StatusNotifierItem), as gdbus
  // prints the variant (e.g. "<'Internet is connected'>").
  // Why the last failed Call failed (gdbus's error output).
  std::string last_error() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }
  std::optional<std::string> ItemProperty(const Item& item, const std::string& name) const;

 private:
  bool StartX();
  bool StartBus();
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
  std::vector<Item> items_;
  mutable std::string last_error_;
};

}  // namespace pulsevane::testing
