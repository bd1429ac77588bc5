// A tray host as a desktop panel runs one: owns the StatusNotifierWatcher's
// name on the session bus, says a host is registered and accepts the items
// that register with it. Runs until it is killed; a test waits until the
// watcher answers on the bus.
//
//   qz_tray_host
#include <cstdio>

#include <gio/gio.h>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

}  // namespace

int main() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  if (node == nullptr) return 2;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, nullptr,
                                          nullptr, nullptr);
      },
      nullptr,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "qz_tray_host: the watcher's name is taken or the bus is gone\n");
        std::_Exit(1);
      },
      node, nullptr);
  g_main_loop_run(loop);
  return 0;
}
