#pragma once
// What the application shell asks of the desktop: a status item with a menu
// (the tray icon), opening a URL in the user's browser, and the permission
// to read the Wi-Fi name. Each system has its own files (linux/ today).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "utils/error.h"

namespace pulsevane::platform {

// A status item toolkit: one status item with an icon, a title for
// assistive technology and a menu of plain items.
//
// Run owns the thread that calls it (the process's main thread) until Quit.
// Every other operation may be called from any thread and never waits for
// the toolkit's thread: the change is carried there and done in call order.
class TrayToolkit {
 public:
  using ItemId = int;

  virtual ~TrayToolkit() = default;

  // Runs the toolkit's loop on the calling thread. `ready` is called once on
  // that thread when the status item exists. Returns after Quit; a Quit that
  // came first makes it return at once (after `ready`).
  virtual void Run(const std::function<void()>& ready) = 0;

  // Adds an item at the end of the menu. `on_click` is called on the
  // toolkit's thread for every click and must not block.
  virtual ItemId AddMenuItem(const std::string& title, const std::string& tooltip,
                             std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemId item, const std::string& title) = 0;
  virtual void SetItemTooltip(ItemId item, const std::string& tooltip) = 0;

  // The status item's icon: a PNG whose transparency alone is the picture
  // (the toolkit gives it the colour that suits the panel). The item shows
  // no icon until the first one is set.
  virtual void SetTemplateIcon(std::span<const std::uint8_t> png) = 0;
  // The words for the item's state: a tooltip where the system shows one,
  // otherwise the item's title and accessible description.
  virtual void SetTooltip(const std::string& text) = 0;

  // Ends Run. A second call does nothing.
  virtual void Quit() = 0;
};

// What becomes of the desktop around a status item, for its owner to tell
// the user.
enum class TrayNotice {
  // The item exists but no tray shows it yet; it appears when a tray starts.
  kNoTrayHostYet,
  // The tray that showed the item ended; the item appears again in the next.
  kTrayHostGone,
  // A tray shows the item after kNoTrayHostYet or kTrayHostGone.
  kTrayHostFound,
  // The connection to the display is lost: the item is gone for the rest of
  // the run, and Run goes on like the headless toolkit's until Quit.
  kDisplayLost,
};
// Called on the toolkit's thread, from Run; must not block.
using TrayNoticeHandler = std::function<void(TrayNotice)>;

// The desktop's status item toolkit, or an error that says why there is
// none (no display, no session bus). A desktop whose tray has not started
// yet still gets the item (kNoTrayHostYet). Call on the thread that will
// call Run.
utils::Result<std::unique_ptr<TrayToolkit>> NewTrayToolkit(TrayNoticeHandler on_notice = {});

// A toolkit without a status item, for a run without a desktop: Run calls
// `ready` and waits until Quit; the item operations do nothing.
std::unique_ptr<TrayToolkit> NewHeadlessToolkit();

// Starts the desktop's URL opener with `url` as its only argument, without
// a shell and without waiting for it to finish. An error when it could not
// be started; the opener's own outcome is not examined.
utils::Status OpenUrl(const std::string& url);
// Collects the openers started by OpenUrl that have finished. Never waits.
// Returns how many are still running (to be collected later).
std::size_t CollectFinishedOpeners();

// Asks the system for the permission to read the Wi-Fi network's name, and
// waits for the user's answer where the system asks the user. No error when
// it is granted or not needed.
utils::Status RequestLocationAuthorization();

}  // namespace pulsevane::platform
