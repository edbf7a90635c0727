// The public-address service's answer body: a JSON object naming the
// address and the provider.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "netmon/network_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = pulsevane::netmon::ParsePublicIpAnswer(body);
  if (!r) return 0;
  const auto& [ip, isp] = *r;
  // What is kept is an address or none, never something that cannot be stored.
  PV_FUZZ_CHECK(ip.Empty() || ip.bytes.size() == 16);
  if (!ip.Empty()) {
    const auto again = pulsevane::netmon::IP::Parse(ip.String());
    PV_FUZZ_CHECK(again.has_value() && again->Equal(ip));
  }
  return 0;
}
