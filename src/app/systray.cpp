/*
 * Runs the tray icon and its menu. SystrayControl starts Loop on its own thread from inside the
 * toolkit's run callback. Loop builds the three menu items, then handles one event at a time until
 * Quit is clicked or the context ends. Clicks, connection-state updates and the context's end all
 * ring one Doorbell, so the loop sleeps between events. mu_ guards the tooltips, the menu handles
 * and closed_, which OnConfigUpdate shares with the loop.
 */
#include "app/systray.h"

#include <chrono>
#include <string_view>

#include "api/routes/file_tree.h"
#include "comm/doorbell.h"
#include "comm/queue.h"
#include "utils/logger.h"
#include "utils/thread_name.h"

namespace pulsevane::api::routes {
// Icon searches this list of embedded files by path to find the tray images.
const std::vector<EmbeddedFile>& TrayIconFiles();
}  // namespace pulsevane::api::routes

namespace pulsevane::app {
namespace {

using records::ConnState;

const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

// Linear search by exact path; an unknown name yields an empty span, which the loop treats as no
// icon change.
std::span<const std::uint8_t> Icon(std::string_view name) {
  for (const auto& f : api::routes::TrayIconFiles()) {
    if (f.path == name) return {reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()};
  }
  return {};
}

struct Texts {
  Systray::MenuStrings menu;
  std::string online, offline;
};

// Only "de" selects German; every other language value falls back to the English texts.
Texts TextsFor(const std::string& language) {
  if (language == "de") {
    return {{"Dashboard öffnen", "Internet-Verfügbarkeitsmonitor im Webbrowser öffnen", "Über PulseVane",
             "Informationen zum Autor und Kontakt anzeigen", "Beenden", "Internet-Verfügbarkeitsmonitor beenden"},
            "Internetverbindung besteht",
            "Keine Internetverbindung"};
  }
  return {{"Open Dashboard", "Open internet uptime monitor in web browser", "About",
           "Show author and contact information", "Quit", "Quit"},
          "Internet is connected",
          "Internet is disconnected"};
}

// How long the loop sleeps at most between two looks at its sources. Every
// source rings the bell, so the wait is only bounded: while an opener it
// started still runs, for a second, so that a finished one is collected
// soon; otherwise for minutes, which keeps an idle program asleep.
constexpr auto kOpenerLook = std::chrono::seconds(1);
constexpr auto kIdleLook = std::chrono::minutes(5);

}  // namespace

std::span<const std::uint8_t> ResIconCircleCheck() { return Icon("online.png"); }
std::span<const std::uint8_t> ResIconCircleXmark() { return Icon("offline.png"); }

Systray::Systray(platform::TrayToolkit& toolkit, Opener open) : toolkit_(toolkit), open_(std::move(open)) {}

Systray::~Systray() {
  if (loop_.joinable()) loop_.join();
}

// Rebuilds the texts for the current language and stores the two tooltips under mu_, so the next
// state update uses them; the menu texts go back to the caller.
Systray::MenuStrings Systray::SystrayMenuStrings() {
  Texts t = TextsFor(config::cfg_store.GetLanguage());
  std::lock_guard lock(mu_);
  online_tooltip_ = std::move(t.online);
  offline_tooltip_ = std::move(t.offline);
  return t.menu;
}

void Systray::OnConfigUpdate(const config::Config&) {
  const MenuStrings s = SystrayMenuStrings();
  std::lock_guard lock(mu_);
  // Before the menu exists its items take the texts in force when they are
  // made; after the loop nothing is touched.
  if (closed_ || !dashboard_menu_) return;
  toolkit_.SetItemTitle(*dashboard_menu_, s.dashboard_title);
  toolkit_.SetItemTooltip(*dashboard_menu_, s.dashboard_tooltip);
  toolkit_.SetItemTitle(*about_menu_, s.about_title);
  toolkit_.SetItemTooltip(*about_menu_, s.about_tooltip);
  toolkit_.SetItemTitle(*quit_menu_, s.quit_title);
  toolkit_.SetItemTooltip(*quit_menu_, s.quit_tooltip);
}

// The thread lambda captures this call's parameters by reference; the join below keeps them alive
// until Loop has returned.
void Systray::SystrayControl(const comm::Context& ctx, std::function<void()> cleanup,
                             comm::Broadcaster<ConnState>::Subscription notifier, std::string dashboard_addr,
                             std::string about_addr) {
  toolkit_.Run([&] {
    loop_ = std::thread([this, &ctx, &cleanup, &notifier, &dashboard_addr, &about_addr] {
      utils::NameThisThread("pv-tray");
      Loop(ctx, cleanup, notifier, dashboard_addr, about_addr);
    });
  });
  if (loop_.joinable()) loop_.join();
}

// A failed open is only logged with the opener's error, and the loop carries on.
void Systray::Open(const std::string& url, const char* failure) {
  if (auto r = open_(url); !r) Log().Error(failure, {{"error", r.error()}});
}

void Systray::Loop(const comm::Context& ctx, const std::function<void()>& cleanup,
                   const comm::Broadcaster<ConnState>::Subscription& notifier, const std::string& dashboard,
                   const std::string& about) {
  auto bell = std::make_shared<comm::Doorbell>();
  // Each queue holds one click and TrySend drops the rest, so clicks made while one is still
  // pending open only one page.
  auto dashboard_clicks = std::make_shared<comm::Queue<bool>>(1);
  auto about_clicks = std::make_shared<comm::Queue<bool>>(1);
  auto quit_clicks = std::make_shared<comm::Queue<bool>>(1);
  for (const auto& q : {dashboard_clicks, about_clicks, quit_clicks}) q->SetDoorbell(bell);
  auto clicked = [](const std::shared_ptr<comm::Queue<bool>>& q) { return [q] { q->TrySend(true); }; };

  {
    const MenuStrings s = SystrayMenuStrings();
    std::lock_guard lock(mu_);
    dashboard_menu_ = toolkit_.AddMenuItem(s.dashboard_title, s.dashboard_tooltip, clicked(dashboard_clicks));
    toolkit_.AddSeparator();
    about_menu_ = toolkit_.AddMenuItem(s.about_title, s.about_tooltip, clicked(about_clicks));
    quit_menu_ = toolkit_.AddMenuItem(s.quit_title, s.quit_tooltip, clicked(quit_clicks));
  }
  if (notifier) notifier->SetDoorbell(bell);
  // Rings the bell when the context ends, so a sleeping loop sees ctx.Done promptly; the
  // registration lasts until Loop returns.
  comm::Registration on_stop = ctx.OnDone([bell] { bell->Ring(); });

  // One event per pass, in priority order: connection states, Quit, context end, About, Dashboard.
  // Each continue re-checks every source before the loop sleeps.
  for (;;) {
    // Collects finished openers; a nonzero count picks the short wait below.
    const bool openers_running = platform::CollectFinishedOpeners() > 0;
    if (auto state = notifier ? notifier->TryReceive() : std::nullopt) {
      std::string text;
      std::span<const std::uint8_t> icon;
      {
        std::lock_guard lock(mu_);
        // Any other state leaves icon empty, so the tray keeps its current icon and tooltip.
        if (state->state == records::kStateOnline) {
          icon = ResIconCircleCheck();
          text = online_tooltip_;
        } else if (state->state == records::kStateOffline) {
          icon = ResIconCircleXmark();
          text = offline_tooltip_;
        }
      }
      if (!icon.empty()) {
        toolkit_.SetTooltip(text);
        toolkit_.SetTemplateIcon(icon);
      }
      continue;
    }
    if (quit_clicks->TryReceive()) {
      cleanup();
      break;
    }
    if (ctx.Done()) {
      Log().Info("Received KILL or INT signal");
      cleanup();
      break;
    }
    if (about_clicks->TryReceive()) {
      Open(about, "Cannot open about page");
      continue;
    }
    if (dashboard_clicks->TryReceive()) {
      Open(dashboard, "Cannot open Pulsevane dashboard");
      continue;
    }
    bell->WaitFor(openers_running ? std::chrono::nanoseconds(kOpenerLook) : std::chrono::nanoseconds(kIdleLook));
  }

  // Detaches the bell so the subscription stops ringing it once nothing waits on it.
  if (notifier) notifier->SetDoorbell(nullptr);
  {
    std::lock_guard lock(mu_);
    // From here on, OnConfigUpdate no longer touches the menu items; the flag is set before
    // toolkit_.Quit.
    closed_ = true;
  }
  toolkit_.Quit();
}

// Tray host and display notices go to the log; losing the host or the display is logged as a
// warning, the rest as info.
platform::TrayNoticeHandler LogTrayNotices() {
  return [](platform::TrayNotice notice) {
    switch (notice) {
      case platform::TrayNotice::kNoTrayHostYet:
        Log().Info("No tray yet; the icon appears when one starts.");
        break;
      case platform::TrayNotice::kTrayHostGone:
        Log().Warn("Tray host gone; waiting for it to return.");
        break;
      case platform::TrayNotice::kTrayHostFound:
        Log().Info("Tray host found; showing the icon.");
        break;
      case platform::TrayNotice::kDisplayLost:
        Log().Warn("Display lost; running without a tray icon.");
        break;
    }
  };
}

}  // namespace pulsevane::app
