// Desktop notifications through org.freedesktop.Notifications on the
// session bus (the desktop notification specification), with sd-bus. Each
// call opens its own connection: notifications are rare, and a connection
// kept open would need a thread to answer the bus's pings and to notice a
// session that ended.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/notifications.h"

namespace pulsevane::platform {
namespace {

class BusNotifier final : public DesktopNotifier {
 public:
  utils::Result<std::uint32_t> Show(const std::string& app_name, const std::string& summary, const std::string& body,
                                    std::uint32_t replaces, std::chrono::milliseconds limit) override {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_user(&bus); r < 0) {
      return utils::Fail(utils::Error(kErrNoSessionBus, std::string("no session bus: ") + std::strerror(-r)));
    }
    struct Closer {
      sd_bus* bus;
      ~Closer() { sd_bus_flush_close_unref(bus); }
    } closer{bus};

    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                           "Notify");
    struct MessageUnref {
      sd_bus_message** m;
      ~MessageUnref() { sd_bus_message_unref(*m); }
    } call_unref{&call};
    // Notify(app_name s, replaces_id u, app_icon s, summary s, body s,
    //        actions as, hints a{sv}, expire_timeout i) -> id u
    if (r >= 0) {
      r = sd_bus_message_append(call, "susss", app_name.c_str(), replaces, "network-offline", summary.c_str(),
                                body.c_str());
    }
    if (r >= 0) r = sd_bus_message_append_strv(call, nullptr);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "i", static_cast<std::int32_t>(-1));
    if (r < 0) return utils::Fail(std::string("cannot build the notification: ") + std::strerror(-r));

    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    r = sd_bus_call(bus, call, usec == 0 ? 1 : usec, &error, &reply);
    struct Cleanup {
      sd_bus_error* e;
      sd_bus_message** m;
      ~Cleanup() {
        sd_bus_error_free(e);
        sd_bus_message_unref(*m);
      }
    } cleanup{&error, &reply};
    if (r < 0) {
      const bool absent = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                          sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
      std::string what = error.message != nullptr ? error.message : std::strerror(-r);
      if (absent) return utils::Fail(utils::Error(kErrNoNotificationServer, "no notification server: " + what));
      return utils::Fail("notification not shown: " + what);
    }
    std::uint32_t id = 0;
    if (r = sd_bus_message_read(reply, "u", &id); r < 0) {
      return utils::Fail(std::string("notification answer unreadable: ") + std::strerror(-r));
    }
    return id;
  }
};

}  // namespace

std::unique_ptr<DesktopNotifier> NewDesktopNotifier() { return std::make_unique<BusNotifier>(); }

}  // namespace pulsevane::platform
