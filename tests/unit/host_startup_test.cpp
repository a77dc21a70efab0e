// Every start-up failure ends the process with status 101 and its report on standard error,
// before any window exists. The program is run as a child with one step made to fail; the
// display failure is the real program's own, with no display to open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string stderr_text;
};

Outcome run(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.stderr_text += buffer;
  const int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

struct FailureCase {
  const char* mode;
  const char* expected;
  const char* why;
};

TEST(StartupFailure, EachFailingStepExits101WithItsReport) {
  const FailureCase cases[] = {
      {"random", "getrandom: Function not implemented", "the random source for the invoke key fails"},
      {"thread", "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)",
       "the start-up thread cannot be created"},
      {"context", "thread 'app-context' failed: version text does not parse\n"
                  "tarsel-miner: creating the application context failed",
       "the context cannot be built"},
      {"context-throws", "thread 'app-context' failed: capacity overflow", "a fault while building the context"},
      {"build", "errore all'avvio di Tarsel Miner: the window cannot be created", "the application cannot be built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome outcome = run(std::string(TARSEL_STARTUP_FAILURE_BIN) + " " + c.mode);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_NE(outcome.stderr_text.find(c.expected), std::string::npos) << outcome.stderr_text;
  }
}

TEST(StartupFailure, AFaultNothingCanCatchEndsTheProcessWithOneLineNamingIt) {
  // exec: the shell adds no "Aborted" line of its own.
  const Outcome outcome = run(std::string("exec ") + TARSEL_STARTUP_FAILURE_BIN + " fault");
  EXPECT_EQ(outcome.status, -1) << "ended by abort, not by an exit status";
  EXPECT_EQ(outcome.stderr_text, "tarsel-miner: internal fault, ending the process: std::bad_alloc\n");
}

TEST(StartupFailure, TheProgramWithoutADisplayExits101) {
  const Outcome outcome = run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TARSEL_PROGRAM_BIN);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.stderr_text.find("errore all'avvio di Tarsel Miner: "), std::string::npos) << outcome.stderr_text;
}

}  // namespace
