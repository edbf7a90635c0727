#include "powermon/power_monitor.h"

namespace pulsevane::powermon {

std::string_view String(PowerEvent e) {
  switch (e) {
    case PEUnknown: return "Unknown";
    case PESuspend: return "Suspend";
    case PEWakeUp: return "WakeUP";
  }
  return "Power event is not handled";
}

}  // namespace pulsevane::powermon
