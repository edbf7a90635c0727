// What the sleep-and-wake watcher receives over D-Bus: logind's
// PrepareForSleep signals, the bus's NameOwnerChanged signals and the
// replies to AddMatch, GetNameOwner and Inhibit, in any order, from any
// sender and with any arguments. Each message is made by sd-bus and sealed,
// then read from its start as a received one is; the watcher acts after
// each, as its loop does.
//
// Input: steps. A step's first byte picks the kind of message (its value
// modulo 5) and, in its upper bits, the sender or the form of the
// arguments; texts the step needs follow as lines.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/linux/logind_watch.h"
#include "platform/power.h"

namespace logind = pulsevane::platform::logind;
using pulsevane::fuzz::Input;

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus makes messages only on a started connection: one end of a pair of
// buses over a socket pair, connected once for the whole run (both ends live
// as long as the process). Nothing is ever sent on it.
struct BusPair {
  sd_bus* client = nullptr;
  sd_bus* server = nullptr;
};

sd_bus* MessageBus() {
  static const BusPair kPair = [] {
    int sv[2];
    PV_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0);
    sd_bus* client = nullptr;
    sd_bus* server = nullptr;
    sd_id128_t id;
    PV_FUZZ_CHECK(sd_id128_randomize(&id) >= 0);
    PV_FUZZ_CHECK(sd_bus_new(&client) >= 0 && sd_bus_set_fd(client, sv[0], sv[0]) >= 0);
    PV_FUZZ_CHECK(sd_bus_negotiate_fds(client, 1) >= 0);
    PV_FUZZ_CHECK(sd_bus_new(&server) >= 0 && sd_bus_set_fd(server, sv[1], sv[1]) >= 0);
    PV_FUZZ_CHECK(sd_bus_set_server(server, 1, id) >= 0 && sd_bus_negotiate_fds(server, 1) >= 0);
    PV_FUZZ_CHECK(sd_bus_start(client) >= 0 && sd_bus_start(server) >= 0);
    for (int i = 0; i < 1000 && (sd_bus_is_ready(client) <= 0 || sd_bus_is_ready(server) <= 0); ++i) {
      sd_bus_process(client, nullptr);
      sd_bus_process(server, nullptr);
    }
    PV_FUZZ_CHECK(sd_bus_is_ready(client) > 0);
    return BusPair{client, server};
  }();
  return kPair.client;
}

std::uint64_t next_cookie = 1;

// Seals m as a received message is, to be read from its start.
bool Received(sd_bus_message* m) {
  return sd_bus_message_seal(m, next_cookie++, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
}

// A sealed call to answer.
Message Call(const char* destination, const char* path, const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(MessageBus(), &m, destination, path, interface, member) < 0) return nullptr;
  Message call(m);
  if (sd_bus_message_seal(m, next_cookie++, 0) < 0) return nullptr;
  return call;
}

// A reply to `call`: an error named `error` when given, else a return whose
// arguments `fill` appends; none when sd-bus refuses what it is given.
template <class Fill>
Message Reply(const Message& call, const char* error, Fill fill) {
  if (!call) return nullptr;
  sd_bus_message* m = nullptr;
  if (error != nullptr) {
    const sd_bus_error e{error, "refused", 0};
    if (sd_bus_message_new_method_error(call.get(), &m, &e) < 0) return nullptr;
  } else if (sd_bus_message_new_method_return(call.get(), &m) < 0) {
    return nullptr;
  }
  Message reply(m);
  if (error == nullptr && !fill(m)) return nullptr;
  if (!Received(m)) return nullptr;
  return reply;
}

std::string Text(Input& in) { return std::string(in.Line()); }

// The lowest free descriptor: a descriptor left open moves it up.
int LowestFreeFd() {
  const int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

void Step(Input& in, logind::Watch& w, int& events) {
  const std::uint8_t op = in.Byte();
  const unsigned form = op / 5;
  Message msg;
  int (*handler)(sd_bus_message*, void*, sd_bus_error*) = nullptr;
  switch (op % 5) {
    case 0: {  // PrepareForSleep
      sd_bus_message* m = nullptr;
      if (sd_bus_message_new_signal(MessageBus(), &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep") < 0) {
        return;
      }
      msg.reset(m);
      std::string sender;
      switch (form % 4) {
        case 0: sender = w.owner; break;
        case 1: sender = ":1.99"; break;
        case 2: break;
        default: sender = Text(in); break;
      }
      if (!sender.empty() && sd_bus_message_set_sender(m, sender.c_str()) < 0) return;
      int r = 0;
      switch ((form / 4) % 6) {
        case 0: r = sd_bus_message_append(m, "b", 1); break;
        case 1: r = sd_bus_message_append(m, "b", 0); break;
        case 2: break;
        case 3: r = sd_bus_message_append(m, "s", Text(in).c_str()); break;
        case 4: r = sd_bus_message_append(m, "u", 1U); break;
        default: r = sd_bus_message_append(m, "bb", 0, 1); break;
      }
      if (r < 0 || !Received(m)) return;
      handler = logind::OnPrepareForSleep;
      break;
    }
    case 1: {  // NameOwnerChanged
      sd_bus_message* m = nullptr;
      if (sd_bus_message_new_signal(MessageBus(), &m, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged") < 0) {
        return;
      }
      msg.reset(m);
      if (sd_bus_message_set_sender(m, "org.freedesktop.DBus") < 0) return;
      const std::string name = form % 2 == 0 ? kLogindName : Text(in);
      const std::string old_owner = Text(in);
      const std::string new_owner = Text(in);
      int r = 0;
      switch ((form / 2) % 4) {
        case 0: r = sd_bus_message_append(m, "sss", name.c_str(), old_owner.c_str(), new_owner.c_str()); break;
        case 1: r = sd_bus_message_append(m, "ss", name.c_str(), old_owner.c_str()); break;
        case 2: r = sd_bus_message_append(m, "s", name.c_str()); break;
        default: r = sd_bus_message_append(m, "uuu", 1U, 2U, 3U); break;
      }
      if (r < 0 || !Received(m)) return;
      handler = logind::OnOwnerChanged;
      break;
    }
    case 2: {  // the reply to GetNameOwner
      const auto call = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
      const std::string owner = Text(in);
      switch (form % 5) {
        case 0: msg = Reply(call, nullptr, [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", owner.c_str()) >= 0; }); break;
        case 1: msg = Reply(call, nullptr, [](sd_bus_message*) { return true; }); break;
        case 2: msg = Reply(call, nullptr, [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7U) >= 0; }); break;
        case 3: msg = Reply(call, "org.freedesktop.DBus.Error.NameHasNoOwner", [](sd_bus_message*) { return true; }); break;
        default: msg = Reply(call, "org.freedesktop.DBus.Error.AccessDenied", [](sd_bus_message*) { return true; }); break;
      }
      handler = logind::OnNameOwner;
      break;
    }
    case 3: {  // the reply to Inhibit
      const auto call = Call(kLogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
      auto with_fd = [](const char* types) {
        return [types](sd_bus_message* m) {
          // The message keeps a copy of the descriptor it is given.
          const int fd = ::eventfd(0, EFD_CLOEXEC);
          if (fd < 0) return false;
          const int r = types[1] == '\0' ? sd_bus_message_append(m, types, fd) : sd_bus_message_append(m, types, fd, "x");
          ::close(fd);
          return r >= 0;
        };
      };
      switch (form % 5) {
        case 0: msg = Reply(call, nullptr, with_fd("h")); break;
        case 1: msg = Reply(call, nullptr, with_fd("hs")); break;
        case 2: msg = Reply(call, nullptr, [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "fd") >= 0; }); break;
        case 3: msg = Reply(call, nullptr, [](sd_bus_message*) { return true; }); break;
        default: msg = Reply(call, "org.freedesktop.DBus.Error.AccessDenied", [](sd_bus_message*) { return true; }); break;
      }
      // The watcher asks before it is answered.
      w.inhibit_pending = true;
      handler = logind::OnInhibitReply;
      break;
    }
    default: {  // the reply to AddMatch, or to the Get of logind's InhibitDelayMaxUSec
      if (form % 4 >= 2) {
        const auto call = Call(kLogindName, "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get");
        const std::uint64_t usec = in.Byte() * 1'000'003ULL * (form % 3 == 0 ? 1'000'000'007ULL : 1);
        switch (form % 5) {
          case 0: msg = Reply(call, nullptr, [usec](sd_bus_message* m) { return sd_bus_message_append(m, "v", "t", usec) >= 0; }); break;
          case 1: msg = Reply(call, nullptr, [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "5s") >= 0; }); break;
          case 2: msg = Reply(call, nullptr, [usec](sd_bus_message* m) { return sd_bus_message_append(m, "t", usec) >= 0; }); break;
          case 3: msg = Reply(call, nullptr, [](sd_bus_message*) { return true; }); break;
          default: msg = Reply(call, "org.freedesktop.DBus.Error.UnknownProperty", [](sd_bus_message*) { return true; }); break;
        }
        handler = logind::OnDelayMax;
        break;
      }
      const auto call = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch");
      msg = form % 2 == 0 ? Reply(call, nullptr, [](sd_bus_message*) { return true; })
                          : Reply(call, "org.freedesktop.DBus.Error.OOM", [](sd_bus_message*) { return true; });
      handler = logind::OnMatchInstalled;
      break;
    }
  }
  if (!msg) return;

  const std::string owner_before = w.owner;
  const std::size_t announced_before = w.announced.size();
  handler(msg.get(), &w, nullptr);
  // Only logind's current owner announces sleeps.
  if (w.announced.size() != announced_before) {
    const char* sender = sd_bus_message_get_sender(msg.get());
    PV_FUZZ_CHECK(handler == logind::OnPrepareForSleep && !owner_before.empty() && sender != nullptr &&
                  owner_before == sender);
  }
  logind::Act(
      w,
      [&](pulsevane::platform::PowerNotice n) {
        PV_FUZZ_CHECK(n.event == pulsevane::platform::kEventSleep || n.event == pulsevane::platform::kEventWake);
        // A hold comes only with a sleep, and only while an inhibitor holds it.
        PV_FUZZ_CHECK(!n.hold || (n.event == pulsevane::platform::kEventSleep && w.HoldsInhibitor()));
        ++events;
      },
      0);
  // The sleep was recorded (its hold dropped at once): no inhibitor is held
  // while the machine goes to sleep.
  PV_FUZZ_CHECK(!(w.sleeping && w.HoldsInhibitor()));
  // However long logind waits, a sleep is never held back past it, nor past
  // the watcher's own ceiling.
  PV_FUZZ_CHECK(logind::HoldLimitUsec(w.delay_max_usec) <= w.delay_max_usec &&
                logind::HoldLimitUsec(w.delay_max_usec) <= 30'000'000);
  PV_FUZZ_CHECK(w.announced.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MessageBus();
  const int free_fd = LowestFreeFd();
  {
    Input in(data, size);
    logind::Watch w;
    // A connection that was never started: whatever the watcher asks of
    // the bus fails at once, as on a bus that went away.
    PV_FUZZ_CHECK(sd_bus_new(&w.bus) >= 0);
    int events = 0;
    while (!in.empty()) Step(in, w, events);
  }
  // The inhibitors the watcher took are all closed with it.
  PV_FUZZ_CHECK(LowestFreeFd() == free_fd);
  return 0;
}
