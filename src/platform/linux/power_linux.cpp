#include "platform/power.h"

namespace pulsevane::platform {

namespace {
class UnsupportedWatcher final : public PowerWatcher {
 public:
  int watchSystemPower(const std::function<void(int)>&) override { return 1; }
  void stopSystemPowerWatcher() override {}
};
}  // namespace

std::unique_ptr<PowerWatcher> NewPowerWatcher() { return std::make_unique<UnsupportedWatcher>(); }

}  // namespace pulsevane::platform
