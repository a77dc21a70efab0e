// Runs the program's own start-up with one step made to fail, so a test can see that step's
// exit status and report. Usage: tarsel-startup-failure random|thread|context|context-throws|build|fault
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "main/startup.h"

namespace {
void fail_allocation() { throw std::bad_alloc(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  tarsel::app::StartupSteps steps;
  if (mode == "random") {
    steps.random = [](std::span<std::uint8_t>) -> tarsel::Status {
      return tarsel::error_text("getrandom: Function not implemented");
    };
  } else if (mode == "thread") {
    steps.spawn_thread = [](std::size_t, std::string_view, std::function<void()>) -> tarsel::Result<tarsel::host::gtk::OsThread> {
      return tarsel::error_text("Resource temporarily unavailable (os error 11)");
    };
  } else if (mode == "context") {
    steps.build_context = [](tarsel::manifest::AssetProvider, tarsel::manifest::PageScripts)
        -> tarsel::Result<tarsel::manifest::ApplicationContext> { return tarsel::error_text("version text does not parse"); };
  } else if (mode == "context-throws") {
    steps.build_context = [](tarsel::manifest::AssetProvider, tarsel::manifest::PageScripts)
        -> tarsel::Result<tarsel::manifest::ApplicationContext> { throw std::runtime_error("capacity overflow"); };
  } else if (mode == "build") {
    steps.build_application = [](tarsel::host::gtk::ApplicationBuilder, tarsel::manifest::ApplicationContext)
        -> tarsel::Result<std::unique_ptr<tarsel::host::gtk::Application>> {
      return tarsel::error_text("the window cannot be created");
    };
  } else if (mode == "fault") {
    // Memory runs out where no handler can take it: inside a function that may not throw.
    steps.random = [](std::span<std::uint8_t>) -> tarsel::Status {
      const std::function<void()> allocate = fail_allocation;
      [&allocate]() noexcept { allocate(); }();
      return tarsel::error_text("not reached");
    };
  } else {
    return 2;
  }
  return tarsel::app::run_program(steps);
}
