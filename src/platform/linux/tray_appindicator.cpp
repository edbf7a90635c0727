// The tray module: a StatusNotifierItem through libayatana-appindicator3 and
// GTK 3, loaded by the program only when there is a display.
//
// GTK is not thread-safe: every GTK and AppIndicator call happens on the
// thread that runs the toolkit (the main thread). Calls from other threads
// are carried there with g_main_context_invoke, in call order.
//
// AppIndicator names its icons: each icon is written once as a PNG into a
// private folder (mode 0700, removed at the end) that the item announces as
// its icon theme path.
//
// The desktop may change under the item. A tray (StatusNotifierWatcher) that
// starts after the program, or restarts, is followed by AppIndicator itself:
// it watches the watcher's name and registers the item whenever an owner
// appears. Its fallback to an XEmbed status icon is switched off, so that
// without a tray the item simply waits. A lost display would end the process
// in Xlib (GDK's handler exits); instead the loss ends GTK's loop, and from
// then on nothing touches GTK or X again: Run waits for Quit like the
// headless toolkit's.

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/tray_module.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <gdk/gdkx.h>

namespace pulsevane::platform {
namespace {

// The colour given to the icons' shapes: a mid grey that reads on dark
// panels and on light ones.
constexpr guint8 kTint[3] = {0x8c, 0x8c, 0x8c};

// How long the checks for a session bus and a tray may take.
constexpr gint64 kBusTimeoutUs = 2 * G_USEC_PER_SEC;
constexpr int kCallTimeoutMs = 2000;

// Set when Xlib has lost the display's connection. Static, as Xlib may
// report the loss while the toolkit is being taken down.
std::atomic<bool> g_display_lost{false};

// Xlib calls this first when the connection fails; GDK's own exits the
// process. Returning hands the loss to OnDisplayLost.
int OnDisplayIoError(Display*) { return 0; }

// Xlib's last word on a lost connection (libX11 1.7 and later): returning
// leaves the display marked broken, so that later calls on it return at
// once. GTK's loop is ended here, on the toolkit's thread, before its X
// event source (whose socket now reads as always ready) can spin.
void OnDisplayLost(Display*, void*) {
  g_display_lost = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// AppIndicator with its XEmbed fallback switched off: without a tray the
// item waits for one instead of making a GtkStatusIcon.
GType StatusItemType() {
  static const GType kType = [] {
    GTypeQuery query;
    g_type_query(APP_INDICATOR_TYPE, &query);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "PulseVaneStatusItem", query.class_size,
        [](gpointer klass, gpointer) {
          auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
          indicator_class->fallback = nullptr;
          indicator_class->unfallback = nullptr;
        },
        query.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }();
  return kType;
}

void WriteError(char* out, std::size_t size, const std::string& text) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", text.c_str());
}

// The session bus, connected within kBusTimeoutUs; null (and `error` set)
// when there is none. Without an address in the environment only the
// standard per-user socket is tried: nothing is ever launched.
GDBusConnection* SessionBus(std::string& error) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string socket = runtime && *runtime ? std::string(runtime) + "/bus" : std::string();
    if (socket.empty() || !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
      error = "no session bus";
      return nullptr;
    }
  }
  struct Probe {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
  } probe;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        p->bus = g_bus_get_finish(result, &p->error);
        p->done = true;
      },
      &probe);
  const gint64 deadline = g_get_monotonic_time() + kBusTimeoutUs;
  GSource* timer = g_timeout_source_new(static_cast<guint>(kBusTimeoutUs / 1000));
  g_source_set_callback(
      timer, [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  // After a cancel the callback still comes, with an error; the deadline
  // only guards against a callback that never does.
  while (!probe.done && g_get_monotonic_time() < deadline + kBusTimeoutUs) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!probe.done || probe.bus == nullptr) {
    error = std::string("no session bus: ") + (probe.error ? probe.error->message : "no answer");
    if (probe.error) g_error_free(probe.error);
    return nullptr;
  }
  return probe.bus;
}

// Whether a tray (a StatusNotifierWatcher) serves the session; false with
// `error` set when the bus cannot say.
bool HasTrayHost(GDBusConnection* bus, std::string& error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &e);
  if (reply == nullptr) {
    error = std::string("no tray: ") + e->message;
    g_error_free(e);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

class AppIndicatorToolkit final : public TrayToolkit {
 public:
  // `bus` is the session bus (a reference of its own), `has_host` whether a
  // tray serves it now.
  AppIndicatorToolkit(std::string icon_dir, GDBusConnection* bus, bool has_host, TrayNoticeHandler on_notice)
      : icon_dir_(std::move(icon_dir)), bus_(bus), on_notice_(std::move(on_notice)), waiting_for_host_(!has_host) {
    indicator_ = APP_INDICATOR(g_object_new(StatusItemType(), "id", "pulsevane", "category", "ApplicationStatus",
                                            "icon-name", "", nullptr));
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<AppIndicatorToolkit*>(self)->OnConnectionChanged(connected);
                     }),
                     this);
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_title(indicator_, "PulseVane");
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // Hidden until the first icon.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  }

  ~AppIndicatorToolkit() override {
    // Whatever was carried here and has not run yet runs now, while this
    // object still exists.
    while (!g_display_lost && g_main_context_iteration(nullptr, FALSE)) {
    }
    // After a lost display GTK's objects are left as they are: taking them
    // down would talk to X.
    if (!g_display_lost) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    g_object_unref(bus_);
    for (const auto& [digest, name] : icons_) g_remove((icon_dir_ + "/" + name + ".png").c_str());
    g_rmdir(icon_dir_.c_str());
  }

  void Run(const std::function<void()>& ready) override {
    ready();
    if (waiting_for_host_) on_notice_(TrayNotice::kNoTrayHostYet);
    if (!Quitting() && !g_display_lost) gtk_main();
    if (!g_display_lost) return;
    on_notice_(TrayNotice::kDisplayLost);
    // The item leaves the session bus with our connection (exit-on-close is
    // off), so that no tray keeps showing an item that no longer answers.
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }

  ItemId AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> on_click) override {
    const ItemId id = next_id_.fetch_add(1);
    OnMain([this, id, title, tooltip, on_click = std::move(on_click)]() mutable {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(item, tooltip.c_str());
      auto& entry = items_[id];
      entry.widget = item;
      entry.on_click = std::make_unique<std::function<void()>>(std::move(on_click));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                         (*static_cast<std::function<void()>*>(f))();
                       }),
                       entry.on_click.get());
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    });
    return id;
  }

  void AddSeparator() override {
    OnMain([this] {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_widget_show(separator);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
    });
  }

  void SetItemTitle(ItemId id, const std::string& title) override {
    OnMain([this, id, title] {
      if (auto it = items_.find(id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), title.c_str());
    });
  }

  void SetItemTooltip(ItemId id, const std::string& tooltip) override {
    OnMain([this, id, tooltip] {
      if (auto it = items_.find(id); it != items_.end()) gtk_widget_set_tooltip_text(it->second.widget, tooltip.c_str());
    });
  }

  void SetTemplateIcon(std::span<const std::uint8_t> png) override {
    OnMain([this, bytes = std::vector<std::uint8_t>(png.begin(), png.end())] {
      const std::string name = IconFor(bytes);
      if (name.empty()) return;
      icon_ = name;
      app_indicator_set_icon_full(indicator_, icon_.c_str(), description_.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void SetTooltip(const std::string& text) override {
    OnMain([this, text] {
      description_ = text;
      app_indicator_set_title(indicator_, text.c_str());
      if (!icon_.empty()) app_indicator_set_icon_full(indicator_, icon_.c_str(), description_.c_str());
    });
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    cv_.notify_all();
    OnMain([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  struct Item {
    GtkWidget* widget = nullptr;
    std::unique_ptr<std::function<void()>> on_click;
  };

  bool Quitting() {
    std::lock_guard lock(mu_);
    return quit_;
  }

  // Toolkit thread. AppIndicator says false when the tray's name loses its
  // owner and true when the item has registered with a tray.
  void OnConnectionChanged(bool connected) {
    if (!connected) {
      if (waiting_for_host_) return;
      waiting_for_host_ = true;
      on_notice_(TrayNotice::kTrayHostGone);
    } else if (waiting_for_host_) {
      waiting_for_host_ = false;
      on_notice_(TrayNotice::kTrayHostFound);
    }
  }

  // Runs f on the toolkit's thread: at once when called there, otherwise
  // when its loop next turns. Dropped once the display is lost: the loop
  // does not turn again.
  static void OnMain(std::function<void()> f) {
    if (g_display_lost) return;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The icon's name in the icon folder, writing it there the first time:
  // the picture's transparency in the tint colour. Empty when the bytes are
  // no image.
  std::string IconFor(const std::vector<std::uint8_t>& png) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, png.data(), png.size());
    const std::string key(digest);
    g_free(digest);
    if (auto it = icons_.find(key); it != icons_.end()) return it->second;

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return {};
    const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* source = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::string name;
    if (source != nullptr) {
      GdkPixbuf* tinted = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
      const int width = gdk_pixbuf_get_width(tinted);
      const int height = gdk_pixbuf_get_height(tinted);
      const int stride = gdk_pixbuf_get_rowstride(tinted);
      guint8* pixels = gdk_pixbuf_get_pixels(tinted);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          guint8* p = pixels + y * stride + x * 4;
          std::memcpy(p, kTint, 3);
        }
      }
      const std::string candidate = "pulsevane-status-" + std::to_string(icons_.size());
      const std::string path = icon_dir_ + "/" + candidate + ".png";
      if (gdk_pixbuf_save(tinted, path.c_str(), "png", nullptr, nullptr)) {
        icons_[key] = candidate;
        name = candidate;
      }
      g_object_unref(tinted);
    }
    g_object_unref(loader);
    return name;
  }

  const std::string icon_dir_;
  GDBusConnection* const bus_;
  const TrayNoticeHandler on_notice_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::atomic<ItemId> next_id_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;  // under mu_
  // Toolkit thread only.
  bool waiting_for_host_;  // no tray shows the item now
  std::map<ItemId, Item> items_;
  std::map<std::string, std::string> icons_;  // content digest -> icon name
  std::string icon_;
  std::string description_;
};

}  // namespace
}  // namespace pulsevane::platform

extern "C" __attribute__((visibility("default"))) pulsevane::platform::TrayToolkit* pulsevane_tray_create(
    pulsevane::platform::TrayNoticeHandler on_notice, char* error, std::size_t error_size) {
  using namespace pulsevane::platform;
  static_assert(std::is_same_v<decltype(&pulsevane_tray_create), TrayModuleCreate>);
  if (!gtk_init_check(nullptr, nullptr)) {
    WriteError(error, error_size, "no display: GTK could not open it");
    return nullptr;
  }
  // GDK installs an I/O error handler that exits; a lost X display ends
  // the tray instead (see OnDisplayLost). Other backends keep their own.
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(OnDisplayIoError);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), OnDisplayLost, nullptr);
  }
  std::string why;
  GDBusConnection* bus = SessionBus(why);
  if (bus == nullptr) {
    WriteError(error, error_size, why);
    return nullptr;
  }
  // The session bus going away leaves the program running, like a lost
  // display. GDBus's exit-on-close would raise SIGTERM, though only where
  // the connection's context turns (SessionBus's private one never does
  // again): off, so that this does not hang on that detail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const bool has_host = HasTrayHost(bus, why);
  if (!has_host && !why.empty()) {
    g_object_unref(bus);
    WriteError(error, error_size, why);
    return nullptr;
  }
  gchar* dir = g_dir_make_tmp("pulsevane-tray-XXXXXX", nullptr);
  if (dir == nullptr) {
    g_object_unref(bus);
    WriteError(error, error_size, "cannot make a folder for the tray icons");
    return nullptr;
  }
  std::string icon_dir(dir);
  g_free(dir);
  return new AppIndicatorToolkit(std::move(icon_dir), bus, has_host, std::move(on_notice));
}
