#pragma once
// The status item: an icon that shows whether the internet is reachable,
// words that say so, and a menu that opens the dashboard, opens the maker's
// contact page or quits. Every orderly stop of the program begins in its
// loop.
//
// Threads: SystrayControl runs on the main thread and lends it to the
// toolkit. The loop runs on a thread of its own that SystrayControl starts
// when the item exists and joins before it returns; cleanup runs there.
// OnConfigUpdate comes from whoever changes the configuration.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "records/records.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "utils/error.h"

namespace pulsevane::app {

// The icons, built into the program: a plug joined to its socket (online)
// and pulled out of it (offline); 50 x 50 RGBA, one colour on transparent.
std::span<const std::uint8_t> ResIconCircleCheck();
std::span<const std::uint8_t> ResIconCircleXmark();

// Logs what the toolkit tells of its display and tray, for
// platform::NewTrayToolkit.
platform::TrayNoticeHandler LogTrayNotices();

class Systray : public config::UpdateSubscriber {
 public:
  // The texts of the three menu items.
  struct MenuStrings {
    std::string dashboard_title, dashboard_tooltip;
    std::string about_title, about_tooltip;
    std::string quit_title, quit_tooltip;
  };
  using Opener = std::function<utils::Status(const std::string& url)>;

  // `toolkit` outlives this object. `open` starts the browser (the
  // platform's URL opener unless a test gives another).
  explicit Systray(platform::TrayToolkit& toolkit, Opener open = platform::OpenUrl);
  ~Systray() override;
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // Main thread. Runs the toolkit until the loop has ended: after a Quit
  // click or the end of ctx, each of which calls cleanup exactly once.
  void SystrayControl(const comm::Context& ctx, std::function<void()> cleanup,
                      comm::Broadcaster<records::ConnState>::Subscription notifier, std::string dashboard_addr,
                      std::string about_addr);

  // The menu texts in the store's language ("de" German, anything else
  // English); renews the two status texts as well.
  MenuStrings SystrayMenuStrings();

  // Relabels the menu at once; the status text follows with the next
  // status.
  void OnConfigUpdate(const config::Config& c) override;

 private:
  void Loop(const comm::Context& ctx, const std::function<void()>& cleanup,
            const comm::Broadcaster<records::ConnState>::Subscription& notifier, const std::string& dashboard,
            const std::string& about);
  void Open(const std::string& url, const char* failure);

  platform::TrayToolkit& toolkit_;
  const Opener open_;
  std::thread loop_;

  std::mutex mu_;
  // The menu's items, once the loop has made them.
  std::optional<platform::TrayToolkit::ItemId> dashboard_menu_, about_menu_, quit_menu_;
  std::string online_tooltip_, offline_tooltip_;
  // Set when the loop has ended: the toolkit is then not touched again.
  bool closed_ = false;
};

}  // namespace pulsevane::app
