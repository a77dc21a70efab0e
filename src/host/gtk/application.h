// The window host over GTK 3 and WebKitGTK: the application builder (invoke key, host
// components, managed state, command callback), the build step that takes the application
// context over and prepares the window and its web view, and the main-thread event loop.
//
// Threading: everything here runs on the main thread, except that the build of the application
// context happens on the start-up thread before `build_application` is called.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/gtk/invoke_key.h"
#include "host/gtk/request_gate.h"
#include "host/managed_state.h"
#include "host/request.h"
#include "manifest/application_context.h"
#include "pow/result.h"

struct _GtkWindow;
struct _WebKitWebView;

namespace tarsel::host::gtk {

// A host component that start-up registers: its page script and the handler, which is made once
// the application context (and so the permission table) exists.
struct Plugin {
  std::string name;
  std::string_view page_script;
  std::function<ComponentHandler(const manifest::ApplicationContext&)> make_handler;
};

// The URL-opener component, name "opener".
[[nodiscard]] Plugin opener_plugin();

class Application;

class ApplicationBuilder {
 public:
  // Draws the invoke key and prepares the page bridge script that carries it.
  [[nodiscard]] static Result<ApplicationBuilder> create(const RandomSource& random = system_random);

  ApplicationBuilder(ApplicationBuilder&&) noexcept = default;
  ApplicationBuilder& operator=(ApplicationBuilder&&) noexcept = default;

  void register_plugin(Plugin plugin);

  // Returns false (and keeps the first value) when a value of this type is already registered.
  template <typename T>
  bool insert_state(std::shared_ptr<T> value) {
    return state_->insert_state(std::move(value));
  }

  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }

  // Called on the main thread when the page is lost: its web process ended (crashed, killed, out
  // of memory) or its main frame came to hold a document that is not one of the app's pages;
  // with the reason in words, before the host reloads the page (or, past its reload bound, shows
  // a notice instead): whatever the page was driving should stop, since the page that drove it
  // is gone.
  using PageLostHandler = std::function<void(std::string_view reason)>;
  void set_page_lost_handler(PageLostHandler handler) { page_lost_ = std::move(handler); }

  // The two page scripts for the application context: the bridge, then the opener's. The texts
  // live as long as the builder and the application built from it.
  [[nodiscard]] manifest::PageScripts page_scripts() const;

  [[nodiscard]] const std::string& invoke_key() const noexcept { return *invoke_key_; }

 private:
  ApplicationBuilder() = default;
  friend Result<std::unique_ptr<Application>> build_application(ApplicationBuilder builder,
                                                                 manifest::ApplicationContext context);

  std::unique_ptr<const std::string> invoke_key_;
  std::unique_ptr<const std::string> bridge_script_;
  std::unique_ptr<const std::string> relay_script_;
  std::vector<Plugin> plugins_;
  std::unique_ptr<ManagedState> state_ = std::make_unique<ManagedState>();
  PageLostHandler page_lost_;
  // The builder's default handles no command at all.
  CommandHandler commands_ = [](CommandRequest) { return false; };
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Shows the main window and loads its start page; then runs the GTK main loop until it ends
  // (the window was closed). Returns the exit status.
  int run_event_loop();

  // For test harnesses that drive the page; the program itself needs neither.
  [[nodiscard]] _GtkWindow* main_window() const noexcept;
  [[nodiscard]] _WebKitWebView* web_view() const noexcept;
  [[nodiscard]] const manifest::ApplicationContext& context() const noexcept;
  [[nodiscard]] const std::string& invoke_key() const noexcept;

 private:
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Application>> build_application(ApplicationBuilder builder,
                                                                 manifest::ApplicationContext context);
  std::unique_ptr<Impl> impl_;
};

// Takes the context over and prepares the window, the web view, the schemes and the scripts.
// The view shows only the app's own pages: other addresses are refused (a person's links to
// http, https, mailto and tel in the main frame go to the system's default handler), no second
// window and no download is ever made, and a lost page is reloaded, at most five times a minute;
// then the window shows the host's notice that the page stopped too often.
// Fails, with the host's description, when GTK cannot start (no display) or the window cannot
// be made; nothing is shown before `run_event_loop`.
[[nodiscard]] Result<std::unique_ptr<Application>> build_application(ApplicationBuilder builder,
                                                                      manifest::ApplicationContext context);

}  // namespace tarsel::host::gtk
