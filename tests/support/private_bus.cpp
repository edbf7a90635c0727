/*
 * Writes a bus configuration that lets anyone connect, own any name and send or eavesdrop, then
 * starts dbus-daemon on it as a child Process. The configuration is written and closed before the
 * daemon is spawned, so the daemon reads a complete file. DyingWithUs wraps the command line so
 * that the daemon is killed when the thread that started it dies first.
 */
#include "support/private_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace pulsevane::testing {

std::vector<std::string> DyingWithUs(std::vector<std::string> argv) {
  // Without an executable setpriv the argv comes back unchanged, so the program still runs but is
  // no longer tied to its parent's death.
  if (::access("/usr/bin/setpriv", X_OK) != 0) return argv;
  std::vector<std::string> out{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::unique_ptr<Process> StartBusDaemon(std::string_view type, const std::string& socket, const std::string& config,
                                        std::string_view who) {
  {
    // The inner scope closes the stream, flushing the file, before dbus-daemon is started and
    // reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
        << type
        << "</type>\n"
           "  <listen>unix:path="
        << socket
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // The stream's state covers both the open and every write above.
    if (!out) {
      ADD_FAILURE() << who << ": cannot write " << config;
      return nullptr;
    }
  }
  auto daemon = std::make_unique<Process>(DyingWithUs({"dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config}));
  // Started only means the spawn succeeded; when setpriv wraps the command, a missing or failing
  // dbus-daemon still passes this check.
  if (!daemon->Started()) {
    ADD_FAILURE() << who << ": cannot start dbus-daemon";
    return nullptr;
  }
  return daemon;
}

}  // namespace pulsevane::testing
