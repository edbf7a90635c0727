#include "platform/linux/netlink_changes.h"

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>

namespace pulsevane::platform::linuxnet {

int CountNetlinkChanges(std::span<const std::byte> datagram) {
  int changes = 0;
  // Headers are copied out: a datagram's bytes need not be aligned here.
  while (!datagram.empty()) {
    nlmsghdr h{};
    if (datagram.size() < sizeof h) return changes + 1;
    std::memcpy(&h, datagram.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size()) return changes + 1;
    switch (h.nlmsg_type) {
      case NLMSG_NOOP:
      case NLMSG_DONE:
        break;
      case NLMSG_ERROR: {
        nlmsgerr e{};
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof e)) {
          ++changes;  // an error report cut short
          break;
        }
        std::memcpy(&e, datagram.data() + NLMSG_HDRLEN, sizeof e);
        if (e.error != 0) ++changes;  // zero is an acknowledgement
        break;
      }
      default:  // NLMSG_OVERRUN, and every notification
        ++changes;
        break;
    }
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return changes;
}

}  // namespace pulsevane::platform::linuxnet
