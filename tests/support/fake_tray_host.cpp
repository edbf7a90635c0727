/*
 * Starts an Xvfb server on a free display and a private session bus, and optionally a watcher
 * connection that claims org.kde.StatusNotifierWatcher. A loop thread owns that connection:
 * StartTray and StopTray post work to it through command_ under mu_ and wait on done_ for answer_.
 * OnMethod runs inside the loop's sd_bus_process and records registered items in items_, which the
 * wait functions poll under mu_. Call and ItemProperty query the same bus with gdbus, running it
 * as a separate process.
 */
#include "support/fake_tray_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

FakeTrayHost::FakeTrayHost(bool tray) {
  dir_ = std::make_unique<TempDir>();
  // Steps short-circuit in order, and the loop thread starts only if all of them succeeded.
  ok_ = !dir_->Path().empty() && StartX() && StartBus() && (!tray || ConnectTray());
  if (ok_) thread_ = std::thread([this] { Loop(); });
}

FakeTrayHost::~FakeTrayHost() {
  // The loop checks stop_ at least every 20 ms, so the join is short.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // After the join no other thread touches the tray connection.
  DisconnectTray();
  // Bus daemon first, then X: each gets SIGTERM and 5 s, then SIGKILL and 5 s more.
  for (auto* p : {daemon_.get(), xvfb_.get()}) {
    if (p == nullptr || !p->Started()) continue;
    p->Signal(SIGTERM);
    if (!p->Wait(std::chrono::seconds(5))) {
      p->Signal(SIGKILL);
      (void)p->Wait(std::chrono::seconds(5));
    }
  }
}

// An X server on the first free display from :90 on (another test may hold
// one: its lock file says so, and a server that cannot take a display ends).
bool FakeTrayHost::StartX() {
  // Tries displays 90 through 189; an existing lock file or socket means another server holds that
  // display.
  for (int n = 90; n < 190; ++n) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    const std::string display = ":" + std::to_string(n);
    auto x = std::make_unique<Process>(DyingWithUs({"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "640x480x24"}));
    // If Xvfb cannot even be spawned, later displays will not help.
    if (!x->Started()) break;
    // Ready when the display socket appears, or finished early when the server has already exited.
    const bool up = Eventually(
        [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) || x->Wait(std::chrono::milliseconds(0)); },
        kStartLimit);
    // A server that lost the display to another one at the same moment
    // ends soon after: give it that moment.
    if (up && !x->Wait(std::chrono::milliseconds(300))) {
      xvfb_ = std::move(x);
      display_ = display;
      return true;
    }
  }
  ADD_FAILURE() << "fake tray host: cannot start Xvfb";
  return false;
}

bool FakeTrayHost::StartBus() {
  const std::string socket = dir_->Path() + "/session_bus_socket";
  address_ = "unix:path=" + socket;
  daemon_ = StartBusDaemon("session", socket, dir_->Path() + "/session.conf", "fake tray host");
  if (!daemon_) return false;
  // Only probes the daemon: each attempt opens and closes a throwaway connection until one starts,
  // so later connections find the socket listening.
  int r = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    sd_bus* bus = nullptr;
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    sd_bus_close_unref(bus);
    if (r >= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline || daemon_->Wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "fake tray host: cannot connect to " << address_ << ": " << std::strerror(-r);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool FakeTrayHost::ConnectTray() {
  // A second start while the tray already runs returns true and keeps the existing connection.
  if (bus_ != nullptr) return true;
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  // A fallback handler for every call on the watcher path; OnMethod sorts the calls out.
  if (r >= 0) r = sd_bus_add_object(bus_, &object_, kWatcherPath, &FakeTrayHost::OnMethod, this);
  if (r >= 0) r = sd_bus_request_name(bus_, kWatcher, 0);
  if (r < 0) {
    ADD_FAILURE() << "fake tray host: cannot serve " << kWatcher << ": " << std::strerror(-r);
    // Tearing down the partial connection leaves bus_ null, so a later StartTray tries again from
    // scratch.
    DisconnectTray();
  }
  return r >= 0;
}

void FakeTrayHost::DisconnectTray() {
  if (object_ != nullptr) object_ = sd_bus_slot_unref(object_);
  // Flushes queued replies before closing; closing the connection also releases the watcher name.
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
}

bool FakeTrayHost::OnLoop(std::function<bool()> f) {
  std::unique_lock lock(mu_);
  // Clearing answer_ keeps an answer from an earlier command from being taken for this one.
  command_ = std::move(f);
  answer_.reset();
  if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return answer_.has_value(); })) {
    ADD_FAILURE() << "fake tray host: its loop did not answer";
    // If the loop has not taken the command yet, it will not run it later.
    command_ = nullptr;
    return false;
  }
  return *answer_;
}

bool FakeTrayHost::StartTray() {
  // Without a loop thread (failed construction) nobody would answer, so it fails at once.
  return ok_ && OnLoop([this] { return ConnectTray(); });
}

bool FakeTrayHost::StopTray() {
  return ok_ && OnLoop([this] {
           DisconnectTray();
           return true;
         });
}

bool FakeTrayHost::StopX() {
  if (!xvfb_ || !xvfb_->Started()) return false;
  xvfb_->Signal(SIGTERM);
  // True only if the server has exited within 10 s.
  return xvfb_->Wait(std::chrono::seconds(10)).has_value();
}

// The tray's connection is only ever used here (sd-bus is not thread-safe);
// StartTray and StopTray hand their work over.
void FakeTrayHost::Loop() {
  while (!stop_) {
    std::function<bool()> command;
    {
      std::lock_guard lock(mu_);
      // Swapping leaves command_ empty, so each posted command runs once.
      command.swap(command_);
    }
    if (command) {
      const bool answer = command();
      {
        std::lock_guard lock(mu_);
        answer_ = answer;
      }
      done_.notify_all();
    }
    // With no tray connection the loop still wakes every 20 ms to pick up commands.
    if (bus_ == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int r = 0;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
      // On a lost connection (e.g. the daemon ended) the tray is dropped; the loop keeps running
      // so StartTray can connect again.
      DisconnectTray();
      continue;
    }
    // Waits at most 20 ms (20'000 µs) so pending commands and stop_ are seen promptly.
    sd_bus_wait(bus_, 20'000);
  }
}

int FakeTrayHost::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeTrayHost*>(userdata);
  const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  if (sd_bus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierItem")) {
    const char* arg = nullptr;
    if (sd_bus_message_read(m, "s", &arg) < 0) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "s expected");
    // The sender's unique name is the service; the argument is taken as the path for now.
    Item item{sd_bus_message_get_sender(m), arg};
    // An item may name its bus name instead of its path; the default path
    // then applies.
    if (!item.path.starts_with('/')) {
      item.service = item.path;
      item.path = "/StatusNotifierItem";
    }
    {
      std::lock_guard lock(self->mu_);
      self->items_.push_back(item);
    }
    return sd_bus_reply_method_return(m, "");
  }
  // Host registrations are accepted and not recorded.
  if (sd_bus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierHost")) return sd_bus_reply_method_return(m, "");
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "ss expected");
    const std::string prop = name;
    // Fixed answers whatever items_ holds: a host is registered, version 0, and an empty item
    // list.
    if (prop == "IsStatusNotifierHostRegistered") return sd_bus_reply_method_return(m, "v", "b", 1);
    if (prop == "ProtocolVersion") return sd_bus_reply_method_return(m, "v", "i", 0);
    if (prop == "RegisteredStatusNotifierItems") return sd_bus_reply_method_return(m, "v", "as", 0);
    return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, name);
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll")) {
    return sd_bus_reply_method_return(m, "a{sv}", 2, "IsStatusNotifierHostRegistered", "b", 1, "ProtocolVersion", "i", 0);
  }
  (void)member;
  return 0;  // not ours: the bus answers UnknownMethod
}

std::map<std::string, std::string> FakeTrayHost::Env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

std::optional<FakeTrayHost::Item> FakeTrayHost::WaitForItem(std::chrono::milliseconds limit) {
  std::optional<Item> found;
  Eventually(
      [&] {
        std::lock_guard lock(mu_);
        // The first registration, copied under the lock.
        if (!items_.empty()) found = items_.front();
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<FakeTrayHost::Item> FakeTrayHost::WaitForRegistration(std::size_t n, std::chrono::milliseconds limit) {
  std::optional<Item> found;
  Eventually(
      [&] {
        std::lock_guard lock(mu_);
        // n of 0 never matches; e.g. n = 2 returns items_[1] once two registrations have come.
        if (items_.size() >= n && n > 0) found = items_[n - 1];
        return found.has_value();
      },
      limit);
  return found;
}

std::size_t FakeTrayHost::Registrations() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<std::string> FakeTrayHost::Call(const std::vector<std::string>& args) const {
  // gdbus's own 5 s timeout is shorter than the 10 s limit on running it.
  std::vector<std::string> argv{"gdbus", "call", "--address", address_, "--timeout", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv, {}, std::chrono::seconds(10));
  if (r.exit_code != 0) {
    std::lock_guard lock(mu_);
    // last_error_ is mutable so this const method can record why gdbus failed.
    last_error_ = r.err;
    return std::nullopt;
  }
  return r.out;
}

std::optional<std::string> FakeTrayHost::ItemProperty(const Item& item, const std::string& name) const {
  // Reads the property through Properties.Get on the item's own service and path.
  return Call({"--dest", item.service, "--object-path", item.path, "--method", "org.freedesktop.DBus.Properties.Get",
               "org.kde.StatusNotifierItem", name});
}

}  // namespace pulsevane::testing
