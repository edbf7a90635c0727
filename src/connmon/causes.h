#pragma once
// Naming an outage's cause at its recovery, from the network's snapshot when
// it began and the one taken as it ended:
//  - another interface, kind of connection, Wi-Fi name or gateway address:
//    the computer switched networks;
//  - the same gateway address answering from another hardware address: the
//    router was replaced or reset;
//  - a new public address on the same network: the provider reconnected;
//  - everything the same, the gateway unreachable during the outage, and a
//    length a router's restart takes (kRestartMin to kRestartMax): the
//    router restarted. Shorter is a hiccup, longer more likely a cut than a
//    restart: nothing is named then.
// What either snapshot does not know (no default interface, no public
// address looked up, no gateway hardware address) names nothing on its own.

#include <chrono>
#include <string_view>

#include "netmon/network_state.h"
#include "records/records.h"

namespace pulsevane::connmon {

inline constexpr std::chrono::seconds kRestartMin{60};
inline constexpr std::chrono::seconds kRestartMax{15 * 60};

// One of the records::kCause… values, or "" for none.
std::string_view NameCause(const netmon::NetworkState& before, const netmon::NetworkState& after,
                           records::DiagStatus diagnosis, std::chrono::nanoseconds length);

}  // namespace pulsevane::connmon
