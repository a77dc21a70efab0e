#include "main/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "host/runtime.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "pow/miner.h"

namespace tarsel::app {

namespace {

constexpr const char* kContextThreadName = "app-context";

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::exit(kStartupFailureStatus);
}

// The start-up thread's body: builds the context from the moved-in provider and leaves it (or
// the fact that it failed, already reported) in `result`.
void context_thread_main(const ContextBuilder& build, manifest::AssetProvider assets,
                         manifest::PageScripts scripts,
                         std::optional<manifest::ApplicationContext>& result) {
  try {
    Result<manifest::ApplicationContext> context = build(std::move(assets), scripts);
    if (context) {
      result.emplace(std::move(context).value());
      return;
    }
    std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, context.error().c_str());
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, fault.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' failed with an unknown fault\n", kContextThreadName);
  }
}

// Joining the workers blocks: the stop runs on the runtime's blocking pool, not on the main loop.
void stop_engine_in_background(const std::shared_ptr<pow::Miner>& miner) {
  Result<host::Runtime*> runtime = host::Runtime::global();
  if (runtime) {
    try {
      (void)runtime.value()->spawn_blocking<Status>([miner] { return pow::Miner::stop(miner); }, [](Result<Status>) {});
      return;
    } catch (...) {
      // No memory for the task: stop here.
    }
  }
  (void)pow::Miner::stop(miner);
}

}  // namespace

std::unique_ptr<host::gtk::Application> start_application(const StartupSteps& steps) {
  // 1. The builder, with a fresh invoke key.
  Result<host::gtk::ApplicationBuilder> created = host::gtk::ApplicationBuilder::create(steps.random);
  if (!created) fail_startup("tarsel-miner: start-up fault: " + created.error());
  host::gtk::ApplicationBuilder builder = std::move(created).value();

  // 2. The URL opener.
  builder.register_plugin(host::gtk::opener_plugin());

  // 3 and 4. The engine record behind the one managed state.
  std::shared_ptr<pow::Miner> miner = pow::Miner::create();
  (void)builder.insert_state(std::make_shared<AppState>(AppState{miner}));
  // The page drives the engine; when the page's web process is gone, nothing would stop it.
  builder.set_page_lost_handler([miner](std::string_view) { stop_engine_in_background(miner); });

  // 5. The command callback.
  builder.set_command_handler(dispatch_command);

  // 6. The application context, on a thread with an 8 MiB stack.
  std::optional<manifest::ApplicationContext> context;
  {
    const manifest::PageScripts scripts = builder.page_scripts();
    auto assets = std::make_shared<manifest::AssetProvider>(manifest::embedded_assets());
    Result<host::gtk::OsThread> thread = steps.spawn_thread(
        host::gtk::kStartupStackBytes, kContextThreadName,
        [&steps, assets, scripts, &context]() { context_thread_main(steps.build_context, std::move(*assets), scripts, context); });
    if (!thread) fail_startup("unable to create thread with 8MiB stack: " + thread.error());
    thread.value().join();
  }
  if (!context) fail_startup("tarsel-miner: creating the application context failed");

  // 7. The application.
  Result<std::unique_ptr<host::gtk::Application>> application =
      steps.build_application(std::move(builder), std::move(*context));
  if (!application) fail_startup("errore all'avvio di Tarsel Miner: " + application.error());
  return std::move(application).value();
}

namespace {

// Last resort for a fault nothing could catch (memory exhausted inside a destructor, say): one
// clear line on standard error instead of a silent end. Writes without allocating.
[[noreturn]] void report_fatal_fault() noexcept {
  const char* what = "unknown fault";
  if (const std::exception_ptr fault = std::current_exception()) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  std::fputs("tarsel-miner: internal fault, ending the process: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void install_fatal_fault_report() noexcept { std::set_terminate(report_fatal_fault); }

int run_program(const StartupSteps& steps) {
  install_fatal_fault_report();
  std::unique_ptr<host::gtk::Application> application = start_application(steps);
  // 8. The event loop; the process ends with it.
  const int status = application->run_event_loop();
  std::fflush(nullptr);
  // Running mining workers are neither stopped nor joined: end the process without running
  // destructors under their feet.
  std::_Exit(status);
}

}  // namespace tarsel::app
