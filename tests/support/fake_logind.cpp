/*
 * Stands in for logind on a private system bus. Start launches a bus daemon in a temporary
 * directory and connects a service connection that owns logind's name and object. It also connects
 * a second, nameless impostor connection, then points DBUS_SYSTEM_BUS_ADDRESS at the bus and
 * starts Loop. After that, the two sd-bus connections are used on that thread: the test hands work
 * over through Run, which queues a task, wakes the loop through the eventfd and waits until the
 * task is counted done. OnMethod refuses, holds or grants Inhibit calls according to answer_. A
 * grant hands out a pipe's write end and keeps the read end, so InhibitorsHeld can tell when the
 * client closes it.
 */
#include "support/fake_logind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string_view>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::testing {
namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// 5 s in microseconds, the unit sd-bus takes for method-call time-outs.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kTaskLimit = std::chrono::seconds(15);

// A round trip to the bus itself: once it is answered, the bus has passed
// on everything this connection sent before it.
bool Sync(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0;
}

// Nulls the caller's pointer, so Loop skips that connection and a second Close does nothing.
void Close(sd_bus*& bus) {
  if (bus != nullptr) sd_bus_close_unref(bus);
  bus = nullptr;
}

}  // namespace

FakeLogind::FakeLogind() {
  ok_ = Start();
  // ADD_FAILURE marks the test failed but lets construction finish; with ok_ false, Run refuses
  // every task.
  if (!ok_) ADD_FAILURE() << "fake logind: could not start its bus (see above)";
}

bool FakeLogind::Start() {
  dir_ = std::make_unique<TempDir>();
  if (dir_->Path().empty()) {
    ADD_FAILURE() << "fake logind: no temporary directory";
    return false;
  }
  const std::string socket = dir_->Path() + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  daemon_ = StartBusDaemon("system", socket, dir_->Path() + "/bus.conf", "fake logind");
  if (!daemon_) return false;

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  service_ = Connect(deadline, true);
  // The service takes the name before the impostor connects, so the impostor never owns it.
  if (service_ == nullptr || !Serve(service_)) return false;
  impostor_ = Connect(deadline, true);
  // Sync proves the bus answers the second connection before the thread takes both over.
  if (impostor_ == nullptr || !Sync(impostor_)) {
    ADD_FAILURE() << "fake logind: second connection failed";
    return false;
  }

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ADD_FAILURE() << "fake logind: eventfd: " << std::strerror(errno);
    return false;
  }
  // Set only once everything else is up, so code under test that opens the system bus finds this
  // daemon.
  env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Connects to the daemon, which may not be listening yet; `watch_daemon`:
// gives up as soon as the daemon has ended (only before the thread runs).
sd_bus* FakeLogind::Connect(std::chrono::steady_clock::time_point deadline, bool watch_daemon) {
  int last = 0;
  for (;;) {
    sd_bus* bus = nullptr;
    // Each try builds a fresh connection; a failed one is unreffed, and its error code is kept for
    // the final message.
    last = sd_bus_new(&bus);
    if (last >= 0) last = sd_bus_set_address(bus, address_.c_str());
    if (last >= 0) last = sd_bus_set_bus_client(bus, 1);
    if (last >= 0) last = sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    if (last >= 0) last = sd_bus_start(bus);
    if (last >= 0) return bus;
    sd_bus_unref(bus);
    if (watch_daemon) {
      if (auto ended = daemon_->Wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "fake logind: dbus-daemon ended: " << ended->err;
        return nullptr;
      }
    }
    // Retried every 20 ms, so the 10 s limit allows about 500 tries.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "fake logind: cannot connect to " << address_ << ": " << std::strerror(-last);
  return nullptr;
}

// Serves logind's object on `bus` and takes its name.
bool FakeLogind::Serve(sd_bus* bus) {
  // object_ is the slot that RestartLogind unrefs to take the object away again.
  int r = sd_bus_add_object(bus, &object_, kPath, &FakeLogind::OnMethod, this);
  if (r >= 0) r = sd_bus_request_name(bus, kName, 0);
  if (r < 0) ADD_FAILURE() << "fake logind: cannot serve " << kName << ": " << std::strerror(-r);
  return r >= 0;
}

FakeLogind::~FakeLogind() {
  if (thread_.joinable()) {
    // stop_ is set before the wake, so the loop, once out of poll, sees it and ends.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (sd_bus_message* m : held_calls_) sd_bus_message_unref(m);
  sd_bus_slot_unref(object_);
  Close(service_);
  Close(impostor_);
  for (int fd : inhibitor_ends_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Everything on the bus is closed before the daemon goes, and the environment is restored before
  // the directory holding its socket is removed.
  daemon_.reset();
  env_.reset();
  dir_.reset();
}

void FakeLogind::Loop() {
  while (!stop_) {
    // Tasks run before bus processing, each counted done under the mutex and then announced, so a
    // Run waiting on its ticket returns only after its task ran.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      {
        std::lock_guard lock(mu_);
        ++tasks_done_;
      }
      done_cv_.notify_all();
    }
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    for (sd_bus** bus : {&service_, &impostor_}) {
      if (*bus == nullptr) continue;
      int r = 0;
      // Dispatches every queued message, OnMethod calls included, until sd-bus reports nothing
      // left to do.
      while ((r = sd_bus_process(*bus, nullptr)) > 0) {
      }
      const int fd = sd_bus_get_fd(*bus);
      const int events = sd_bus_get_events(*bus);
      // A negative result means the connection broke, for instance after KillBus; it is closed and
      // left out of later rounds.
      if (r < 0 || fd < 0 || events < 0) {
        Close(*bus);  // the bus went away
        continue;
      }
      fds.push_back({fd, static_cast<short>(events), 0});
    }
    // sd-bus's own deadlines (call timeouts) are met within this bound.
    ::poll(fds.data(), fds.size(), 100);
    std::uint64_t n = 0;
    // Empties the eventfd counter so the next poll blocks until a new wake; the fd is
    // non-blocking, so when nothing is pending this read just fails.
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &n, sizeof n);
  }
}

bool FakeLogind::Run(std::function<void()> task) {
  if (!ok_) return false;
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Tickets are handed out under the same mutex as the queue and in queue order, so tasks_done_ >=
  // ticket means this task and all before it have run.
  const std::uint64_t ticket = ++tasks_posted_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // wait_for releases mu_ while it waits, letting the loop take the task.
  if (!done_cv_.wait_for(lock, kTaskLimit, [&] { return tasks_done_ >= ticket; })) {
    ADD_FAILURE() << "fake logind: its thread did not get to the task";
    return false;
  }
  return true;
}

int FakeLogind::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0 || std::string_view(interface) != kManager ||
        std::string_view(property) != "InhibitDelayMaxUSec") {
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    }
    ++self->delay_max_reads_;
    return sd_bus_reply_method_return(m, "v", "t", self->delay_max_usec_.load());
  }
  if (!sd_bus_message_is_method_call(m, kManager, "Inhibit")) return 0;  // sd-bus answers UnknownMethod
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) {
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Inhibit takes four strings");
  }
  {
    std::lock_guard lock(self->mu_);
    // Stored under the mutex, which the getters on the test's thread also take.
    self->last_args_ = {what, who, why, mode};
    const char* sender = sd_bus_message_get_sender(m);
    self->last_caller_ = sender != nullptr ? sender : "";
  }
  ++self->requests_;
  switch (self->answer_.load()) {
    case InhibitAnswer::kRefuse:
      sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "No inhibitor for you");
      // answered_ counts refusals as well as grants; a held call is counted only when it is later
      // granted.
      ++self->answered_;
      break;
    case InhibitAnswer::kHold:
      // The extra reference keeps the call alive past this callback; AnswerHeldInhibits grants and
      // unrefs it, or the destructor unrefs it.
      self->held_calls_.push_back(sd_bus_message_ref(m));
      break;
    case InhibitAnswer::kGrant:
      self->Grant(m);
      break;
  }
  // Returning 1 tells sd-bus the call was handled, so it sends no reply of its own, which is what
  // leaves a held call unanswered.
  return 1;
}

void FakeLogind::Grant(sd_bus_message* call) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "fake logind: pipe: " << std::strerror(errno);
    return;
  }
  // The reply carries a copy of the write end; ours goes at once.
  const int r = sd_bus_reply_method_return(call, "h", ends[1]);
  ::close(ends[1]);
  if (r < 0) {
    ::close(ends[0]);
    return;
  }
  // Counted before it shows as held, so that whoever sees it held sees it
  // counted.
  ++answered_;
  std::lock_guard lock(mu_);
  inhibitor_ends_.push_back(ends[0]);
}

void FakeLogind::EmitPrepareForSleep(bool start) {
  Run([this, start] {
    if (service_ == nullptr) return;
    // Sent from the name's owner; Sync ensures the bus has passed the signal on before Run
    // returns.
    const int r = sd_bus_emit_signal(service_, kPath, kManager, "PrepareForSleep", "b", static_cast<int>(start));
    if (r < 0 || !Sync(service_)) ADD_FAILURE() << "fake logind: PrepareForSleep not sent";
  });
}

void FakeLogind::EmitPrepareForSleepAsImpostor(bool start, const std::string& destination) {
  Run([this, start, destination] {
    if (impostor_ == nullptr) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(impostor_, &m, kPath, kManager, "PrepareForSleep");
    if (r >= 0) r = sd_bus_message_append(m, "b", static_cast<int>(start));
    // With a destination the signal goes to that connection alone; with none it is broadcast like
    // the real one, but from a sender that does not own logind's name.
    if (r >= 0 && !destination.empty()) r = sd_bus_message_set_destination(m, destination.c_str());
    if (r >= 0) r = sd_bus_send(impostor_, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0 || !Sync(impostor_)) ADD_FAILURE() << "fake logind: impostor's PrepareForSleep not sent";
  });
}

void FakeLogind::RestartLogind() {
  Run([this] {
    // The name is released and the object dropped before the close, so a client watching the name
    // sees it go, then return under a new owner once the fresh connection serves it.
    if (service_ != nullptr) sd_bus_release_name(service_, kName);
    object_ = sd_bus_slot_unref(object_);
    Close(service_);
    // false because this runs on the loop thread, after start-up.
    service_ = Connect(std::chrono::steady_clock::now() + kStartLimit, false);
    if (service_ != nullptr && !Serve(service_)) Close(service_);
  });
}

void FakeLogind::KillBus() {
  if (daemon_ == nullptr) return;
  daemon_->Signal(SIGKILL);
  if (!daemon_->Wait(std::chrono::seconds(5))) ADD_FAILURE() << "fake logind: dbus-daemon did not die";
}

void FakeLogind::SetInhibitAnswer(InhibitAnswer a) { answer_ = a; }

void FakeLogind::AnswerHeldInhibits() {
  Run([this] {
    for (sd_bus_message* m : held_calls_) {
      Grant(m);
      sd_bus_message_unref(m);
    }
    held_calls_.clear();
  });
}

int FakeLogind::InhibitorsHeld() const {
  std::lock_guard lock(mu_);
  int held = 0;
  for (int fd : inhibitor_ends_) {
    pollfd p{fd, POLLIN, 0};
    // The read end hangs up once no write end is open anywhere.
    if (::poll(&p, 1, 0) == 0 || (p.revents & (POLLHUP | POLLERR)) == 0) ++held;
  }
  return held;
}

std::string FakeLogind::LastInhibitMode() const { return LastInhibitArgs().mode; }

FakeLogind::InhibitArgs FakeLogind::LastInhibitArgs() const {
  std::lock_guard lock(mu_);
  return last_args_;
}

std::string FakeLogind::LastInhibitCaller() const {
  std::lock_guard lock(mu_);
  return last_caller_;
}

bool FakeLogind::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  return Eventually(pred, limit);
}

}  // namespace pulsevane::testing
