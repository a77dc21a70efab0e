/*
 * Answers page commands on three host components: opening an address or showing items in the file
 * manager, reporting the app's identity, and reading the window title; a further component refuses
 * whatever it is sent. Each factory returns a handler that matches the command name and answers
 * through the reply helpers, with unknown names ending in a failure reply. Opener commands check
 * their arguments first, then hand the request to a completion callback, because the launcher and
 * revealer report their outcome later. The GIO-backed versions of those two keep that callback on
 * the heap until GIO calls back.
 */
#include "host/gtk/components.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/permission_check.h"

namespace tarsel::host::gtk {

namespace {

// The text is JSON, so the page receives the value null, not a string.
void reply_null(const CommandRequest& request) { (void)send_reply(request, CommandReply::ok("null")); }

void reply_text(const CommandRequest& request, std::string_view text) {
  (void)send_reply(request, CommandReply::ok(json_string(text)));
}

void reply_failure(const CommandRequest& request, std::string_view text) {
  (void)send_reply(request, failure_reply(text));
}

// A member of the argument object; `optional` members may be missing or null.
Result<std::optional<std::string>> string_argument(const CommandRequest& request,
                                                   std::string_view command, const char* key,
                                                   bool optional) {
  // Reads, for a numeric `url`: "invalid args `url` for command `open_url`: expected a string".
  const auto reason = [&](std::string_view why) {
    return error_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                      "`: " + std::string(why));
  };
  const auto* json = std::get_if<nlohmann::json>(&request.arguments);
  // Raw bytes fail even for an optional member; only JSON arguments can count as leaving it out.
  if (json == nullptr) return reason("expected a JSON object, got bytes");
  if (json->is_object()) {
    const auto it = json->find(key);
    if (it != json->end() && !it->is_null()) {
      if (!it->is_string()) return reason("expected a string");
      return std::optional<std::string>(it->get<std::string>());
    }
  }
  // Reached when the key is absent, its value is null, or the JSON is not an object. The outer
  // Result then succeeds while the inner optional is empty, so callers must test both levels for
  // optional members.
  if (optional) return std::optional<std::string>();
  return reason("missing required key " + std::string(key));
}

// GIO calls back with a plain pointer; this owns the continuation until then.
struct Continuation {
  std::function<void(Status)> done;
};

void finish_launch(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the pointer released in launch_with_default_handler, so the
  // continuation is freed on both the success and the failure path.
  std::unique_ptr<Continuation> continuation(static_cast<Continuation*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    continuation->done(Done{});
  } else {
    continuation->done(error_text(std::string("no application could open the address: ") +
                                  (error != nullptr ? error->message : "unknown error")));
    g_clear_error(&error);
  }
}

// Without a file manager that offers the ShowItems interface: open the folder of the item.
void open_folder_of(const std::string& path, std::function<void(Status)> done) {
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
  g_free(folder);
  if (uri == nullptr) {
    done(error_text("the folder cannot be shown"));
    return;
  }
  // The address is copied into the string parameter, so the buffer can be freed right after the
  // call.
  launch_with_default_handler(uri, std::move(done));
  g_free(uri);
}

// Keeps the paths beside the callback, since the fallback in finish_reveal needs the first one
// after the caller has returned.
struct RevealState {
  std::vector<std::string> paths;
  std::function<void(Status)> done;
};

void finish_reveal(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealState> state(static_cast<RevealState*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    g_variant_unref(answer);
    state->done(Done{});
    return;
  }
  // A failed call is not reported to the page: the fallback's own outcome goes to `done` instead.
  // Only the first item's folder is opened, even when several paths were asked for.
  g_clear_error(&error);
  open_folder_of(state->paths.front(), std::move(state->done));
}

}  // namespace

void launch_with_default_handler(std::string url, std::function<void(Status)> done) {
  auto* continuation = new Continuation{std::move(done)};
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, finish_launch, continuation);
}

// `paths` must not be empty, since both fallbacks take its first element. `done` is called once,
// whichever route is taken.
void reveal_in_file_manager(std::vector<std::string> paths, std::function<void(Status)> done) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    open_folder_of(paths.front(), std::move(done));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A path that cannot be turned into an address is left out of the list, and the rest are still
    // sent.
    if (uri != nullptr) {
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
  }
  auto* state = new RevealState{std::move(paths), std::move(done)};
  // Does not wait for the answer; finish_reveal runs on success, on error, or after the 5000 ms
  // timeout. g_variant_new consumes the builder, so it needs no clearing here.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, finish_reveal, state);
  // Drops only this function's reference; the pending call holds its own on the connection.
  g_object_unref(bus);
}

// The handler keeps a reference to `permissions`, not a copy, so the table must outlive it.
ComponentHandler make_opener_component(const manifest::PermissionTable& permissions, UrlLauncher launch,
                                       ItemRevealer reveal) {
  return [&permissions, launch = std::move(launch), reveal = std::move(reveal)](ComponentCall call) {
    const CommandRequest& request = call.request;
    if (call.command == "open_url") {
      const auto url = string_argument(request, call.command, "url", false);
      if (!url) return reply_failure(request, url.error());
      // Before the scope check: the launcher reads the address as a C string, so a NUL would
      // cut it short after the check had seen all of it.
      if (has_control_characters(*url.value())) {
        return reply_failure(request, "opener: the address holds control characters and is not opened");
      }
      const auto with = string_argument(request, call.command, "with", true);
      if (!with) return reply_failure(request, with.error());
      const std::optional<std::string_view> with_app =
          with.value() ? std::optional<std::string_view>(*with.value()) : std::nullopt;
      const Status admitted = check_opener_url(permissions, call.command_scopes, *url.value(), with_app);
      if (!admitted) return reply_failure(request, admitted.error());
      // The request moves into the callback so that it can be answered after this handler returns.
      // From here on the outer `request` refers to a moved-from object, so any failure reply must
      // come before this point.
      launch(*url.value(), [request = std::move(call.request)](Status outcome) {
        if (outcome) reply_null(request); else reply_failure(request, outcome.error());
      });
      return;
    }
    if (call.command == "reveal_item_in_dir") {
      const auto* json = std::get_if<nlohmann::json>(&request.arguments);
      // Points into the request's arguments, so it is valid only until the request is moved below;
      // the paths are copied out first.
      const nlohmann::json* list = nullptr;
      if (json != nullptr && json->is_object()) {
        const auto it = json->find("paths");
        if (it != json->end()) list = &*it;
      }
      if (list == nullptr || !list->is_array() || list->empty()) {
        return reply_failure(request, "invalid args `paths` for command `reveal_item_in_dir`: expected a non-empty list of paths");
      }
      std::vector<std::string> paths;
      for (const auto& item : *list) {
        if (!item.is_string()) {
          return reply_failure(request, "invalid args `paths` for command `reveal_item_in_dir`: expected strings");
        }
        std::string path = item.get<std::string>();
        // The empty test must come first, because front() on an empty string is undefined. One bad
        // entry refuses the whole list: with /tmp and notes.txt, nothing is shown, not even /tmp.
        if (path.empty() || path.front() != '/' || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
          return reply_failure(request, "reveal_item_in_dir: not an existing absolute path: " + path);
        }
        paths.push_back(std::move(path));
      }
      reveal(std::move(paths), [request = std::move(call.request)](Status outcome) {
        if (outcome) reply_null(request); else reply_failure(request, outcome.error());
      });
      return;
    }
    // open_path exists but no grant lets a page reach it; should one ever get here, it is still
    // refused, since opening local files is not something the page may ask for.
    if (call.command == "open_path") return reply_failure(request, "opener: open_path is not allowed");
    reply_failure(request, unsupported_text("opener", call.command));
  };
}

ComponentHandler make_app_component(AppIdentity identity) {
  return [identity = std::move(identity)](ComponentCall call) {
    if (call.command == "name") return reply_text(call.request, identity.name);
    if (call.command == "version") return reply_text(call.request, identity.version);
    if (call.command == "identifier") return reply_text(call.request, identity.identifier);
    if (call.command == manifest::kAppHostVersionCommand) return reply_text(call.request, identity.host_version);
    reply_failure(call.request, unsupported_text("app", call.command));
  };
}

ComponentHandler make_window_component(std::function<std::string()> current_title) {
  return [current_title = std::move(current_title)](ComponentCall call) {
    // The title is asked for on each call, so the reply follows later changes, unlike the
    // identity, which is fixed when its component is made.
    if (call.command == "title") return reply_text(call.request, current_title());
    reply_failure(call.request, unsupported_text("window", call.command));
  };
}

// For component "window" and command "close" this gives "plugin:window|close is not available in
// this host".
std::string unsupported_text(std::string_view component, std::string_view command) {
  return "plugin:" + std::string(component) + "|" + std::string(command) +
         " is not available in this host";
}

ComponentHandler make_unsupported_component(std::string component) {
  return [component = std::move(component)](ComponentCall call) {
    reply_failure(call.request, unsupported_text(component, call.command));
  };
}

}  // namespace tarsel::host::gtk
