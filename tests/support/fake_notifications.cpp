/*
 * Starts a private session bus, connects to it, optionally claims org.freedesktop.Notifications
 * with a Notify handler, and then hands the connection to a service thread that dispatches
 * messages until the destructor stops it. Start finishes before the thread begins, so Loop can use
 * bus_ and wake_fd_ without locking. OnNotify runs on that thread and appends to calls_ under mu_,
 * which Calls and WaitForCalls read from any thread. DBUS_SESSION_BUS_ADDRESS is changed only
 * after every earlier step succeeded.
 */
#include "support/fake_notifications.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

FakeNotifications::FakeNotifications(bool serve) {
  ok_ = Start(serve);
  if (!ok_) ADD_FAILURE() << "fake notifications: could not start (see above)";
}

bool FakeNotifications::Start(bool serve) {
  dir_ = std::make_unique<TempDir>();
  if (dir_->Path().empty()) {
    ADD_FAILURE() << "fake notifications: no temporary directory";
    return false;
  }
  const std::string socket = dir_->Path() + "/session_bus_socket";
  address_ = "unix:path=" + socket;
  daemon_ = StartBusDaemon("session", socket, dir_->Path() + "/bus.conf", "fake notifications");
  if (!daemon_) return false;
  // The daemon may not listen yet.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Retries every 10 ms, dropping the half-built connection each time, until it connects, the
  // daemon has ended, or 10 s pass.
  for (;;) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) break;
    bus_ = sd_bus_unref(bus_);
    if (daemon_->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "fake notifications: cannot connect to the bus: " << std::strerror(-r);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (serve) {
    // Notify takes the app name, replaced id, icon, summary, body, actions, hints and timeout, and
    // answers the id; the unprivileged flag lets any peer call it.
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotifications::OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    int r = sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     kVtable, this);
    // The name is requested only after the object exists, so a client that sees the name can call
    // Notify at once.
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    if (r < 0) {
      ADD_FAILURE() << "fake notifications: cannot serve: " << std::strerror(-r);
      return false;
    }
  }
  // Lets the destructor wake Loop out of poll at once instead of after its 100 ms timeout.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ADD_FAILURE() << "fake notifications: eventfd: " << std::strerror(errno);
    return false;
  }
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  thread_ = std::thread([this] { Loop(); });
  return true;
}

FakeNotifications::~FakeNotifications() {
  if (thread_.joinable()) {
    // stop_ is set before the wake-up write, so the woken loop sees it and exits.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // The slot is null when serve was false.
  sd_bus_slot_unref(slot_);
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  daemon_.reset();
  env_.reset();
  dir_.reset();
}

void FakeNotifications::Loop() {
  while (!stop_) {
    int r = 0;
    // Handles every queued message; sd_bus_process returns a positive value while it did some
    // work.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) return;  // the bus went away
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
    ::poll(fds, 2, 100);
  }
}

int FakeNotifications::OnNotify(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
  auto* fake = static_cast<FakeNotifications*>(self);
  const char* app = nullptr;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  Shown shown;
  // The icon is read but not kept.
  int r = sd_bus_message_read(m, "susss", &app, &shown.replaces, &icon, &summary, &body);
  if (r >= 0) r = sd_bus_message_skip(m, "asa{sv}");
  if (r >= 0) r = sd_bus_message_read(m, "i", &shown.expire_timeout);
  // A malformed call returns the negative error, and sd-bus answers the caller with an error.
  if (r < 0) return r;
  shown.app_name = app;
  shown.summary = summary;
  shown.body = body;
  {
    std::lock_guard lock(fake->mu_);
    // Example: replaces 7 answers 7 and leaves next_id_ alone; with replaces 0 the first call gets
    // 1 and the next gets 2.
    shown.id = shown.replaces != 0 ? shown.replaces : fake->next_id_++;
    fake->calls_.push_back(shown);
  }
  return sd_bus_reply_method_return(m, "u", shown.id);
}

std::vector<FakeNotifications::Shown> FakeNotifications::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeNotifications::WaitForCalls(std::size_t n, std::chrono::milliseconds limit) const {
  // Each poll copies the whole list under the lock; true once at least n calls are recorded.
  return Eventually([&] { return Calls().size() >= n; }, limit);
}

}  // namespace pulsevane::testing
