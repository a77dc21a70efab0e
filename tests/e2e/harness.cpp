// Drives the real application in a real window: start-up runs exactly as in the program (same
// steps, same context, same assets, same engine), then this harness checks the window and
// evaluates a scenario script in the page, printing one line per check and exiting 0 only when
// every check passed.
//
// Usage: tarsel-e2e-harness <scenario.js> [--window-checks] [--remote-page] [--relay-checks]
//                           [--close-at-end]
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Harness {
  Clock::time_point started = Clock::now();
  std::unique_ptr<tarsel::host::gtk::Application> app;
  std::string scenario;
  bool window_checks = false;
  bool remote_page = false;
  bool relay_checks = false;
  bool close_at_end = false;
  bool loaded_once = false;
  int failures = 0;
  int checks = 0;
  std::vector<std::function<void()>> steps;
  std::size_t next_step = 0;
  GSocketService* http = nullptr;
  guint16 http_port = 0;
  std::string remote_title;

  void check(bool ok, const std::string& name, const std::string& detail = "") {
    ++checks;
    if (!ok) ++failures;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " — ", detail.c_str());
    std::fflush(stdout);
  }

  void run_next() {
    if (next_step < steps.size()) {
      auto step = steps[next_step++];
      step();
      return;
    }
    finish();
  }

  void later(guint ms, std::function<void()> work) {
    auto* owned = new std::function<void()>(std::move(work));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void finish() {
    std::printf("%d checks, %d failed\n", checks, failures);
    std::fflush(stdout);
    if (close_at_end) {
      // As a user would: close the window and let the program end its own way.
      gtk_window_close(app->main_window());
      later(20000, [this] { std::_Exit(failures == 0 ? 0 : 1); });
      return;
    }
    std::_Exit(failures == 0 ? 0 : 1);
  }

  // Runs an async function body in the page (or in a script world) and hands its value, as
  // JSON text, to `done`.
  void evaluate(const std::string& body, const char* world, std::function<void(bool, std::string)> done) {
    auto* owned = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        app->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> callback(
              static_cast<std::function<void(bool, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*callback)(false, error != nullptr ? error->message : "no value");
            g_clear_error(&error);
            return;
          }
          gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
          (*callback)(true, text != nullptr ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        owned);
  }

  void add_window_checks() {
    steps.emplace_back([this] {
      GtkWindow* window = app->main_window();
      int width = 0, height = 0, x = 0, y = 0;
      gtk_window_get_size(window, &width, &height);
      gtk_window_get_position(window, &x, &y);
      GdkScreen* screen = gtk_window_get_screen(window);
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_screen_get_display(screen)) != nullptr
                                   ? gdk_display_get_primary_monitor(gdk_screen_get_display(screen))
                                   : gdk_display_get_monitor(gdk_screen_get_display(screen), 0),
                               &area);
      check(std::string(gtk_window_get_title(window)) == "Tarsel Miner", "window title", gtk_window_get_title(window));
      check(width == 1240 && height == 820, "default size 1240 x 820",
            std::to_string(width) + " x " + std::to_string(height));
      const int want_x = area.x + (area.width - width) / 2;
      const int want_y = area.y + (area.height - height) / 2;
      check(std::abs(x - want_x) <= 2 && std::abs(y - want_y) <= 2, "centred on the screen",
            std::to_string(x) + "," + std::to_string(y) + " (centre " + std::to_string(want_x) + "," + std::to_string(want_y) + ")");
      check(gtk_window_get_resizable(window) == TRUE, "resizable");
      GdkPixbuf* icon = gtk_window_get_icon(window);
      check(icon != nullptr && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32 &&
                gdk_pixbuf_get_has_alpha(icon) == TRUE,
            "default window icon 32 x 32 RGBA");
      GList* toplevels = gtk_window_list_toplevels();
      int visible = 0;
      for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(it->data))) ++visible;
      }
      g_list_free(toplevels);
      check(visible == 1, "exactly one window", std::to_string(visible));
      gtk_window_resize(window, 600, 400);
      later(800, [this] { run_next(); });
    });
    steps.emplace_back([this] {
      int width = 0, height = 0;
      gtk_window_get_size(app->main_window(), &width, &height);
      check(width >= 900 && height >= 620, "not smaller than 900 x 620",
            std::to_string(width) + " x " + std::to_string(height));
      gtk_window_resize(app->main_window(), 1500, 1000);
      later(800, [this] { run_next(); });
    });
    steps.emplace_back([this] {
      int width = 0, height = 0;
      gtk_window_get_size(app->main_window(), &width, &height);
      check(width == 1500 && height == 1000, "larger without limit", std::to_string(width) + " x " + std::to_string(height));
      gtk_window_resize(app->main_window(), 1240, 820);
      later(500, [this] { run_next(); });
    });
  }

  void add_scenario() {
    steps.emplace_back([this] {
      evaluate(scenario, nullptr, [this](bool ok, std::string text) {
        if (!ok) {
          check(false, "scenario ran", text);
          return run_next();
        }
        nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
        if (!report.is_array()) {
          check(false, "scenario report", text);
          return run_next();
        }
        for (const auto& item : report) {
          check(item.value("ok", false), item.value("name", "?"), item.contains("detail") ? item["detail"].dump() : "");
        }
        run_next();
      });
    });
  }

  void add_relay_checks() {
    // The relay's channel exists only in its isolated world; a message with a wrong key there
    // must get no answer at all (the promise neither resolves with an answer nor does a command run).
    steps.emplace_back([this] {
      const std::string body = R"js(
        const channel = window.webkit.messageHandlers.tarselRelay;
        const message = JSON.stringify({cmd: 'miner_set_job', callback: 'w1', error: 'w2', key: 'AAAAAAAAAAAAAAAAAAAA',
          payload: {json: {challenge: '0x01', address: '0x02', target: '1'}}});
        const outcome = await Promise.race([
          // Without an answer WebKit settles the post with no value once the host drops it.
          channel.postMessage(message).then(v => v === undefined ? 'no answer' : 'answered: ' + v, () => 'no answer'),
          new Promise(r => setTimeout(() => r('no answer'), 1500))]);
        return outcome;)js";
      evaluate(body, "tarsel-relay", [this](bool ok, std::string text) {
        check(ok && text == "no answer", "relayed message with a wrong invoke key gets no answer", text);
        run_next();
      });
    });
  }

  void add_remote_page() {
    steps.emplace_back([this] {
      GError* error = nullptr;
      http = g_socket_service_new();
      GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
      GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
      GSocketAddress* bound = nullptr;
      if (!g_socket_listener_add_address(G_SOCKET_LISTENER(http), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                         nullptr, &bound, &error)) {
        check(false, "remote page server", error->message);
        g_clear_error(&error);
        return run_next();
      }
      http_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
      g_object_unref(address);
      g_object_unref(loopback);
      g_signal_connect(http, "incoming", G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer) -> gboolean {
        static const char page[] =
            "<!DOCTYPE html><html><body><script>"
            "(async () => { const result = {bridge: typeof window.tarselHost};"
            " try { const r = await fetch('ipc://localhost/cpu_info', {method: 'POST', body: '{}',"
            "   headers: {'Content-Type': 'application/json', 'Tarsel-Callback': '1', 'Tarsel-Error': '2',"
            "             'Tarsel-Invoke-Key': 'AAAAAAAAAAAAAAAAAAAA'}});"
            "   result.fetch = 'answered ' + r.status + ' ' + (await r.text()); }"
            " catch (e) { result.fetch = 'refused'; }"
            " document.title = JSON.stringify(result); })();"
            "</script></body></html>";
        GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        char buffer[4096];
        (void)g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(sizeof page - 1) + "\r\n\r\n" + page;
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        (void)g_output_stream_write_all(out, response.data(), response.size(), nullptr, nullptr, nullptr);
        (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
      }), nullptr);
      g_socket_service_start(http);
      g_signal_connect(app->web_view(), "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        if (title != nullptr && title[0] == '{' && self->remote_title.empty()) {
          self->remote_title = title;
          nlohmann::json result = nlohmann::json::parse(self->remote_title, nullptr, false);
          self->check(result.is_object() && result["bridge"] == "undefined", "no bridge in a page served over http", self->remote_title);
          self->check(result.is_object() && result["fetch"] == "refused", "ipc request from http://127.0.0.1 refused", self->remote_title);
          self->run_next();
        }
      }), this);
      const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/";
      webkit_web_view_load_uri(app->web_view(), url.c_str());
    });
  }
};

Harness harness;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || harness.loaded_once) return;
  harness.loaded_once = true;
  const char* uri = webkit_web_view_get_uri(view);
  harness.check(uri != nullptr && std::string(uri).starts_with("tarsel://localhost/"), "page loaded from the app scheme",
                uri != nullptr ? uri : "");
  // First paint: two animation frames after the load finished.
  harness.evaluate("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'painted';",
                   nullptr, [](bool, std::string) {
                     const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - harness.started).count();
                     std::printf("INFO start-up to first paint: %lld ms\n", static_cast<long long>(ms));
                     harness.run_next();
                   });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scenario.js> [--window-checks] [--remote-page] [--relay-checks] [--close-at-end]\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  harness.scenario = text.str();
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--window-checks") harness.window_checks = true;
    if (option == "--remote-page") harness.remote_page = true;
    if (option == "--relay-checks") harness.relay_checks = true;
    if (option == "--close-at-end") harness.close_at_end = true;
  }
  if (harness.window_checks) harness.add_window_checks();
  if (!harness.scenario.empty()) harness.add_scenario();
  if (harness.relay_checks) harness.add_relay_checks();
  if (harness.remote_page) harness.add_remote_page();

  harness.app = tarsel::app::start_application(tarsel::app::StartupSteps{});
  g_signal_connect(harness.app->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // A hung page must not hang the test run.
  harness.later(120000, [] {
    harness.check(false, "finished within two minutes");
    std::_Exit(1);
  });
  const int status = harness.app->run_event_loop();
  std::printf("event loop ended\n");
  std::fflush(stdout);
  std::_Exit(harness.failures == 0 ? status : 1);
}
