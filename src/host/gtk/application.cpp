#include "host/gtk/application.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/asset_responder.h"
#include "host/gtk/components.h"
#include "host/gtk/main_loop.h"
#include "host/gtk/page_scripts.h"
#include "host/gtk/transport.h"
#include "host/permission_check.h"
#include "host/runtime.h"

namespace tarsel::host::gtk {

namespace {

constexpr std::string_view kAppScheme = "tarsel";
constexpr std::string_view kIpcScheme = "ipc";
constexpr const char* kAppFramesPattern = "tarsel://localhost/*";
constexpr std::size_t kMaxRequestBody = 64u * 1024u * 1024u;
constexpr const char* kHostVersion = "1.0.0";

// A GObject reference that may be dropped on any thread: the release always happens on the
// main loop, where WebKit's objects must be touched.
class MainThreadRef {
 public:
  explicit MainThreadRef(gpointer object) : object_(object) {}
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  ~MainThreadRef() {
    g_idle_add(
        [](gpointer object) -> gboolean {
          g_object_unref(object);
          return G_SOURCE_REMOVE;
        },
        object_);
  }
  [[nodiscard]] gpointer get() const noexcept { return object_; }

 private:
  gpointer object_;
};

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const char* content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  gpointer copy = g_memdup2(body.data(), body.size());
  GInputStream* stream =
      g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (got < 0) {
      g_clear_error(&error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (got == 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
    if (body.size() > kMaxRequestBody) {
      g_object_unref(stream);
      return std::nullopt;
    }
  }
  g_object_unref(stream);
  return body;
}

}  // namespace

// ---- Builder -------------------------------------------------------------------------------

Plugin opener_plugin() {
  return Plugin{"opener", opener_script(), [](const manifest::ApplicationContext& context) {
                  return make_opener_component(context.permissions);
                }};
}

Result<ApplicationBuilder> ApplicationBuilder::create(const RandomSource& random) {
  Result<std::string> key = make_invoke_key(random);
  if (!key) return error_text("cannot draw the invoke key from the system's random source: " + key.error());
  ApplicationBuilder builder;
  builder.bridge_script_ = std::make_unique<const std::string>(render_bridge_script(key.value()));
  builder.relay_script_ = std::make_unique<const std::string>(render_relay_script(key.value()));
  builder.invoke_key_ = std::make_unique<const std::string>(std::move(key).value());
  return builder;
}

void ApplicationBuilder::register_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

manifest::PageScripts ApplicationBuilder::page_scripts() const {
  std::string_view opener;
  for (const Plugin& plugin : plugins_) {
    if (plugin.name == "opener") opener = plugin.page_script;
  }
  return manifest::PageScripts{*bridge_script_, opener};
}

// ---- Application ---------------------------------------------------------------------------

struct Application::Impl {
  ApplicationBuilder builder;
  manifest::ApplicationContext context;
  std::unique_ptr<RequestGate> gate;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkPixbuf* icon = nullptr;
  std::string label;

  Impl(ApplicationBuilder b, manifest::ApplicationContext c) : builder(std::move(b)), context(std::move(c)) {}
  ~Impl() {
    if (window != nullptr) gtk_widget_destroy(window);
    if (content != nullptr) g_object_unref(content);
    if (web_context != nullptr) g_object_unref(web_context);
    if (data_manager != nullptr) g_object_unref(data_manager);
    if (icon != nullptr) g_object_unref(icon);
  }

  // ---- the asset scheme
  static void finish_asset(WebKitURISchemeRequest* request, const AssetResponse& answer) {
    const std::string content_type(answer.header("Content-Type"));
    finish_with_bytes(request, answer.status, content_type.empty() ? "application/octet-stream" : content_type.c_str(),
                      answer.headers,
                      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
  }

  // Decompression runs as a task on the runtime (the provider is read-only); the answer is
  // handed to WebKit back on the main loop.
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string address = webkit_uri_scheme_request_get_uri(request);
    Result<Runtime*> runtime = Runtime::global();
    if (!runtime) {
      finish_asset(request, respond_to_asset_request(self->context.assets, address));
      return;
    }
    auto target = std::make_shared<MainThreadRef>(g_object_ref(request));
    const manifest::AssetProvider* assets = &self->context.assets;
    (void)runtime.value()->spawn([target, assets, address = std::move(address)]() {
      auto answer = std::make_shared<AssetResponse>(respond_to_asset_request(*assets, address));
      on_main_loop([target, answer]() { finish_asset(WEBKIT_URI_SCHEME_REQUEST(target->get()), *answer); });
    });
  }

  // ---- the ipc scheme
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const std::string origin = header_value(headers, "Origin");
    const std::string method = webkit_uri_scheme_request_get_http_method(request) != nullptr
                                   ? webkit_uri_scheme_request_get_http_method(request) : "";
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", origin.empty() ? std::string(kAppOrigin) : origin}};
    if (method == "OPTIONS") {
      auto preflight = cors;
      preflight.emplace_back("Access-Control-Allow-Methods", "POST");
      preflight.emplace_back("Access-Control-Allow-Headers", "Content-Type, Tarsel-Callback, Tarsel-Error, Tarsel-Invoke-Key");
      finish_with_bytes(request, 204, "text/plain", preflight, "");
      return;
    }
    if (method != "POST") {
      finish_with_error(request, "ipc requests must use POST");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    gchar* decoded = (path != nullptr && path[0] == '/') ? g_uri_unescape_string(path + 1, nullptr) : nullptr;
    if (decoded == nullptr) {
      finish_with_error(request, "malformed ipc address");
      return;
    }
    IncomingRequest incoming;
    incoming.command = decoded;
    g_free(decoded);
    incoming.callbacks = CallbackIds{header_value(headers, kCallbackHeader.data()),
                                     header_value(headers, kErrorHeader.data())};
    incoming.invoke_key = header_value(headers, kInvokeKeyHeader.data());
    // The Origin header is set by the web engine, not by page script.
    incoming.origin = origin.empty() ? RequestOrigin::remote("") : origin_of_page(origin);
    incoming.window_label = self->label;
    incoming.webview_label = self->label;

    auto target = std::make_shared<MainThreadRef>(g_object_ref(request));
    incoming.responder = std::make_shared<Responder>(
        [target, cors](std::string_view, CommandReply reply, const CallbackIds&) {
          on_main_loop([target, cors, reply = std::move(reply)]() {
            finish_with_bytes(WEBKIT_URI_SCHEME_REQUEST(target->get()), reply.success ? 200 : 400,
                              "application/json", cors, reply.json);
          });
        });

    if (!self->gate->admit_key(incoming.invoke_key)) {
      // No answer for the page; the transport still has to be released.
      finish_with_error(request, "request refused");
      return;
    }
    std::optional<std::string> body = read_body(request);
    if (!body) {
      (void)incoming.responder->respond(incoming.command, failure_reply("the request body cannot be read"), incoming.callbacks);
      return;
    }
    Result<RequestArguments> arguments = arguments_from_body(header_value(headers, "Content-Type"), std::move(*body));
    if (!arguments) {
      (void)incoming.responder->respond(incoming.command, failure_reply(arguments.error()), incoming.callbacks);
      return;
    }
    incoming.arguments = std::move(arguments).value();
    (void)self->gate->handle(std::move(incoming));
  }

  // ---- relayed script messages (the fallback channel)
  static gboolean on_relay_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!jsc_value_is_string(value)) return FALSE;
    gchar* text = jsc_value_to_string(value);
    std::optional<IncomingRequest> parsed = parse_relay_message(text != nullptr ? text : "");
    g_free(text);
    if (!parsed) {
      write_notice_to_stderr("dropped a malformed bridge message");
      return FALSE;
    }
    IncomingRequest incoming = std::move(*parsed);
    // The relay exists only in frames of the app's own scheme; the page it came from is the
    // one the view shows, which the host knows without asking the message.
    const char* shown = webkit_web_view_get_uri(self->view);
    incoming.origin = origin_of_page(shown != nullptr ? shown : "");
    incoming.window_label = self->label;
    incoming.webview_label = self->label;

    auto js_context = std::make_shared<MainThreadRef>(g_object_ref(jsc_value_get_context(value)));
    // webkit_script_message_reply_ref returns a boxed type, not a GObject: release it apart.
    struct ReplyHolder {
      WebKitScriptMessageReply* reply;
      ~ReplyHolder() {
        g_idle_add([](gpointer r) -> gboolean { webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r)); return G_SOURCE_REMOVE; }, reply);
      }
    };
    auto holder = std::shared_ptr<ReplyHolder>(new ReplyHolder{webkit_script_message_reply_ref(reply)});
    incoming.responder = std::make_shared<Responder>(
        [holder, js_context](std::string_view, CommandReply answer, const CallbackIds& ids) {
          on_main_loop([holder, js_context, answer = std::move(answer), ids]() {
            const std::string envelope = relay_answer(answer, ids);
            JSCValue* result = jsc_value_new_string(JSC_CONTEXT(js_context->get()), envelope.c_str());
            webkit_script_message_reply_return_value(holder->reply, result);
            g_object_unref(result);
          });
        });
    (void)self->gate->handle(std::move(incoming));
    return TRUE;
  }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

_GtkWindow* Application::main_window() const noexcept { return GTK_WINDOW(impl_->window); }
_WebKitWebView* Application::web_view() const noexcept { return impl_->view; }
const manifest::ApplicationContext& Application::context() const noexcept { return impl_->context; }

Result<std::unique_ptr<Application>> build_application(ApplicationBuilder builder,
                                                       manifest::ApplicationContext context) {
  if (context.config.windows.empty()) return error_text("the application context describes no window");
  if (!gtk_init_check(nullptr, nullptr)) return error_text("cannot open the display (GTK could not start)");

  auto impl = std::make_unique<Application::Impl>(std::move(builder), std::move(context));
  Application::Impl& app = *impl;
  const manifest::WindowDescription& description = app.context.main_window();
  app.label = description.label;

  // Components: the registered plug-ins, then the host's own.
  ComponentMap components;
  for (const Plugin& plugin : app.builder.plugins_) components.emplace(plugin.name, plugin.make_handler(app.context));
  const std::string identifier = app.context.config.identity.identifier;
  components.emplace("app", make_app_component(AppIdentity{app.context.package.name,
                                                           app.context.package.version.to_string(),
                                                           identifier, kHostVersion}));
  GtkWidget** window_slot = &app.window;
  components.emplace("window", make_window_component([window_slot]() {
                       const char* title = *window_slot != nullptr ? gtk_window_get_title(GTK_WINDOW(*window_slot)) : nullptr;
                       return std::string(title != nullptr ? title : "");
                     }));
  components.emplace(std::string(manifest::kKeychainComponent),
                     make_keychain_component(KeychainOptions{identifier + ".SignInToken", std::chrono::milliseconds(8000)}));
  for (const char* name : {"event", "image", "menu", "path", "resources", "tray", "webview"}) {
    components.emplace(name, make_unsupported_component(name));
  }
  app.gate = std::make_unique<RequestGate>(*app.builder.invoke_key_, app.context.permissions, *app.builder.state_,
                                           app.builder.commands_, std::move(components));

  // Storage that survives restarts, under the user's data directory for the identifier.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  app.data_manager = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory",
                                                     cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  app.web_context = webkit_web_context_new_with_website_data_manager(app.data_manager);

  webkit_web_context_register_uri_scheme(app.web_context, kAppScheme.data(), Application::Impl::serve_asset, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.web_context, kIpcScheme.data(), Application::Impl::serve_ipc, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
    // Local: a page from elsewhere cannot load either scheme at all.
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.data());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme.data());

  // Page scripts: only frames of the app's own scheme get them.
  app.content = webkit_user_content_manager_new();
  const gchar* const allow[] = {kAppFramesPattern, nullptr};
  for (std::string_view script : app.context.page_scripts) {
    if (script.empty()) continue;
    const std::string source(script);
    WebKitUserScript* user_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(app.content, user_script);
    webkit_user_script_unref(user_script);
  }
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      app.builder.relay_script_->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld.data(), allow, nullptr);
  webkit_user_content_manager_add_script(app.content, relay);
  webkit_user_script_unref(relay);
  const std::string signal = "script-message-with-reply-received::" + std::string(kRelayHandler);
  g_signal_connect(app.content, signal.c_str(), G_CALLBACK(Application::Impl::on_relay_message), &app);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(app.content, kRelayHandler.data(),
                                                                               kRelayWorld.data())) {
    return error_text("cannot register the bridge's message handler");
  }

  // The window.
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), description.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), static_cast<gint>(description.width),
                              static_cast<gint>(description.height));
  if (description.min_width || description.min_height || description.max_width || description.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (description.min_width || description.min_height) {
      geometry.min_width = static_cast<gint>(description.min_width.value_or(0.0));
      geometry.min_height = static_cast<gint>(description.min_height.value_or(0.0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (description.max_width || description.max_height) {
      geometry.max_width = static_cast<gint>(description.max_width.value_or(G_MAXINT));
      geometry.max_height = static_cast<gint>(description.max_height.value_or(G_MAXINT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (description.center) gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(app.window), description.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(app.window), description.decorations ? TRUE : FALSE);
  const manifest::IconRef& icon = app.context.default_window_icon;
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // The pixels stay where the program keeps them; the picture only refers to them.
    app.icon = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(app.window), app.icon);
  }
  g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Application::Impl*>(data);
                     self->window = nullptr;
                     self->view = nullptr;
                     gtk_main_quit();
                   }),
                   &app);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                          "user-content-manager", app.content, nullptr));
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

int Application::run_event_loop() {
  Impl& app = *impl_;
  if (app.window == nullptr) return 0;
  gtk_widget_show_all(app.window);
  const std::string& start = app.context.main_window().url;
  const std::string address = std::string(kAppOrigin) + "/" + (start.starts_with("/") ? start.substr(1) : start);
  webkit_web_view_load_uri(app.view, address.c_str());
  gtk_main();
  return 0;
}

}  // namespace tarsel::host::gtk
