// The probe URLs of the configuration, as the settings check and the probe
// read them: whether a text is a URL at all, and whether the probe can fetch
// it. Only the URL is read; nothing is fetched.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "webclient/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const bool valid = pulsevane::webclient::ValidateUrl(url).has_value();
  const bool fetchable = pulsevane::webclient::CanFetch(url);
  // What the probe can fetch passes the settings check.
  if (fetchable) PV_FUZZ_CHECK(valid);
  return 0;
}
