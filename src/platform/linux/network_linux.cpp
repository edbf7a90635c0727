#include "platform/network.h"

namespace pulsevane::platform {

int copyRouteState(std::string_view, RouteState& out) {
  out = {};
  return -1;
}

int classifyNetworkInterface(std::string_view) { return classifiedInterfaceNone; }

std::optional<std::string> wifiSSID(std::string_view name, int* err) {
  if (err != nullptr) *err = name.empty() ? ERR_INTERFACE_EMPTY : ERR_NOT_WIFI;
  return std::nullopt;
}

namespace {
class UnsupportedWatcher final : public NetworkChangeWatcher {
 public:
  int watchNetworkChanges(const std::function<void()>&) override { return 1; }
  void stopNetworkChanges() override {}
};
}  // namespace

std::unique_ptr<NetworkChangeWatcher> NewNetworkChangeWatcher() { return std::make_unique<UnsupportedWatcher>(); }

}  // namespace pulsevane::platform
