#pragma once
// The system's list of network interfaces, read one interface at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pulsevane::platform {

// What the system reports of one interface.
struct InterfaceInfo {
  int index = 0;
  int mtu = 0;
  std::string name;
  // The link-layer address; empty when the interface has none (or only
  // zeros, as loopback and tunnels do).
  std::vector<std::uint8_t> hardware_addr;
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  bool multicast = false;
  bool running = false;
};

// The interface named `name`. Errors: "no such network interface" when the
// system knows none of that name, or why the system could not be asked.
utils::Result<InterfaceInfo> InterfaceByName(std::string_view name);

}  // namespace pulsevane::platform
