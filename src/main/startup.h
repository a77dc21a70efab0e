// Start-up: the eight steps that build the application and hand the main thread to the event
// loop. The steps that can fail are replaceable so that a test program can make each fail and
// see its report; the shipped program always uses the defaults.
//
// Threading: runs on the process's main thread; only the application context is built on a
// thread of its own (8 MiB stack), which is joined before the application is built.
#pragma once

#include <functional>
#include <memory>

#include "host/gtk/application.h"
#include "host/gtk/invoke_key.h"
#include "host/gtk/os_thread.h"
#include "manifest/application_context.h"
#include "pow/result.h"

namespace tarsel::app {

inline constexpr int kStartupFailureStatus = 101;

using ContextBuilder = std::function<Result<manifest::ApplicationContext>(manifest::AssetProvider,
                                                                          manifest::PageScripts)>;
using ApplicationFactory = std::function<Result<std::unique_ptr<host::gtk::Application>>(
    host::gtk::ApplicationBuilder, manifest::ApplicationContext)>;

struct StartupSteps {
  host::gtk::RandomSource random = host::gtk::system_random;
  host::gtk::ThreadSpawner spawn_thread = host::gtk::spawn_os_thread;
  ContextBuilder build_context = manifest::build_application_context;
  ApplicationFactory build_application = host::gtk::build_application;
};

// Steps 1 to 7. On a failure it writes the report to standard error and ends the process with
// status 101; it returns only with a built application.
[[nodiscard]] std::unique_ptr<host::gtk::Application> start_application(const StartupSteps& steps);

// From here on a fault that nothing can catch (std::terminate) ends the process with one line on
// standard error naming it, never silently. run_program installs it first.
void install_fatal_fault_report() noexcept;

// All eight steps; returns the event loop's exit status.
int run_program(const StartupSteps& steps);

}  // namespace tarsel::app
