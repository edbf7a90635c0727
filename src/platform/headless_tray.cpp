// The status item toolkit of a run without a desktop: no item, and a Run
// that only waits for Quit.

#include <condition_variable>
#include <mutex>

#include "platform/desktop.h"

namespace pulsevane::platform {
namespace {

class HeadlessToolkit final : public TrayToolkit {
 public:
  void Run(const std::function<void()>& ready) override {
    ready();
    std::unique_lock lock(mu_);
    // Quit is the only way out; the run's stop always ends in it.
    cv_.wait(lock, [&] { return quit_; });
  }
  ItemId AddMenuItem(const std::string&, const std::string&, std::function<void()>) override {
    std::lock_guard lock(mu_);
    return next_id_++;
  }
  void AddSeparator() override {}
  void SetItemTitle(ItemId, const std::string&) override {}
  void SetItemTooltip(ItemId, const std::string&) override {}
  void SetTemplateIcon(std::span<const std::uint8_t>) override {}
  void SetTooltip(const std::string&) override {}
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  ItemId next_id_ = 1;
};

}  // namespace

std::unique_ptr<TrayToolkit> NewHeadlessToolkit() { return std::make_unique<HeadlessToolkit>(); }

}  // namespace pulsevane::platform
