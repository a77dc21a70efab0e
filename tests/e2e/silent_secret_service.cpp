// A Secret Service that owns its bus name and never answers a call: the keychain component
// must give up on its own time-out instead of hanging (as behind a password prompt that no one
// answers). Prints "ready" once the name is owned; runs until killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming == TRUE && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* destination = g_dbus_message_get_destination(message);
    if (destination != nullptr && g_strcmp0(destination, "org.freedesktop.DBus") != 0) {
      g_object_unref(message);
      return nullptr;  // dropped: the caller never gets a reply
    }
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const gchar*, gpointer) {
                                 std::printf("ready\n");
                                 std::fflush(stdout);
                               },
                               [](GDBusConnection*, const gchar*, gpointer) { std::_Exit(1); }, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
