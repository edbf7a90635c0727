#pragma once
// Counting the changes in what an rtnetlink socket receives, apart from the
// socket: the watcher calls its callback once for each change counted here.

#include <cstddef>
#include <span>

namespace pulsevane::platform::linuxnet {

// The changes one received datagram of rtnetlink notifications tells of:
// one for each notification (RTM_NEWLINK, RTM_DELROUTE, ...), one for an
// overrun or an error report (notifications were lost), and one for bytes
// at the end that make no whole message (a truncated datagram). No-op,
// done and acknowledgement messages tell of none.
int CountNetlinkChanges(std::span<const std::byte> datagram);

}  // namespace pulsevane::platform::linuxnet
