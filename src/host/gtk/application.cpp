#include "host/gtk/application.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/asset_responder.h"
#include "host/gtk/body_reader.h"
#include "host/gtk/components.h"
#include "host/gtk/main_loop.h"
#include "host/gtk/page_scripts.h"
#include "host/gtk/stopped_page.h"
#include "host/gtk/transport.h"
#include "host/gtk/web_policy.h"
#include "host/permission_check.h"
#include "host/runtime.h"

namespace tarsel::host::gtk {

namespace {

constexpr std::string_view kAppScheme = "tarsel";
constexpr std::string_view kIpcScheme = "ipc";
constexpr const char* kAppFramesPattern = "tarsel://localhost/*";
// The script world in which the host asks the top document where a person acted.
constexpr const char* kFrameCheckWorld = "tarsel-frame-check";
constexpr const char* kHostVersion = "1.0.0";
constexpr const char* kNotTakenText = "the host could not take the request";

// A GObject reference that may be dropped on any thread: the release always happens on the
// main loop, where WebKit's objects must be touched.
class MainThreadRef {
 public:
  // Takes over a reference the caller already holds and adds none, which is why callers pass the
  // result of g_object_ref.
  explicit MainThreadRef(gpointer object) : object_(object) {}
  // A copy would release the same reference twice; code that needs to share one wraps it in a
  // shared_ptr.
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  ~MainThreadRef() {
    // g_idle_add may be called from any thread and runs its callback on the default main loop. The
    // object thus stays alive until the loop next gets to idle work, not just until this
    // destructor returns.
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

// Must run on the main loop. The bytes are copied first because the body is often a view of a
// local string, while WebKit reads the stream after this function has returned.
void finish_with_bytes(WebKitURISchemeRequest* request, int status, const char* content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  gpointer copy = g_memdup2(body.data(), body.size());
  // The stream owns the copy and frees it with g_free when it is destroyed.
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
  // The request and the response hold references of their own by now, so these two drop only the
  // ones created here.
  g_object_unref(response);
  g_object_unref(stream);
}

// Ends the request as a failed load, without status, headers or body. The error is still owned
// here after the call and is freed.
void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A missing header and missing headers both give an empty string, so callers cannot tell "absent"
// from "empty" and treat the two alike.
std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value != nullptr ? std::string(value) : std::string();
}

// Runs `work` on the runtime, so that the main loop goes on meanwhile; here when there is no
// runtime or no memory for the task, so that the work is still done.
void run_off_main_loop(std::function<void()> work) {
  Result<Runtime*> runtime = Runtime::global();
  if (runtime) {
    try {
      (void)runtime.value()->spawn(work);
      return;
    } catch (...) {
    }
  }
  work();
}

// Freed bodies and parsed values leave glibc's arenas holding pages it does not return by
// itself: once a flood is over, they go back to the system.
void hand_freed_memory_back() {
#if defined(__GLIBC__)
  run_off_main_loop([] { (void)malloc_trim(0); });
#endif
}

// The two body types the bridge sends. WebKit hands other bodies (a Blob, a FormData with
// files) over by resolving blob references in this process, which it cannot do safely here.
bool is_bridge_body_type(std::string_view content_type) {
  return content_type.starts_with("application/json") || content_type.starts_with("application/octet-stream");
}

}  // namespace

// ---- Builder -------------------------------------------------------------------------------

Plugin opener_plugin() {
  return Plugin{"opener", opener_script(), [](const manifest::ApplicationContext& context) {
                  return make_opener_component(context.permissions);
                }};
}

// Fails only when no key can be drawn. Both scripts must be rendered before the last step, which
// moves the key out of the result.
Result<ApplicationBuilder> ApplicationBuilder::create(const RandomSource& random) {
  Result<std::string> key = make_invoke_key(random);
  if (!key) return error_text("cannot draw the invoke key from the system's random source: " + key.error());
  ApplicationBuilder builder;
  // Each string sits behind its own pointer so that its address stays the same when the builder is
  // moved, first to the caller and later into Impl.
  builder.bridge_script_ = std::make_unique<const std::string>(render_bridge_script(key.value()));
  builder.relay_script_ = std::make_unique<const std::string>(render_relay_script(key.value()));
  builder.invoke_key_ = std::make_unique<const std::string>(std::move(key).value());
  return builder;
}

void ApplicationBuilder::register_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

// Gives the bridge script and the opener's script. Without a plug-in named "opener" the second is
// empty, and build_application skips empty scripts; if several carry that name, the last one
// registered counts.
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
  ApplicationBuilder::PageLostHandler page_lost;
  const std::string* invoke_key = nullptr;
  // The bytes of the request bodies and relayed messages being read and parsed, both channels.
  BodyBudget budget{kMaxBodiesInFlight, hand_freed_memory_back};

  Impl(ApplicationBuilder b, manifest::ApplicationContext c) : builder(std::move(b)), context(std::move(c)) {}
  ~Impl() {
    // The window goes first because its view still uses the content manager and the web context.
    // Destroying it runs the "destroy" handler, which needs this object intact. The null tests
    // also cover an Impl given up half-way through build_application.
    if (window != nullptr) gtk_widget_destroy(window);
    if (content != nullptr) g_object_unref(content);
    if (web_context != nullptr) g_object_unref(web_context);
    if (data_manager != nullptr) g_object_unref(data_manager);
    if (icon != nullptr) g_object_unref(icon);
  }

  // ---- the asset scheme
  static void finish_asset(WebKitURISchemeRequest* request, const AssetResponse& answer) {
    // Copied from the view so that WebKit gets a NUL-terminated string; an answer without the
    // header goes out as plain bytes.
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
    // The host's notice exists only once the page stopped too often; before that its address is
    // just another path, answered with the page like every other.
    if (self->stopped && is_stopped_page_address(address)) {
      finish_asset(request, stopped_notice());
      return;
    }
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

  // In the user's language as the process's locale names it (the page's own choice lives in
  // its storage, which the host does not read).
  static AssetResponse stopped_notice() {
    std::vector<std::string> preferred;
    for (const gchar* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
      preferred.emplace_back(*name);
    }
    std::optional<AssetResponse> page = stopped_page_response(stopped_page_language(preferred));
    if (page) return std::move(*page);
    AssetResponse text;
    text.status = 500;
    text.headers = {{"Content-Type", "text/plain"}};
    const std::string_view words = "The page stopped too often. Restart Tarsel Miner.";
    text.body.assign(words.begin(), words.end());
    return text;
  }

  // ---- the ipc scheme
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    // Nothing may leave a WebKit callback as an exception: it would end the process.
    try {
      serve_ipc_request(request, static_cast<Impl*>(data));
    } catch (...) {
      finish_with_error(request, kNotTakenText);
    }
  }

  static void serve_ipc_request(WebKitURISchemeRequest* request, Impl* self) {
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
    std::optional<std::string> command = command_from_ipc_path(path != nullptr ? path : "");
    if (!command) {
      finish_with_error(request, "malformed ipc address");
      return;
    }
    IncomingRequest incoming;
    incoming.command = std::move(*command);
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
            bool success = false;
            const std::string json = reply_json_or_failure(reply, success);
            finish_with_bytes(WEBKIT_URI_SCHEME_REQUEST(target->get()), success ? 200 : 400, "application/json",
                              cors, json);
          });
        });

    if (!self->gate->admit_key(incoming.invoke_key)) {
      // No answer for the page; the transport still has to be released.
      finish_with_error(request, "request refused");
      return;
    }
    const std::string content_type = header_value(headers, "Content-Type");
    if (!is_bridge_body_type(content_type)) {
      (void)incoming.responder->respond(
          incoming.command,
          failure_reply("the request's body must be application/json or application/octet-stream"),
          incoming.callbacks);
      return;
    }
    auto pending = std::make_shared<IncomingRequest>(std::move(incoming));
    read_request_body(webkit_uri_scheme_request_get_http_body(request), self->budget, kMaxRequestBody,
                      [self, pending, content_type](Result<RequestBody> body) {
                        take_body(self, pending, content_type, std::move(body));
                      });
  }

  // Parsing a large body takes time: it happens on the runtime, and the request comes back to
  // the main loop, where the gate runs, once its arguments exist. The body's bytes stay counted
  // in the budget until the gate has taken the request.
  static void take_body(Impl* self, const std::shared_ptr<IncomingRequest>& pending, const std::string& content_type,
                        Result<RequestBody> body) {
    if (!body) {
      (void)pending->responder->respond(pending->command, failure_reply(body.error()), pending->callbacks);
      return;
    }
    auto read = std::make_shared<RequestBody>(std::move(body).value());
    run_off_main_loop([self, pending, content_type, read]() {
      try {
        auto lease = std::make_shared<BodyBudget::Lease>(std::move(read->lease));
        Result<RequestArguments> arguments = arguments_from_body(content_type, std::move(read->bytes));
        if (!arguments) {
          (void)pending->responder->respond(pending->command, failure_reply(arguments.error()), pending->callbacks);
          return;
        }
        auto parsed = std::make_shared<RequestArguments>(std::move(arguments).value());
        on_main_loop([self, pending, parsed, lease]() {
          pending->arguments = std::move(*parsed);
          (void)self->gate->handle(std::move(*pending));
        });
      } catch (...) {
        (void)pending->responder->respond(pending->command, failure_reply(kNotTakenText), pending->callbacks);
      }
    });
  }

  // ---- relayed script messages (the fallback channel)
  static gboolean on_relay_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    try {
      return relay_message(value, reply, static_cast<Impl*>(data));
    } catch (...) {
      write_notice_to_stderr("could not take a bridge message");
      return FALSE;
    }
  }

  // The message's text is taken here (JavaScript values belong to the main loop); reading it
  // happens on the runtime, as for ipc bodies, and the request comes back here for the gate.
  static gboolean relay_message(JSCValue* value, WebKitScriptMessageReply* reply, Impl* self) {
    if (!jsc_value_is_string(value)) return FALSE;
    std::shared_ptr<gchar> text(jsc_value_to_string(value), g_free);
    const std::size_t size = text ? std::strlen(text.get()) : 0;

    // Everything the host knows about the sender, fixed now: the relay exists only in frames
    // of the app's own scheme, and the page it came from is the one the view shows.
    auto shell = std::make_shared<IncomingRequest>();
    const char* shown = webkit_web_view_get_uri(self->view);
    shell->origin = origin_of_page(shown != nullptr ? shown : "");
    shell->window_label = self->label;
    shell->webview_label = self->label;
    auto js_context = std::make_shared<MainThreadRef>(g_object_ref(jsc_value_get_context(value)));
    // webkit_script_message_reply_ref returns a boxed type, not a GObject: release it apart.
    // Released without an answer, the page's post settles with no value.
    struct ReplyHolder {
      WebKitScriptMessageReply* reply;
      ~ReplyHolder() {
        g_idle_add([](gpointer r) -> gboolean { webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r)); return G_SOURCE_REMOVE; }, reply);
      }
    };
    auto holder = std::shared_ptr<ReplyHolder>(new ReplyHolder{webkit_script_message_reply_ref(reply)});
    shell->responder = std::make_shared<Responder>(
        [holder, js_context](std::string_view, CommandReply answer, const CallbackIds& ids) {
          on_main_loop([holder, js_context, answer = std::move(answer), ids]() {
            const std::string envelope = relay_answer(answer, ids);
            JSCValue* result = jsc_value_new_string(JSC_CONTEXT(js_context->get()), envelope.c_str());
            webkit_script_message_reply_return_value(holder->reply, result);
            g_object_unref(result);
          });
        });

    // Counted from now: the text is already held. A message too large for the bound is not
    // counted: it is refused unparsed, and reading its envelope for the answer takes a few
    // kilobytes whatever it holds.
    auto lease = std::make_shared<BodyBudget::Lease>(self->budget.lease());
    const bool over_budget = size <= kMaxRequestBody && !lease->grow(size);
    run_off_main_loop([self, text, size, shell, lease, over_budget]() {
      std::optional<RelayMessage> parsed;
      try {
        const std::string_view message(text ? text.get() : "", size);
        parsed = over_budget ? relay_refusal(message, bodies_in_flight_text()) : parse_relay_message(message);
      } catch (...) {
        // No memory to read it: with no envelope there is no one to answer, as for a malformed one.
      }
      auto result = std::make_shared<std::optional<RelayMessage>>(std::move(parsed));
      on_main_loop([self, shell, lease, result]() { take_relayed(self, *shell, std::move(*result)); });
    });
    return TRUE;
  }

  static void take_relayed(Impl* self, IncomingRequest& shell, std::optional<RelayMessage> parsed) {
    if (!parsed) {
      write_notice_to_stderr("dropped a malformed bridge message");
      return;
    }
    IncomingRequest incoming = std::move(parsed->request);
    incoming.origin = std::move(shell.origin);
    incoming.window_label = std::move(shell.window_label);
    incoming.webview_label = std::move(shell.webview_label);
    incoming.responder = std::move(shell.responder);
    if (parsed->refusal) {
      // The same answer the ipc scheme gives for such arguments, and only with the right key.
      if (self->gate->admit_key(incoming.invoke_key)) {
        (void)incoming.responder->respond(incoming.command, failure_reply(*parsed->refusal), incoming.callbacks);
      }
      return;
    }
    (void)self->gate->handle(std::move(incoming));
  }

  // ---- what the view may show
  void open_in_system_browser(const std::string& address) const {
    if (has_control_characters(address)) return;
    const Status admitted = check_opener_url(context.permissions, {}, address);
    if (!admitted) return;
    launch_with_default_handler(address, [](Status) {});
  }

  // The top document's own view of where the person acted: a click or key press inside one of
  // its frames leaves that frame focused, and a click leaves the pointer over it. Asked in a world
  // of the host's, whose DOM objects the page's script cannot replace; the answer counts only
  // while the view still shows the page that asked.
  void open_if_from_main_frame(const std::string& address) {
    if (view == nullptr || window == nullptr) return;
    // Whole CSS pixels: GTK set the process's locale, and a decimal comma would end the script.
    long x = -1, y = -1;
    GdkWindow* top = gtk_widget_get_window(window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int top_x = 0, top_y = 0, view_x = 0, view_y = 0;
    if (top != nullptr && pointer != nullptr) {
      (void)gdk_window_get_device_position(top, pointer, &top_x, &top_y, nullptr);
      if (gtk_widget_translate_coordinates(window, GTK_WIDGET(view), top_x, top_y, &view_x, &view_y)) {
        const double zoom = webkit_web_view_get_zoom_level(view) > 0 ? webkit_web_view_get_zoom_level(view) : 1.0;
        x = std::lround(view_x / zoom);
        y = std::lround(view_y / zoom);
      }
    }
    const std::string script =
        "(function (x, y) {"
        "  function framed(el) { return !!el && ['IFRAME', 'FRAME', 'OBJECT', 'EMBED'].indexOf(el.tagName) >= 0; }"
        "  var under = x >= 0 && y >= 0 ? document.elementFromPoint(x, y) : null;"
        "  return !framed(document.activeElement) && !framed(under);"
        "})(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    const char* shown = webkit_web_view_get_uri(view);
    struct Pending {
      Impl* self;
      std::string address;
      std::string shown;
    };
    auto* pending = new Pending{this, address, shown != nullptr ? shown : ""};
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), kFrameCheckWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          g_clear_error(&error);
          const bool main_frame = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
          try {
            Impl* self = owned->self;
            const char* now = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
            if (now == nullptr || owned->shown != now) return;
            const NavigationFacts facts{true, true, main_frame};
            if (judge_navigation(owned->address, facts) == NavigationVerdict::to_opener) {
              self->open_in_system_browser(owned->address);
            }
          } catch (...) {
            write_notice_to_stderr("could not hand a followed link to the system");
          }
        },
        pending);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          WebKitURIRequest* target = webkit_navigation_action_get_request(action);
          const char* uri = target != nullptr ? webkit_uri_request_get_uri(target) : nullptr;
          const std::string address = uri != nullptr ? uri : "";
          const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
          const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
          // WebKitGTK tells the policy nothing of the frame a navigation is for. The view is
          // judged as for a sub-frame (about:blank passes; the main frame is judged again when
          // it commits, in on_load_changed), and what the opener would get from the main frame
          // is refused here and handed over only once the top document shows that the person
          // did not act inside one of its frames.
          NavigationFacts facts{new_window || link, webkit_navigation_action_is_user_gesture(action) == TRUE, false};
          NavigationVerdict verdict = judge_navigation(address, facts);
          // A second window is never made, not even for the app's own pages.
          if (new_window && verdict == NavigationVerdict::allow) verdict = NavigationVerdict::refuse;
          if (verdict == NavigationVerdict::allow) {
            webkit_policy_decision_use(decision);
          } else {
            webkit_policy_decision_ignore(decision);
          }
          facts.main_frame = true;
          if (judge_navigation(address, facts) == NavigationVerdict::to_opener) self->open_if_from_main_frame(address);
          return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
          auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
          WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
          const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
          SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
          const std::string disposition = header_value(headers, "Content-Disposition");
          // A frame's document comes from the app's scheme and is shown, never saved.
          const NavigationFacts facts{false, false,
                                      webkit_response_policy_decision_is_main_frame_main_resource(response_decision) == TRUE};
          const bool shown = webkit_response_policy_decision_is_mime_type_supported(response_decision) &&
                             !disposition.starts_with("attachment") &&
                             judge_navigation(uri != nullptr ? uri : "", facts) == NavigationVerdict::allow;
          if (shown) webkit_policy_decision_use(decision); else webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        default:
          return FALSE;
      }
    } catch (...) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  // No download is ever made: cancelled before a destination is chosen, so nothing is written,
  // replaced or removed.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // A second stop in case WebKit still asks for a destination after the cancel below. Returning
    // TRUE keeps its default handler from choosing one.
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                       webkit_download_cancel(d);
                       return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
    write_notice_to_stderr("refused a download");
  }

  // ---- a page that was lost: its web process ended, or its main frame left the app's pages
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                           : "it was ended";
    on_page_lost(std::string("the page's web process ended (") + why + ")");
  }

  // The policy lets about:blank through for frames without knowing the main frame asked for it,
  // and the app's scheme serves scripts and pictures as well as pages; once the main frame holds
  // a document that is not one of the app's pages, the page that drove the engine is gone just
  // as if its process had ended.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    try {
      const char* uri = webkit_web_view_get_uri(view);
      WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
      WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
      const char* mime_type = response != nullptr ? webkit_uri_response_get_mime_type(response) : nullptr;
      if (main_frame_holds_app_page(uri != nullptr ? uri : "", mime_type != nullptr ? mime_type : "")) return;
      static_cast<Impl*>(data)->on_page_lost("the page left the app's pages");
    } catch (...) {
      write_notice_to_stderr("could not judge the page the window shows");
    }
  }

  void on_page_lost(const std::string& what) {
    try {
      if (page_lost) page_lost(what);
    } catch (...) {
    }
    // A page that is lost at every load is not reloaded for ever: past the bound the window
    // shows why and the engine stays stopped. Should even that page keep being lost, the
    // window is left as it is.
    const auto now = std::chrono::steady_clock::now();
    while (!losses.empty() && now - losses.front() > std::chrono::seconds(60)) losses.pop_front();
    losses.push_back(now);
    const std::size_t count = losses.size();
    if (count > kMaxReloadsPerMinute && stopped) {
      std::fprintf(stderr, "tarsel-miner: %s %zu times within a minute; not reloading it\n", what.c_str(), count);
      std::fflush(stderr);
      return;
    }
    if (count > kMaxReloadsPerMinute) {
      stopped = true;
      losses.clear();
      std::fprintf(stderr, "tarsel-miner: %s %zu times within a minute; not reloading it, the window says so instead\n",
                   what.c_str(), count);
    } else {
      std::fprintf(stderr, "tarsel-miner: %s; reloading the %s\n", what.c_str(), stopped ? "notice" : "page");
    }
    std::fflush(stderr);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          const std::string address = impl->stopped ? stopped_page_address() : impl->start_address();
          if (impl->view != nullptr) webkit_web_view_load_uri(impl->view, address.c_str());
          return G_SOURCE_REMOVE;
        },
        this);
  }

  [[nodiscard]] std::string start_address() const {
    const std::string& start = context.main_window().url;
    return std::string(kAppOrigin) + "/" + (start.starts_with("/") ? start.substr(1) : start);
  }

  static constexpr std::size_t kMaxReloadsPerMinute = 5;
  std::deque<std::chrono::steady_clock::time_point> losses;
  // Past the reload bound for good: the window shows the host's notice instead of the page.
  bool stopped = false;
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

// Null once the window has been destroyed, as is web_view().
_GtkWindow* Application::main_window() const noexcept { return GTK_WINDOW(impl_->window); }
_WebKitWebView* Application::web_view() const noexcept { return impl_->view; }
const manifest::ApplicationContext& Application::context() const noexcept { return impl_->context; }
const std::string& Application::invoke_key() const noexcept { return *impl_->invoke_key; }

Result<std::unique_ptr<Application>> build_application(ApplicationBuilder builder,
                                                       manifest::ApplicationContext context) {
  if (context.config.windows.empty()) return error_text("the application context describes no window");
  // Before GTK starts: the window's WM_CLASS comes from these, and the desktop matches it to
  // the desktop entry named after the identifier.
  const std::string& program = context.config.identity.identifier;
  g_set_prgname(program.c_str());
  g_set_application_name(context.package.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return error_text("cannot open the display (GTK could not start)");
  // GTK's start-up sets the class from the program name with a capital first letter; the
  // windows take it when they are made, so both halves of WM_CLASS are the identifier.
  gdk_set_program_class(program.c_str());

  auto impl = std::make_unique<Application::Impl>(std::move(builder), std::move(context));
  Application::Impl& app = *impl;
  const manifest::WindowDescription& description = app.context.main_window();
  app.label = description.label;
  app.page_lost = app.builder.page_lost_;
  app.invoke_key = app.builder.invoke_key_.get();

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
    // Secure (the page is a secure context and may call http://127.0.0.1), but not local: a
    // local scheme's pages may load file: addresses, and the app's page must reach no file.
    // The view shows no page but the app's own, and the ipc scheme judges every request by
    // its Origin and invoke key.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme.data());
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(Application::Impl::on_download_started), nullptr);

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
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(Application::Impl::on_decide_policy), &app);
  // New windows: a link with a target of its own asks the policy first (which refuses it), but
  // window.open() comes straight here with no policy decision at all. Either way no view is
  // returned, so nothing is created and nothing is handed to the opener.
  g_signal_connect(app.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(app.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<Application::Impl*>(data)->on_web_process_terminated(reason);
                   }),
                   &app);
  g_signal_connect(app.view, "load-changed", G_CALLBACK(Application::Impl::on_load_changed), &app);
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

// Shows the window, loads the start page and blocks until the window is destroyed. If it is
// already gone, returns at once, since gtk_main() would then have nothing left to end it.
int Application::run_event_loop() {
  Impl& app = *impl_;
  if (app.window == nullptr) return 0;
  gtk_widget_show_all(app.window);
  webkit_web_view_load_uri(app.view, app.start_address().c_str());
  gtk_main();
  return 0;
}

}  // namespace tarsel::host::gtk
