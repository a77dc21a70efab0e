// Drives the real application in a real window: start-up runs exactly as in the program (same
// steps, same context, same assets, same engine), then this harness checks the window and
// evaluates a scenario script in the page, printing one line per check and exiting 0 only when
// every check passed.
//
// Usage: tarsel-e2e-harness <scenario.js> [--window-checks] [--remote-page] [--relay-checks]
//                           [--close-at-end] [--attack-checks] [--crash-checks]
//                           [--navigation-checks] [--page-left-checks]
//                           [--reload-bound-checks [--stopped-shot FILE]]
//
// A small http server on 127.0.0.1 runs alongside (SERVICE in the scenario): /cors answers
// with the CORS headers a mining service sends, /attack is a remote page that tries to save a
// file over one in the download folder and to call the ipc scheme with the real invoke key. [--timeout-seconds N] [--language TAG[,TAG...]]
//                           [--console] [--driver] [--record-engine FILE]
//
// --language sets the web view's preferred languages before the page loads; --console prints the
// page's console messages on standard output. --driver gives the scenario a message handler,
// `window.webkit.messageHandlers.tarselE2e.postMessage(JSON text)`, whose promise settles when
// the harness has done what was asked: real pointer and key events through xdotool ("origin"
// gives the page's top-left corner on the screen, "xdo" runs xdotool with the given arguments),
// "shot" (the window as a PNG), "resize", "keyring" (the sign-in token as the Secret Service
// holds it, read here with libsecret), "engine" (what --record-engine saw), "log". --record-engine
// watches the engine commands at the host boundary (arguments and answers, in order) without
// changing them, and writes one JSON line per answered engine command to FILE.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <libsecret/secret.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "main/dispatch.h"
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
  bool driver = false;
  bool console = false;
  int timeout_seconds = 120;
  std::vector<std::string> languages;
  std::string engine_file;
  bool loaded_once = false;
  int failures = 0;
  int checks = 0;
  std::vector<std::function<void()>> steps;
  std::size_t next_step = 0;
  GSocketService* http = nullptr;
  guint16 http_port = 0;
  std::string remote_title;
  bool attack_checks = false;
  bool crash_checks = false;
  bool navigation_checks = false;
  bool page_left_checks = false;
  bool reload_bound_checks = false;
  std::string stopped_shot;  // where the reload-bound checks save their picture of the window
  std::mutex served_mutex;
  std::vector<std::string> served;  // "METHOD path" of every request the server got
  std::string key;                  // the invoke key, for the remote page
  std::string probe_dir;
  std::map<std::string, std::string> before;  // files of the home and download folders
  WebKitWebView* stranger = nullptr;          // a second view with no policy of the window's

  // Meaningful once start_server has stored the port. Steps call it when they run, not when they
  // are queued, so they may be queued before the server exists.
  std::string service() const { return "http://127.0.0.1:" + std::to_string(http_port); }
  // Matches the start of the path, not the whole of it: "/attack" is also found in "GET
  // /attack?frame", while "/attack?frame" is found in that request alone. A check that "/attack"
  // was not requested must therefore run before a step that loads a variant of it, and the query
  // strings keep the later checks apart.
  bool was_served(const std::string& path) {
    const std::lock_guard lock(served_mutex);
    for (const auto& line : served) {
      if (line.find(" " + path) != std::string::npos) return true;
    }
    return false;
  }


  void check(bool ok, const std::string& name, const std::string& detail = "") {
    ++checks;
    if (!ok) ++failures;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " — ", detail.c_str());
    // The process leaves through std::_Exit, which does not flush stdio, so a line still in the
    // buffer would be lost when the output is a pipe or a file.
    std::fflush(stdout);
  }

  void run_next() {
    if (next_step < steps.size()) {
      // The index moves on before the step runs because a step may call run_next before it
      // returns. With the increment after the call, such a step would start itself again.
      auto step = steps[next_step++];
      step();
      return;
    }
    finish();
  }

  void later(guint ms, std::function<void()> work) {
    // The function moves to the heap because it has to outlive this call. GLib owns it from here
    // on: the timer fires once, G_SOURCE_REMOVE drops the source, and the destroy callback then
    // deletes the function.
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
      // A backstop for a window that does not close: if the event loop is still running after 20
      // seconds, the process ends here. When the loop ends sooner, main prints its closing line
      // and exits first.
      later(20000, [this] { std::_Exit(failures == 0 ? 0 : 1); });
      return;
    }
    std::_Exit(failures == 0 ? 0 : 1);
  }

  // Runs an async function body in the page (or in a script world) and hands its value, as
  // JSON text, to `done`.
  void evaluate(const std::string& body, const char* world, std::function<void(bool, std::string)> done) {
    // The callback is heap-allocated for the asynchronous call and is owned by the completion
    // lambda, whose unique_ptr frees it on the error path as well as on success.
    auto* owned = new std::function<void(bool, std::string)>(std::move(done));
    // The text is the body of an async function, so scripts may use await and must use return to
    // hand a value back. A null world means the page's own world; a name selects an isolated one.
    webkit_web_view_call_async_javascript_function(
        app->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> callback(
              static_cast<std::function<void(bool, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // No value means that the script threw, its promise was rejected or the call itself
          // failed. The callback then gets false with the error message in place of a result.
          if (value == nullptr) {
            (*callback)(false, error != nullptr ? error->message : "no value");
            g_clear_error(&error);
            return;
          }
          // A string arrives as it is and other values as JSON text: 'painted' gives painted
          // without quotes, and the boolean true gives the four letters true. A script may
          // therefore return an object directly or a string it has already turned into JSON, and
          // callers compare with plain text in both cases.
          gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
          (*callback)(true, text != nullptr ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        owned);
  }

  void add_window_checks() {
    // These steps lean on each other: a step ends by asking for a new size, and the next one,
    // started after a delay that lets the window manager apply it, checks the outcome.
    steps.emplace_back([this] {
      GtkWindow* window = app->main_window();
      int width = 0, height = 0, x = 0, y = 0;
      gtk_window_get_size(window, &width, &height);
      gtk_window_get_position(window, &x, &y);
      GdkScreen* screen = gtk_window_get_screen(window);
      GdkRectangle area{};
      // A display need not have a primary monitor, in which case the first one is used. The
      // geometry's own x and y matter as well, since a monitor can start away from the screen's
      // origin.
      gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_screen_get_display(screen)) != nullptr
                                   ? gdk_display_get_primary_monitor(gdk_screen_get_display(screen))
                                   : gdk_display_get_monitor(gdk_screen_get_display(screen), 0),
                               &area);
      check(std::string(gtk_window_get_title(window)) == "Tarsel Miner", "window title", gtk_window_get_title(window));
      check(width == 1240 && height == 820, "default size 1240 x 820",
            std::to_string(width) + " x " + std::to_string(height));
      // On a 1920 x 1080 monitor at 0,0 a 1240 x 820 window belongs at (1920 - 1240) / 2 = 340 and
      // (1080 - 820) / 2 = 130. The check below allows two pixels either way on both axes.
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
      // Hidden toplevels are skipped, so a helper window that is not shown does not count. GTK
      // owns the widgets in the list; the list itself is freed here.
      for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(it->data))) ++visible;
      }
      g_list_free(toplevels);
      check(visible == 1, "exactly one window", std::to_string(visible));
      // Deliberately below the minimum of 900 x 620 in both directions; the next step expects the
      // window to have stopped at that minimum or above it.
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
      // Goes back to the default size so that the scenario and the later checks start from the
      // layout a user sees first.
      gtk_window_resize(app->main_window(), 1240, 820);
      later(500, [this] { run_next(); });
    });
  }

  void add_scenario() {
    steps.emplace_back([this] {
      // Both constants are declared in the same function body as the scenario, so the script can
      // use them without looking them up on window. The string is built when the step runs, by
      // which time the port and the probe folder are known.
      const std::string prefix = "const SERVICE = '" + service() + "'; const PROBE_DIR = '" + probe_dir + "';\n";
      evaluate(prefix + scenario, nullptr, [this](bool ok, std::string text) {
        if (!ok) {
          check(false, "scenario ran", text);
          return run_next();
        }
        // With exceptions switched off, invalid JSON gives a discarded value, which is not an
        // array. Malformed text and JSON of the wrong shape thus end in the same failed check, and
        // the queue goes on.
        nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
        if (!report.is_array()) {
          check(false, "scenario report", text);
          return run_next();
        }
        for (const auto& item : report) {
          // An entry without ok counts as failed, so an incomplete report cannot pass by omission.
          // The detail is printed as JSON: {"name":"a","ok":true,"detail":"x"} gives PASS a, then
          // "x" with its quotes.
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
      // The world named here has to be the one in which the handler is registered. In another
      // world the script would throw on the missing channel, and because ok is then false this
      // would count as a failure, not as silence.
      evaluate(body, "tarsel-relay", [this](bool ok, std::string text) {
        check(ok && text == "no answer", "relayed message with a wrong invoke key gets no answer", text);
        run_next();
      });
    });
  }

  // The page reports through its title, as one JSON object, because the harness has no other
  // channel into a page without the bridge. The key is pasted into a single-quoted script string,
  // so it must hold neither a single quote nor a backslash.
  static std::string attack_page(const std::string& key) {
    // What a remote page would do: save files over existing ones, then call the app's scheme
    // with the real key (so that an answer, a refusal and WebKit's block can be told apart).
    return "<!DOCTYPE html><html><body><script>"
           "(async () => { const result = {bridge: typeof window.tarselHost};"
           " for (const name of ['victim.txt', 'fresh.txt']) {"
           "   const a = document.createElement('a'); a.download = name;"
           "   a.href = URL.createObjectURL(new Blob(['overwritten'], {type: 'text/plain'}));"
           "   document.body.appendChild(a); a.click(); }"
           " try { const r = await fetch('ipc://localhost/cpu_info', {method: 'POST', body: '{}',"
           "   headers: {'Content-Type': 'application/json', 'Tarsel-Callback': '1', 'Tarsel-Error': '2',"
           "             'Tarsel-Invoke-Key': '" + key + "'}});"
           "   result.fetch = 'answered ' + r.status + ' ' + (await r.text()); }"
           " catch (e) { result.fetch = 'refused'; }"
           " document.title = JSON.stringify(result); })();"
           "</script></body></html>";
  }

  void start_server() {
    GError* error = nullptr;
    // Threaded: WebKit may open a connection and send nothing on it (a preconnect), which must
    // not hold up the main loop.
    http = g_threaded_socket_service_new(8);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen port
    // is read from the bound address below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(http), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                       nullptr, &bound, &error)) {
      std::fprintf(stderr, "cannot start the test server: %s\n", error->message);
      std::_Exit(1);
    }
    http_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    // The handler runs on one of the service's worker threads. It touches nothing of the harness
    // but the request log, under its lock, and the key; calls into GTK or WebKit from here would
    // be on the wrong thread.
    g_signal_connect(http, "run", G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) -> gboolean {
      auto* self = static_cast<Harness*>(data);
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
      std::string head;
      char buffer[4096];
      // Reads up to the blank line that ends the headers. A request body is not waited for, since
      // no answer depends on it. The loop also ends when the peer closes, on a read error or once
      // 64 KiB have arrived.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const gssize got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      // "GET /cors?x HTTP/1.1" splits into the method GET and the path /cors?x, query included. A
      // connection closed without a request leaves both empty and falls through to the 404 answer.
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      std::string path = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
      path = path.substr(0, path.find(' '));
      {
        // The lock covers the log entry alone, not the slower socket writes that follow. The entry
        // is made before the answer goes out, so a page that has its response is already in the
        // log.
        const std::lock_guard lock(self->served_mutex);
        self->served.push_back(method + " " + path);
      }
      std::string origin = "*";
      const auto at = head.find("\r\nOrigin: ");
      // The marker "\r\nOrigin: " is ten characters long, hence the offsets: the value begins at
      // at + 10 and runs to the next line end. The origin is echoed back, and a request without
      // one gets the wildcard.
      if (at != std::string::npos) origin = head.substr(at + 10, head.find("\r\n", at + 10) - at - 10);
      std::string status = "200 OK";
      std::string type = "text/html";
      std::string body;
      std::string extra;
      if (path.starts_with("/cors")) {
        // A max age of 0 keeps the browser from caching the preflight result, so a request that
        // needs one sends a new OPTIONS request and shows up in the log.
        extra = "Access-Control-Allow-Origin: " + origin + "\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
                "Access-Control-Allow-Headers: content-type, authorization\r\nAccess-Control-Max-Age: 0\r\n";
        // The preflight gets its answer from the headers alone, so it carries no body; the actual
        // request gets a small JSON object.
        if (method == "OPTIONS") status = "204 No Content"; else { type = "application/json"; body = "{\"service\":\"ok\"}"; }
      } else if (path.starts_with("/attack")) {
        body = attack_page(self->key);
      } else {
        status = "404 Not Found";
      }
      // One connection serves one request. Content-Length counts the bytes of the body, and
      // Connection: close tells the client not to reuse the socket that is closed right after the
      // answer.
      const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + extra +
                                   "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
      (void)g_output_stream_write_all(out, response.data(), response.size(), nullptr, nullptr, nullptr);
      (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return TRUE;
    }), this);
    g_socket_service_start(http);
  }

  // Files a page could reach: a script and a picture, for the checks that it cannot.
  void write_probe_files() {
    // These files lie inside the home folder, so they become part of the baseline that folders()
    // records. They must be written before a step takes it, or they would be reported as new.
    probe_dir = std::string(g_get_home_dir()) + "/probe";
    g_mkdir_with_parents(probe_dir.c_str(), 0700);
    // Leaves a mark on window, so a scenario can tell whether the script was really executed and
    // not merely requested.
    const std::string script = "window.__probeLoaded = true;\n";
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    (void)g_file_set_contents((probe_dir + "/probe.js").c_str(), script.data(), static_cast<gssize>(script.size()), nullptr);
    (void)g_file_set_contents((probe_dir + "/probe.png").c_str(), reinterpret_cast<const char*>(png), sizeof png, nullptr);
  }

  static void snapshot(const std::string& dir, std::map<std::string, std::string>& out) {
    DIR* handle = opendir(dir.c_str());
    // A folder that is missing or cannot be opened adds nothing and is not an error, which lets
    // callers pass a folder that may not exist.
    if (handle == nullptr) return;
    while (dirent* entry = readdir(handle)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat info {};
      // lstat does not follow links, so a symbolic link to a folder is not descended into and a
      // cycle of links cannot cause endless recursion. An entry that vanished since readdir is
      // skipped.
      if (lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        snapshot(path, out);
      } else {
        gchar* contents = nullptr;
        gsize length = 0;
        // The explicit length keeps zero bytes inside binary files. A file that cannot be read is
        // stored as "?", so it compares equal as long as it stays unreadable and is still noticed
        // when it appears or disappears.
        out[path] = g_file_get_contents(path.c_str(), &contents, &length, nullptr) ? std::string(contents, length) : "?";
        g_free(contents);
      }
    }
    closedir(handle);
  }

  std::map<std::string, std::string> folders() const {
    std::map<std::string, std::string> files;
    snapshot(g_get_home_dir(), files);
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // A download folder below the home folder was already walked by the first call. The slash in
    // the comparison matters: with the home /home/u, the folder /home/u/Downloads is skipped, but
    // /home/u2/Downloads is still walked.
    if (downloads != nullptr && !std::string(downloads).starts_with(std::string(g_get_home_dir()) + "/")) snapshot(downloads, files);
    return files;
  }

  void check_folders_unchanged(const std::string& name) {
    // Compares in both directions: the first loop finds new and altered files, the second finds
    // removed ones. The differences go into one string, so an empty string means that the folders
    // match, and a failure names the paths without printing their contents.
    const auto now = folders();
    std::string changed;
    for (const auto& [path, text] : now) {
      const auto it = before.find(path);
      if (it == before.end()) changed += " new:" + path;
      else if (it->second != text) changed += " changed:" + path;
    }
    for (const auto& [path, text] : before) {
      if (now.find(path) == now.end()) changed += " removed:" + path;
    }
    check(changed.empty(), name, changed.empty() ? std::to_string(now.size()) + " files as before" : changed);
  }

  // A real click, through the X server, at a point of the view.
  void real_click(int x, int y) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app->web_view()));
    int origin_x = 0, origin_y = 0;
    // Turns view coordinates into screen coordinates for xdotool: with the view's corner at
    // 340,130 a click at 40,40 goes to 380,170.
    gdk_window_get_origin(window, &origin_x, &origin_y);
    const std::string command = "xdotool mousemove " + std::to_string(origin_x + x) + " " + std::to_string(origin_y + y) +
                                " click 1";
    // The command is only started here, so the click lands some time after this function returns
    // and callers have to wait before they look at its effect. A check line appears only when the
    // start fails.
    if (!g_spawn_command_line_async(command.c_str(), nullptr)) check(false, "xdotool could be started");
  }

  // The page's web process: the child of this process that WebKit starts for the page.
  static pid_t web_process() {
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      // The entries of /proc that are not processes have names without leading digits, which atoi
      // turns into 0.
      if (pid <= 0) continue;
      gchar* stat_text = nullptr;
      // A process can end between the directory read and this one; it is then passed over.
      if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &stat_text, nullptr, nullptr)) continue;
      const std::string stat_line = stat_text;
      g_free(stat_text);
      // The process name stands in parentheses and may itself contain spaces or parentheses, so
      // the last closing one marks its end. In "4711 (WebKitWebProces) S 4700", close + 2 points
      // at the state letter S; the scan skips it and reads 4700 as the parent.
      const auto close = stat_line.rfind(')');
      const std::string comm = stat_line.substr(stat_line.find('(') + 1, close - stat_line.find('(') - 1);
      int parent = 0;
      std::sscanf(stat_line.c_str() + close + 2, "%*c %d", &parent);
      // The kernel cuts process names to 15 characters, which is why the last letter is missing.
      // The parent test leaves out the web processes of other programs. If none matches, the
      // result stays 0.
      if (parent == getpid() && comm.starts_with("WebKitWebProces")) found = pid;
    }
    if (proc != nullptr) closedir(proc);
    return found;
  }

  void add_attack_checks() {
    steps.emplace_back([this] {
      // The baseline has to be taken before the first link is followed, because the later steps
      // compare against it.
      before = folders();
      // With an empty baseline there would be no file whose change or removal could be noticed,
      // and the comparisons would prove little.
      check(!before.empty(), "the home folder holds files to protect", std::to_string(before.size()));
      // A followed link to a remote page: refused in the view, handed to the default handler.
      const std::string body = "const a = document.createElement('a'); a.id = 'e2e-remote-link';"
                               "a.href = '" + service() + "/attack'; a.textContent = 'remote';"
                               "a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;display:block;z-index:99999;background:#fff';"
                               "document.body.appendChild(a); return 'placed';";
      evaluate(body, nullptr, [this](bool, std::string) {
        later(300, [this] {
          // The point 40,40 lies inside the 300 x 100 link that the script pinned to the view's
          // top left corner. The wait before it gives the page time to lay the link out, and the
          // wait after it gives a navigation time to happen.
          real_click(40, 40);
          later(2500, [this] { run_next(); });
        });
      });
    });
    steps.emplace_back([this] {
      const char* uri = webkit_web_view_get_uri(app->web_view());
      check(uri != nullptr && std::string(uri).starts_with("tarsel://localhost/"), "a followed remote link leaves the app page in the view",
            uri != nullptr ? uri : "");
      // This has to come before the frame below is added, since a request for /attack?frame would
      // match this prefix too.
      check(!was_served("/attack"), "the remote page was never fetched");
      // An embedded remote frame, and downloads started by the app's own page.
      const std::string body = "document.getElementById('e2e-remote-link').remove();"
                               "const f = document.createElement('iframe'); f.src = '" + service() + "/attack?frame';"
                               "document.body.appendChild(f);"
                               "for (const [name, href] of [['victim.txt', 'tarsel://localhost/index.html'],"
                               "  ['victim.txt', 'data:text/plain,overwritten'],"
                               "  ['fresh.txt', URL.createObjectURL(new Blob(['overwritten']))]]) {"
                               "  const a = document.createElement('a'); a.download = name; a.href = href;"
                               "  document.body.appendChild(a); a.click(); a.remove(); }"
                               "await new Promise(r => setTimeout(r, 2000));"
                               "let inside = 'unreadable'; try { inside = f.contentDocument ? f.contentDocument.URL : 'none'; } catch (e) {}"
                               "f.remove(); return inside;";
      evaluate(body, nullptr, [this](bool ok, std::string text) {
        // The verdict rests on the server's log, because script often cannot read the document of
        // a frame from another origin. What the script could see of the frame is printed as detail
        // only.
        check(ok && !was_served("/attack?frame"), "an embedded remote frame is never loaded", text);
        check_folders_unchanged("downloads from the app page and a remote frame leave the folders byte-identical");
        run_next();
      });
    });
    steps.emplace_back([this] {
      // A real click on a file: link meant for a new window: nothing opens, the page lives on.
      const std::string body = "const a = document.createElement('a'); a.id = 'e2e-file-link'; a.target = '_blank';"
                               "a.href = 'file://" + probe_dir + "/probe.js'; a.textContent = 'file';"
                               "a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;display:block;z-index:99999;background:#fff';"
                               "document.body.appendChild(a); window.__e2eAlive = 'yes'; return 'placed';";
      evaluate(body, nullptr, [this](bool, std::string) {
        // Taken before the click, so that the comparison afterwards can tell a surviving process
        // from a replacement that happens to show the same page.
        const pid_t pid = web_process();
        later(300, [this, pid] {
          real_click(40, 40);
          later(2500, [this, pid] {
            // The script set this property on window before the click. A reload creates a new
            // window object without it and yields 'reloaded' instead.
            evaluate("return window.__e2eAlive || 'reloaded';", nullptr, [this, pid](bool ok, std::string text) {
              check(ok && text == "yes", "a real click on a file: link for a new window leaves the page working", text);
              // The test against 0 is needed because two failed searches would otherwise compare
              // equal and pass.
              check(pid != 0 && pid == web_process(), "the page's web process is the same as before the click",
                    std::to_string(pid) + " -> " + std::to_string(web_process()));
              // Also removes the link, which would otherwise stay on top of the page and catch the
              // clicks of later steps.
              evaluate("document.getElementById('e2e-file-link').remove(); return (await window.tarselHost.invoke('cpu_info')).version;",
                       nullptr, [this](bool ok2, std::string version) {
                         check(ok2 && version == "1.0.0", "commands still work after the click", version);
                         run_next();
                       });
            });
          });
        });
      });
    });
  }

  // A view of the same web context, without the window's navigation policy: the scheme and
  // download rules must hold there too.
  void add_stranger_view_checks() {
    steps.emplace_back([this] {
      GtkWidget* offscreen = gtk_offscreen_window_new();
      // Sharing the web context is the point: what is set up on the context applies to this view
      // as well, while signal handlers connected to the window's own view do not.
      stranger = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(app->web_view()), nullptr));
      gtk_container_add(GTK_CONTAINER(offscreen), GTK_WIDGET(stranger));
      gtk_widget_show_all(offscreen);
      g_signal_connect(stranger, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        // Titles can change more than once, so the first one that looks like the JSON report is
        // taken and the rest are ignored. Without this guard a second change would repeat the
        // checks and call run_next twice.
        if (title == nullptr || title[0] != '{' || !self->remote_title.empty()) return;
        self->remote_title = title;
        nlohmann::json result = nlohmann::json::parse(self->remote_title, nullptr, false);
        // A missing or malformed report yields an empty string, which matches neither accepted
        // outcome below and so fails the check.
        const std::string fetch = result.is_object() ? result.value("fetch", "") : "";
        self->check(result.is_object() && result["bridge"] == "undefined", "no bridge in a page served over http", self->remote_title);
        // With the real key a wrong-key drop is ruled out: refused by WebKit, or answered by the
        // host with its refusal of a remote page; never run.
        self->check(fetch == "refused" || (fetch.starts_with("answered 400") && fetch.find("not allowed") != std::string::npos),
                    "ipc request from http://127.0.0.1 with the real key is not run", fetch);
        // The page clicks its download links before it sends the request it reports on. The pause
        // lets a download that got through reach the disk before the folders are compared.
        self->later(2000, [self] {
          self->check_folders_unchanged("a remote page's downloads leave the folders byte-identical");
          self->run_next();
        });
      }), this);
      webkit_web_view_load_uri(stranger, (service() + "/attack").c_str());
    });
  }

  void add_crash_checks() {
    steps.emplace_back([this] {
      const std::string body = "const h = window.tarselHost;"
                               "await h.invoke('miner_set_job', {challenge: '0x01', address: '0x02', target: '1'});"
                               "await h.invoke('miner_start', {threads: 1, intensity: 100, batch: 1000});"
                               "await new Promise(r => setTimeout(r, 500));"
                               "return (await h.invoke('miner_stats')).running;";
      evaluate(body, nullptr, [this](bool ok, std::string running) {
        check(ok && running == "true", "the engine runs before the page's process is killed", running);
        const pid_t pid = web_process();
        check(pid > 0, "the page's web process found", std::to_string(pid));
        // The guard is essential: kill with pid 0 would signal the harness's own process group.
        if (pid > 0) kill(pid, SIGKILL);
        later(3000, [this, pid] { wait_for_page(pid, 0); });
      });
    });
  }

  void wait_for_page(pid_t old_pid, int tries) {
    evaluate("if (!window.tarselHost) return 'no bridge';"
             "const s = await window.tarselHost.invoke('miner_stats'); return location.href + ' running=' + s.running;",
             nullptr, [this, old_pid, tries](bool ok, std::string text) {
               // Retries while the page has no bridge or cannot run the script, as happens while
               // the new process is starting. With 20 retries 500 ms apart this adds about ten
               // seconds to the three already waited; after that the last result goes to the
               // checks below and fails there.
               if ((!ok || text == "no bridge") && tries < 20) return later(500, [this, old_pid, tries] { wait_for_page(old_pid, tries + 1); });
               check(ok && text.starts_with("tarsel://localhost/"), "the page comes back after its process was killed", text);
               check(ok && text.ends_with("running=false"), "the engine was stopped with the page", text);
               const pid_t now = web_process();
               check(now > 0 && now != old_pid, "a new web process serves the page", std::to_string(old_pid) + " -> " + std::to_string(now));
               run_next();
             });
  }

  // Links clicked by script, with no person's gesture: from a timer of the app document (over
  // a second after the harness's own script, so WebKit passes no gesture on to it) and from a
  // sandboxed frame written inline. Then real clicks through the X server: inside an embedded
  // frame (launches nothing) and on a link of the page (opens it). What the default handler got
  // is judged by run_case.sh.
  void add_navigation_checks() {
    steps.emplace_back([this] {
      const std::string body = R"js(
        const targets = kind => ['https://example.com/nav-' + kind, 'http://127.0.0.1:8999/nav-' + kind,
          'mailto:nav-' + kind + '@example.com?attach=/etc/passwd', 'tel:+41000' + kind.length];
        // In the app document a link for a new window is the opener script's, which calls the
        // bridge as the page's own links do; only plain links take the navigation route there.
        const clicks = (kind, windows) => 'for (const href of ' + JSON.stringify(targets(kind)) + ') {' +
          ' for (const target of ' + JSON.stringify(windows) + ') { const a = document.createElement("a"); a.href = href;' +
          ' if (target) a.target = target; document.body.appendChild(a); a.click(); a.remove(); } }';
        setTimeout(new Function(clicks('timer', [null])), 1500);
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = '<body><script>' + clicks('frame', [null, '_blank', '_top']) + ';setTimeout(() => {' +
          clicks('frame-later', [null, '_blank']) + '}, 200);</' + 'script></body>';
        document.body.appendChild(frame);
        await new Promise(r => setTimeout(r, 3500));
        frame.remove();
        return (await window.tarselHost.invoke('cpu_info')).version;)js";
      evaluate(body, nullptr, [this](bool ok, std::string text) {
        check(ok && text == "1.0.0", "script clicks from a timer and a sandboxed frame leave the page working", text);
        run_next();
      });
    });
    steps.emplace_back([this] {
      // A frame over the top-left corner whose whole area is one link.
      const std::string body = R"js(
        const frame = document.createElement('iframe');
        frame.id = 'e2e-frame-link';
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;border:0;z-index:99999;background:#fff';
        frame.srcdoc = '<body style="margin:0"><a href="https://example.com/nav-frame-click" ' +
          'style="display:block;width:300px;height:100px">inside a frame</a></body>';
        document.body.appendChild(frame);
        await new Promise(r => frame.onload = r);
        return 'placed';)js";
      evaluate(body, nullptr, [this](bool, std::string) {
        later(300, [this] {
          real_click(40, 40);
          later(2500, [this] { run_next(); });
        });
      });
    });
    steps.emplace_back([this] {
      const std::string body = R"js(
        document.getElementById('e2e-frame-link').remove();
        const a = document.createElement('a');
        a.id = 'e2e-page-link';
        a.href = 'https://example.com/nav-page-click';
        a.textContent = 'a link of the page';
        a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;display:block;z-index:99999;background:#fff';
        document.body.appendChild(a);
        return 'placed';)js";
      evaluate(body, nullptr, [this](bool, std::string) {
        later(300, [this] {
          real_click(40, 40);
          later(2500, [this] {
            const char* uri = webkit_web_view_get_uri(app->web_view());
            check(uri != nullptr && std::string(uri).starts_with("tarsel://localhost/"), "the followed link leaves the app page in the view",
                  uri != nullptr ? uri : "");
            evaluate("document.getElementById('e2e-page-link').remove(); return 'removed';", nullptr,
                     [this](bool, std::string) { run_next(); });
          });
        });
      });
    });
  }

  // Starts mining from the page and hands the miner_stats answer's "running" to `done`.
  void start_mining(std::function<void(bool, std::string)> done) {
    const std::string body = "const h = window.tarselHost;"
                             "await h.invoke('miner_set_job', {challenge: '0x01', address: '0x02', target: '1'});"
                             "await h.invoke('miner_start', {threads: 1, intensity: 100, batch: 1000});"
                             "await new Promise(r => setTimeout(r, 500));"
                             "return (await h.invoke('miner_stats')).running;";
    evaluate(body, nullptr, std::move(done));
  }

  // The page's main frame sent to about:blank, then to the app's own script, while the engine
  // mines: the page must come back each time and the engine must have been stopped with the
  // page that drove it.
  void add_page_left_checks() {
    steps.emplace_back([this] {
      evaluate("const r = await fetch('tarsel://localhost/_host/stopped.html'); const t = await r.text();"
               "return t.indexOf('app.js') >= 0 ? 'the page' : t.slice(0, 80);",
               nullptr, [this](bool ok, std::string text) {
                 check(ok && text == "the page", "before the reload bound the notice's address is answered with the page", text);
                 run_next();
               });
    });
    for (const char* away : {"about:blank", "/app.js"}) {
      steps.emplace_back([this, away] {
        start_mining([this, away](bool ok, std::string running) {
          check(ok && running == "true", std::string("the engine runs before the page goes to ") + away, running);
          evaluate(std::string("setTimeout(() => { location.href = '") + away + "'; }, 0); return 'sent';", nullptr,
                   [this, away](bool, std::string) { later(1500, [this, away] { wait_for_return(away, 0); }); });
        });
      });
    }
  }

  void wait_for_return(const std::string& away, int tries) {
    evaluate("if (!window.tarselHost) return location.href + ' without a bridge';"
             "const s = await window.tarselHost.invoke('miner_stats'); return location.href + ' running=' + s.running;",
             nullptr, [this, away, tries](bool ok, std::string text) {
               const bool back = ok && text.starts_with("tarsel://localhost/index.html");
               if (!back && tries < 20) return later(500, [this, away, tries] { wait_for_return(away, tries + 1); });
               check(back, "the page comes back after its main frame went to " + away, text);
               check(ok && text.ends_with("running=false"), "the engine was stopped when the page went to " + away, text);
               run_next();
             });
  }

  // Six ends of the page's web process within a minute: the window shows the host's notice
  // (in the language of the process's locale, first) and the engine stays stopped.
  void add_reload_bound_checks() {
    steps.emplace_back([this] {
      start_mining([this](bool ok, std::string running) {
        check(ok && running == "true", "the engine runs before the page's process is killed", running);
        kill_page(1);
      });
    });
  }

  void kill_page(int round) {
    const pid_t pid = web_process();
    if (pid <= 0) {
      check(false, "the page's web process found before kill " + std::to_string(round));
      return run_next();
    }
    kill(pid, SIGKILL);
    if (round < 6) return later(500, [this, pid, round] { wait_for_new_process(pid, round, 0); });
    later(3000, [this] { look_at_notice(0); });
  }

  void wait_for_new_process(pid_t old_pid, int round, int tries) {
    const pid_t now = web_process();
    evaluate("return location.href;", nullptr, [this, old_pid, now, round, tries](bool ok, std::string) {
      if ((!ok || now <= 0 || now == old_pid) && tries < 40) {
        return later(250, [this, old_pid, round, tries] { wait_for_new_process(old_pid, round, tries + 1); });
      }
      check(ok && now > 0 && now != old_pid, "a new web process after kill " + std::to_string(round),
            std::to_string(old_pid) + " -> " + std::to_string(now));
      kill_page(round + 1);
    });
  }

  void look_at_notice(int tries) {
    // In a world of the harness's own: the notice allows no script of its page.
    const std::string body = R"js(
      const sections = [...document.querySelectorAll('section')];
      sections.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
      return JSON.stringify({href: location.href, lang: document.documentElement.lang,
        order: sections.map(s => s.lang).join(','), scripts: document.scripts.length,
        first: sections.length ? sections[0].innerText : ''});)js";
    evaluate(body, "tarsel-e2e-look", [this, tries](bool ok, std::string text) {
      const nlohmann::json seen = nlohmann::json::parse(ok ? text : "", nullptr, false);
      const std::string href = seen.is_object() ? seen.value("href", "") : "";
      if (href != "tarsel://localhost/_host/stopped.html" && tries < 20) {
        return later(500, [this, tries] { look_at_notice(tries + 1); });
      }
      check(href == "tarsel://localhost/_host/stopped.html", "after six kills within a minute the window shows the host's notice", text);
      check(seen.is_object() && seen.value("lang", "") == "de" && seen.value("order", "").starts_with("de,") &&
                seen.value("order", "").size() == 11,
            "the notice holds the four languages, the locale's (German) first", text);
      check(seen.is_object() && seen.value("scripts", -1) == 0, "the notice holds no script", text);
      const std::string first = seen.is_object() ? seen.value("first", "") : "";
      check(first.find("zu oft") != std::string::npos && first.find("neu") != std::string::npos,
            "it says that the page stopped too often and to restart the program", first);
      if (!stopped_shot.empty()) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app->main_window()));
        GdkPixbuf* image = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
        check(image != nullptr && gdk_pixbuf_save(image, stopped_shot.c_str(), "png", nullptr, nullptr), "picture of the window saved",
              stopped_shot);
        if (image != nullptr) g_object_unref(image);
      }
      engine_through_relay();
    });
  }

  // The notice has no bridge of its own to use: the engine is asked through the relay's world,
  // with the real key, as the bridge would.
  void engine_through_relay() {
    const std::string body = "const message = JSON.stringify({cmd: 'miner_stats', callback: 'r1', error: 'r2', key: '" + key + "',"
                             " payload: {json: {}}});"
                             "const answer = await window.webkit.messageHandlers.tarselRelay.postMessage(message);"
                             "return typeof answer === 'string' ? answer : JSON.stringify(answer);";
    evaluate(body, "tarsel-relay", [this](bool ok, std::string text) {
      check(ok && text.find("\"running\":false") != std::string::npos, "the engine stays stopped", text);
      // And stays so: nothing on the notice starts it again.
      later(2500, [this] {
        const char* uri = webkit_web_view_get_uri(app->web_view());
        check(uri != nullptr && std::string(uri) == "tarsel://localhost/_host/stopped.html", "the notice stays", uri != nullptr ? uri : "");
        run_next();
      });
    });
  }

  void add_remote_page() {
    // The window refuses to show a remote page at all (the load below is refused), and the
    // scheme rules hold in a view without the window's policy.
    steps.emplace_back([this] {
      // The query ?main sets this request apart from the others under /attack, so the log check
      // below is not misled by a page that another step loads.
      webkit_web_view_load_uri(app->web_view(), (service() + "/attack?main").c_str());
      later(2000, [this] {
        const char* uri = webkit_web_view_get_uri(app->web_view());
        check(uri != nullptr && std::string(uri).starts_with("tarsel://localhost/") && !was_served("/attack?main"),
              "the window does not load a remote page", uri != nullptr ? uri : "");
        run_next();
      });
    });
    if (before.empty()) steps.emplace_back([this] { before = folders(); run_next(); });
    add_stranger_view_checks();
  }
};

// The engine commands as the host boundary sees them: arguments and answers, untouched.
struct EngineRecord {
  // Taken by note and by summary, so a summary asked for while an answer is being recorded sees it
  // completely or not at all.
  std::mutex mutex;
  std::FILE* file = nullptr;
  Clock::time_point started = Clock::now();
  nlohmann::json found = nlohmann::json::array();  // each solution miner_stats handed out: {job, nonce, ms}
  nlohmann::json jobs = nlohmann::json::object();  // job id -> challenge, from miner_set_job
  nlohmann::json last_stats;                        // the latest miner_stats answer without its solutions
  nlohmann::json starts = nlohmann::json::array();  // miner_start arguments and outcome
  int stats_calls = 0;
  int stops = 0;

  void note(const std::string& command, const nlohmann::json& args, const tarsel::host::CommandReply& reply) {
    const std::lock_guard lock(mutex);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    nlohmann::json answer = nlohmann::json::parse(reply.json, nullptr, false);
    // The id comes from the answer and the challenge from the arguments, so both are needed to
    // link them. An answer of 7 to the challenge 0x01 is stored as "7": "0x01", because JSON
    // object keys are strings.
    if (command == "miner_set_job" && reply.success && answer.is_number_integer() && args.is_object()) {
      jobs[std::to_string(answer.get<long long>())] = args.value("challenge", "");
    } else if (command == "miner_stats" && reply.success && answer.is_object()) {
      ++stats_calls;
      const nlohmann::json list = answer.value("found", nlohmann::json::array());
      for (const auto& entry : list) {
        // Solutions add up over successive miner_stats calls, so the record still has those that
        // an earlier answer delivered to the page. A missing job or nonce is kept as null.
        found.push_back({{"job", entry.value("job", nlohmann::json())}, {"nonce", entry.value("nonce", nlohmann::json())}, {"ms", ms}});
      }
      last_stats = answer;
      last_stats.erase("found");
      // Counts the solutions of this one answer, in contrast to the found array, which covers the
      // whole run.
      last_stats["found_count"] = list.size();
      last_stats["ms"] = ms;
    } else if (command == "miner_start") {
      // Refused starts are recorded too, with ok set to false, so a scenario can tell a rejected
      // start from one that was not attempted.
      starts.push_back({{"args", args}, {"ok", reply.success}, {"ms", ms}});
    } else if (command == "miner_stop") {
      ++stops;
    }
    if (file != nullptr) {
      const nlohmann::json line = {{"ms", ms}, {"cmd", command}, {"args", args}, {"ok", reply.success},
                                   {"reply", answer.is_discarded() ? nlohmann::json(reply.json) : answer}};
      // The replace handler turns invalid UTF-8 into replacement characters; the default handler
      // would throw and the line would be lost.
      std::fprintf(file, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      // The file is not closed before the process leaves through std::_Exit, so each line has to
      // be flushed as it is written.
      std::fflush(file);
    }
  }

  nlohmann::json summary() {
    const std::lock_guard lock(mutex);
    return {{"found", found}, {"jobs", jobs}, {"last_stats", last_stats}, {"starts", starts},
            {"stops", stops}, {"stats_calls", stats_calls}};
  }
};

EngineRecord engine_record;

bool recording_dispatch(tarsel::host::CommandRequest request) {
  if (request.command.starts_with("miner_")) {
    nlohmann::json args;
    // Arguments that are not JSON leave args null; the command itself is passed on unchanged
    // either way.
    if (const auto* json = std::get_if<nlohmann::json>(&request.arguments)) args = *json;
    auto original = request.responder;
    // The new responder stands between the command and the page: it notes the reply, then hands
    // the same reply, name and callback ids to the original. Capturing the original by shared
    // pointer keeps it alive until a command that answers late has done so.
    request.responder = std::make_shared<tarsel::host::Responder>(
        [original, command = request.command, args](std::string_view name, tarsel::host::CommandReply reply,
                                                    const tarsel::host::CallbackIds& ids) {
          // A failure to record must not cost the page its answer, so an exception ends here and
          // the forwarding below still runs.
          try {
            engine_record.note(command, args, reply);
          } catch (...) {
            std::fprintf(stderr, "engine record: a %s answer could not be recorded\n", command.c_str());
          }
          if (original) (void)original->respond(name, std::move(reply), ids);
        });
  }
  return tarsel::app::dispatch_command(std::move(request));
}

// One message of the scenario's driver channel, answered exactly once.
struct DriverCall {
  // The struct holds its own references to the reply and the script context, because several
  // operations answer after the message handler has returned. It must be created with new and
  // finished by exactly one call of answer or fail.
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  void answer(const std::string& text) {
    // The context is kept for this line: a script value can be created only inside a context.
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    release();
  }
  void fail(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    release();
  }
  void release() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    // The object destroys itself, so a pointer to the call is dead once answer or fail returns.
    delete this;
  }
};

Harness harness;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Earlier load events such as started or committed are ignored, since the scripts need a
  // complete page.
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
                     // This call sets the step queue going. It does so even when the paint script
                     // failed, so the checks still run and report.
                     harness.run_next();
                   });
}

const SecretSchema& token_schema() {
  // The schema keeps a bare pointer into this string, so the string has to be static as well and
  // be initialised first. It reads the application's identifier, hence the first call must come
  // after start-up.
  static const std::string name = harness.app->context().config.identity.identifier + ".SignInToken";
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    // The attribute name has to agree with the one passed in the lookup. The entries after it stay
    // zero from the initialiser, which ends the list.
    s.attributes[0].name = "account";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return schema;
}

void run_xdotool(const nlohmann::json& args, DriverCall* call) {
  std::vector<std::string> words{"xdotool"};
  // Numbers may be given as numbers: ["mousemove", 10, 20] becomes the words mousemove, 10 and 20.
  // No shell is involved, so spaces and quotes in an argument reach xdotool unchanged.
  for (const auto& arg : args) words.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
  std::vector<const char*> argv;
  // These pointers borrow from words, so that vector must be complete by now and stay unchanged
  // until the process has been started.
  for (const auto& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (process == nullptr) {
    call->fail(std::string("xdotool: ") + error->message);
    g_clear_error(&error);
    return;
  }
  // Waiting asynchronously keeps the main loop turning, so the window can handle the events
  // xdotool sends while it is still running. An exit status other than zero arrives as an error.
  g_subprocess_wait_check_async(process, nullptr, [](GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<DriverCall*>(data);
    GError* failure = nullptr;
    if (g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &failure)) {
      pending->answer("ok");
    } else {
      pending->fail(std::string("xdotool: ") + failure->message);
      g_clear_error(&failure);
    }
    g_object_unref(source);
  }, call);
}

void wait_for_size(int width, int height, int tries, DriverCall* call) {
  int w = 0, h = 0;
  gtk_window_get_size(harness.app->main_window(), &w, &h);
  // Giving up is not reported as an error: after 100 tries 50 ms apart, about five seconds, the
  // answer holds the size the window really has, and the scenario has to compare it with what it
  // asked for.
  if ((w == width && h == height) || tries <= 0) {
    call->answer(nlohmann::json{{"width", w}, {"height", h}}.dump());
    return;
  }
  harness.later(50, [=] { wait_for_size(width, height, tries - 1, call); });
}

gboolean on_driver_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The extra references keep the reply and the context valid beyond this handler, which returns
  // before the xdotool, resize and keyring operations are finished.
  auto* call = new DriverCall{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  gchar* text = jsc_value_to_string(value);
  // Text that is not JSON gives a discarded value and thus an empty op, which ends in the error
  // branch at the bottom.
  const nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  const std::string op = message.is_object() ? message.value("op", "") : "";
  GtkWidget* top = GTK_WIDGET(harness.app->main_window());
  if (op == "log") {
    std::printf("INFO %s\n", message.value("text", "").c_str());
    std::fflush(stdout);
    call->answer("ok");
  } else if (op == "origin") {
    // Adds the view's offset inside the window to the window's position on the screen: a window at
    // 340,130 with the view 40 pixels down gives x 340 and y 170.
    int wx = 0, wy = 0, ox = 0, oy = 0;
    (void)gtk_widget_translate_coordinates(GTK_WIDGET(harness.app->web_view()), top, 0, 0, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    call->answer(nlohmann::json{{"x", ox + wx}, {"y", oy + wy}, {"scale", gtk_widget_get_scale_factor(top)}}.dump());
  } else if (op == "xdo" && message.contains("args") && message["args"].is_array()) {
    run_xdotool(message["args"], call);
  } else if (op == "shot" && message.contains("path") && message["path"].is_string()) {
    GdkWindow* window = gtk_widget_get_window(top);
    const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    GError* error = nullptr;
    if (image == nullptr) {
      call->fail("no image of the window");
    } else if (!gdk_pixbuf_save(image, message["path"].get<std::string>().c_str(), "png", &error, nullptr)) {
      call->fail(error->message);
      g_clear_error(&error);
    } else {
      call->answer(nlohmann::json{{"width", width}, {"height", height}}.dump());
    }
    if (image != nullptr) g_object_unref(image);
  } else if (op == "resize") {
    const int width = message.value("width", 1240), height = message.value("height", 820);
    gtk_window_resize(GTK_WINDOW(top), width, height);
    // The resize is only a request to the window manager, so the answer is held back until the new
    // size shows or the tries run out.
    wait_for_size(width, height, 100, call);
  } else if (op == "keyring") {
    secret_password_lookup(&token_schema(), nullptr, [](GObject*, GAsyncResult* result, gpointer data) {
      auto* pending = static_cast<DriverCall*>(data);
      GError* error = nullptr;
      gchar* token = secret_password_lookup_finish(result, &error);
      if (error != nullptr) {
        pending->fail(error->message);
        g_clear_error(&error);
        return;
      }
      // No stored token is a normal result and gives null, which a scenario can tell from a failed
      // lookup, since that rejects the promise.
      pending->answer(nlohmann::json{{"token", token != nullptr ? nlohmann::json(token) : nlohmann::json()}}.dump());
      // Frees the token with libsecret's own function, which clears the memory first; g_free would
      // leave the text behind.
      secret_password_free(token);
    }, call, "account", "sign-in", nullptr);
  } else if (op == "engine") {
    call->answer(engine_record.summary().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    call->fail("unknown driver message: " + (message.is_discarded() ? std::string("not JSON") : message.dump()));
  }
  // Tells WebKit that the message is handled, including the cases in which the reply follows
  // later.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scenario.js> [--window-checks] [--remote-page] [--relay-checks] [--close-at-end] [--attack-checks] [--crash-checks]"
                 " [--navigation-checks] [--page-left-checks] [--reload-bound-checks] [--stopped-shot FILE]"
                 " [--timeout-seconds N] [--language TAGS] [--console] [--driver] [--record-engine FILE]\n", argv[0]);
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
    if (option == "--attack-checks") harness.attack_checks = true;
    if (option == "--crash-checks") harness.crash_checks = true;
    if (option == "--navigation-checks") harness.navigation_checks = true;
    if (option == "--page-left-checks") harness.page_left_checks = true;
    if (option == "--reload-bound-checks") harness.reload_bound_checks = true;
    if (option == "--stopped-shot" && i + 1 < argc) harness.stopped_shot = argv[++i];
    if (option == "--driver") harness.driver = true;
    if (option == "--console") harness.console = true;
    if (option == "--timeout-seconds" && i + 1 < argc) harness.timeout_seconds = std::atoi(argv[++i]);
    if (option == "--record-engine" && i + 1 < argc) harness.engine_file = argv[++i];
    if (option == "--language" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string tag; std::getline(list, tag, ',');) {
        if (!tag.empty()) harness.languages.push_back(tag);
      }
    }
  }
  if (harness.window_checks) harness.add_window_checks();
  if (!harness.scenario.empty()) harness.add_scenario();
  if (harness.relay_checks) harness.add_relay_checks();
  harness.start_server();
  harness.write_probe_files();
  if (harness.attack_checks) harness.add_attack_checks();
  if (harness.remote_page) harness.add_remote_page();
  if (harness.crash_checks) harness.add_crash_checks();
  if (harness.navigation_checks) harness.add_navigation_checks();
  if (harness.page_left_checks) harness.add_page_left_checks();
  if (harness.reload_bound_checks) harness.add_reload_bound_checks();

  tarsel::app::StartupSteps startup;
  if (!harness.engine_file.empty()) {
    engine_record.file = std::fopen(harness.engine_file.c_str(), "w");
    if (engine_record.file == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", harness.engine_file.c_str());
      return 2;
    }
    startup.build_application = [](tarsel::host::gtk::ApplicationBuilder builder, tarsel::manifest::ApplicationContext context) {
      builder.set_command_handler(recording_dispatch);
      return tarsel::host::gtk::build_application(std::move(builder), std::move(context));
    };
  }
  harness.app = tarsel::app::start_application(startup);
  harness.key = harness.app->invoke_key();
  g_signal_connect(harness.app->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  WebKitWebView* view = harness.app->web_view();
  if (!harness.languages.empty()) {
    std::vector<const char*> tags;
    for (const auto& tag : harness.languages) tags.push_back(tag.c_str());
    tags.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(view), tags.data());
  }
  if (harness.console) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  if (harness.driver) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::tarselE2e", G_CALLBACK(on_driver_message), nullptr);
    (void)webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarselE2e", nullptr);
  }
  // A hung page must not hang the test run.
  harness.later(static_cast<guint>(harness.timeout_seconds) * 1000u, [] {
    harness.check(false, harness.timeout_seconds == 120 ? std::string("finished within two minutes")
                                                        : "finished within " + std::to_string(harness.timeout_seconds) + " s");
    std::_Exit(1);
  });
  const int status = harness.app->run_event_loop();
  std::printf("event loop ended\n");
  std::fflush(stdout);
  std::_Exit(harness.failures == 0 ? status : 1);
}
