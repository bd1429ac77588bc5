/*
 * Shows an application menu behind a tray icon and lets callers on other threads change its items.
 * create_tray hands build() to the main thread, where the GTK menu and the indicator are made and
 * each item with an id is entered in items_. Later changes go through with_item, which looks the
 * id up there on that same thread. A chosen item travels back through its "activate" signal to the
 * spec's on_item. The image is settled during build(), from a file that decodes or from the
 * built-in bytes written to one.
 */
#include "shell/services/tray.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/util/files.h"
#include "shell/services/main_thread.h"
#include "shell/services/private_folder.h"

namespace qz::shell {

namespace {

// The bus name a tray host (a StatusNotifierWatcher) owns.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Asks the bus itself whether the watcher's name has an owner, which does not tell whether a host
// is registered with that watcher; tray_host_registered() asks for that. Any failure, including no
// reply within 5 s, counts as no host.
bool tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Must be a gboolean, which is as wide as an int: g_variant_get writes that many bytes for "b",
  // more than a bool holds.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Whether the image loader reads the PNG file or bytes.
bool file_decodes(const std::string& path, std::string* why) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image != nullptr) {
    g_object_unref(image);
    return true;
  }
  *why = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return false;
}

bool bytes_decode(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  // Closed even after a failed write, since a loader must be closed before its last reference
  // goes. The result counts too: data cut short can pass the write and fail only here.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  // The loader owns the pixbuf it returns, so it is tested before the unref and not released
  // separately.
  const bool decoded = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return decoded;
}

// The absolute path of the image file the indicator names, or empty. A tray
// host resolves the name from its own working folder, hence absolute.
std::string tray_image_file(const TraySpec& spec) {
  auto tell = [&](const std::string& message) {
    if (spec.log) spec.log(message);
  };
  // A path that does not exist falls through to the built-in image without a message; a file that
  // exists but does not decode is logged first.
  if (!spec.icon_path.empty() && std::filesystem::exists(spec.icon_path)) {
    std::string why;
    if (file_decodes(spec.icon_path, &why)) {
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(spec.icon_path, ec);
      return ec ? spec.icon_path : absolute.string();
    }
    tell("tray image " + spec.icon_path + " cannot be used (" + why + "); the built-in image is shown instead");
  }
  if (spec.icon_png.empty()) return "";
  // Decoded before anything is written, so bytes that are no image never replace an existing
  // tray.png.
  if (!bytes_decode(spec.icon_png)) {
    tell("the tray icon has no image: the built-in image does not decode");
    return "";
  }
  const std::filesystem::path folder = spec.icon_folder;
  const Status made = make_private_folder(folder);
  const std::filesystem::path file = folder / "tray.png";
  // When the folder could not be made, its error is carried on as the write's, so the one message
  // below reports either failure.
  const Status written = made.ok() ? write_file_atomic(file, spec.icon_png) : made;
  if (!written.ok()) {
    tell("the tray icon has no image: " + written.error());
    return "";
  }
  return file.string();
}
}  // namespace

// Every failure reads as false: no session bus, no running watcher, an error reply, or none within
// 5 s.
bool tray_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Asked of the watcher itself: a watcher may run with no host behind it,
  // and an activatable one must not be started just to be asked.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, WATCHER_NAME, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The reply's checked type promises only some variant, so the type inside is tested before it is
  // read as a boolean. Unpacking "v" gave a new reference, released separately from the reply.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

namespace {

// Has to be owned by a shared_ptr: build() and with_item() take weak pointers to it, which would
// be empty in the constructor. That is why building is a separate step.
class IndicatorTray final : public Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  // The lambda copies the two pointers instead of capturing this, because it may run when the
  // object no longer exists.
  ~IndicatorTray() override {
    // The widgets belong to the main loop's thread; release them there.
    AppIndicator* indicator = indicator_;
    GtkWidget* menu = menu_;
    if (indicator != nullptr || menu != nullptr) {
      run_on_main_thread([indicator, menu] {
        if (indicator != nullptr) g_object_unref(indicator);
        if (menu != nullptr) g_object_unref(menu);
      });
    }
  }

  void build() {
    menu_ = gtk_menu_new();
    // A new widget starts with a floating reference; sinking it makes this object an owner, and
    // the destructor's unref gives that reference back.
    g_object_ref_sink(menu_);
    for (const TrayItem& item : spec_.items) {
      GtkWidget* widget =
          item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.id.empty()) {
        // Separators are not entered, so changes cannot reach them. Ids should be unique: a second
        // item with the same id replaces the first here, though both stay in the menu.
        items_[item.id] = GTK_MENU_ITEM(widget);
        // The item may fire after the tray is gone; the weak pointer tells.
        using Bound = std::pair<std::weak_ptr<IndicatorTray>, std::string>;
        // GLib runs the second lambda when the handler is disconnected, at the latest when the
        // widget is destroyed, which frees the Bound. Locking the weak pointer keeps the tray
        // alive while on_item runs.
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* bound = static_cast<Bound*>(data);
              if (auto self = bound->first.lock(); self && self->spec_.on_item) self->spec_.on_item(bound->second);
            }),
            new Bound(weak_from_this(), item.id), [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
            GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new(spec_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // An absolute path: the indicator exports it as the item's icon name,
    // which tray hosts load as a file.
    if (const std::string image = tray_image_file(spec_); !image.empty())
      app_indicator_set_icon_full(indicator_, image.c_str(), spec_.tooltip.c_str());
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // Comes last, so the icon becomes visible with its image, title and menu already set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    const bool found = tray_host_present();
    host_found_ = found ? 1 : 0;
    if (!found && spec_.log) {
      spec_.log("no tray host on this desktop: the tray icon is not shown until one starts");
    }
  }

  // The poller writes these items every cycle, changed or not; a write that
  // changes nothing would still rebuild the label and wake its listeners
  // (the accessibility layer among them) on the main loop.
  void set_label(const std::string& id, const std::string& label) override {
    // The label is captured by value, since the change may run after the caller's string is gone.
    with_item(id, [label](GtkMenuItem* item) {
      if (g_strcmp0(gtk_menu_item_get_label(item), label.c_str()) != 0) gtk_menu_item_set_label(item, label.c_str());
    });
  }

  void set_enabled(const std::string& id, bool enabled) override {
    with_item(id, [enabled](GtkMenuItem* item) {
      // Compares the item's own flag, not the effective one, which would also depend on its
      // parents.
      if (gtk_widget_get_sensitive(GTK_WIDGET(item)) != static_cast<gboolean>(enabled))
        gtk_widget_set_sensitive(GTK_WIDGET(item), enabled);
    });
  }

  std::vector<TrayItem> items() const override {
    std::vector<TrayItem> items;
    if (menu_ == nullptr) return items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* at = children; at != nullptr; at = at->next) {
      GtkWidget* widget = GTK_WIDGET(at->data);
      TrayItem item;
      item.enabled = gtk_widget_get_sensitive(widget);
      // Finds the id by comparing widget pointers, as the menu's children carry none. A separator
      // matches nothing and keeps an empty id and label.
      for (const auto& [id, menu_item] : items_) {
        if (GTK_WIDGET(menu_item) != widget) continue;
        item.id = id;
        const gchar* label = gtk_menu_item_get_label(menu_item);
        item.label = label != nullptr ? label : "";
      }
      items.push_back(std::move(item));
    }
    // Frees only the list; the widgets still belong to the menu.
    g_list_free(children);
    return items;
  }

  // Reports the single check made in build(); a host that starts later does not change it.
  std::optional<bool> host_found() const override {
    const int value = host_found_.load();
    if (value < 0) return std::nullopt;
    return value == 1;
  }

  void choose_for_testing(const std::string& id) override {
    // Emits the same "activate" signal as a click, so the call reaches on_item by the usual path.
    with_item(id, [](GtkMenuItem* item) { gtk_menu_item_activate(item); });
  }

 private:
  // Holds the tray weakly, so a waiting change does not prolong its life and is dropped once it is
  // gone. An unknown id is ignored.
  void with_item(const std::string& id, std::function<void(GtkMenuItem*)> change) {
    std::weak_ptr<IndicatorTray> weak = weak_from_this();
    run_on_main_thread([weak, id, change = std::move(change)] {
      auto self = weak.lock();
      if (!self) return;
      auto it = self->items_.find(id);
      if (it != self->items_.end()) change(it->second);
    });
  }

  const TraySpec spec_;
  // Touched only on the main loop's thread.
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // The pointers are borrowed from menu_, which owns the widgets.
  std::map<std::string, GtkMenuItem*> items_;
  // -1 until build() has checked, then 0 or 1. Atomic because build() writes it on the main thread
  // while others may read it.
  std::atomic<int> host_found_{-1};
};

}  // namespace

std::shared_ptr<Tray> create_tray(TraySpec spec) {
  auto tray = std::make_shared<IndicatorTray>(std::move(spec));
  // The lambda's shared pointer keeps the tray alive until it is built, even if the caller drops
  // it at once.
  run_on_main_thread([tray] { tray->build(); });
  return tray;
}

}  // namespace qz::shell
