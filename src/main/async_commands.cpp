// The two commands that wait for threads: `miner_stop` joins the miner's workers and
// `miner_benchmark` keeps its threads busy for seconds. The dispatcher moves the request into a
// task on the host's runtime; the task takes its own arguments, hands the blocking work to the
// runtime's blocking pool and answers from the continuation, exactly once, after the work.
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "host/runtime.h"
#include "main/arguments.h"
#include "main/commands.h"
#include "main/reply.h"
#include "pow/miner.h"
#include "pow/os_thread.h"

namespace tarsel::app {

namespace {

// A benchmark that could not start its threads is a fault of the work, reported by the runtime
// as a panic of the blocking task.
class WorkFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SharedRequest = std::shared_ptr<host::CommandRequest>;

// Moves the request into a detached task; when the runtime cannot be had, the command answers
// with its failure at once.
template <typename Body>
void hand_over(host::CommandRequest request, Body body) {
  auto runtime = host::Runtime::global();
  if (!runtime) return reply_failure(request, runtime.error());
  auto shared = std::make_shared<host::CommandRequest>(std::move(request));
  host::Runtime* rt = runtime.value();
  rt->spawn_with_number([rt, shared, body = std::move(body)](host::TaskId self) {
    // Whatever escapes the body still ends in the one answer.
    try {
      body(*rt, shared);
    } catch (const std::exception& fault) {
      reply_failure(*shared, host::panicked_text(self, std::string_view(fault.what())));
    } catch (...) {
      reply_failure(*shared, host::panicked_text(self, std::nullopt));
    }
  });
}

void miner_stop_task(host::Runtime& runtime, SharedRequest request) {
  auto state = lookup_app_state(*request, "miner_stop");
  if (!state) return reply_failure(*request, state.error());
  std::shared_ptr<pow::Miner> miner = state.value()->miner;
  state.value().reset();
  request->arguments = nlohmann::json();  // the page's argument data is not needed any more
  runtime.spawn_blocking<Status>(
      // The handle is released as soon as the stop returns, before the answer is sent.
      [miner = std::move(miner)]() mutable {
        const std::shared_ptr<pow::Miner> handle = std::move(miner);
        return pow::Miner::stop(handle);
      },
      // Either the runtime's failure text or the stop's own result.
      [request](Result<Status> outcome) {
        if (!outcome) return reply_failure(*request, outcome.error());
        reply_result(*request, outcome.value());
      });
}

void miner_benchmark_task(host::Runtime& runtime, SharedRequest request) {
  constexpr std::string_view command = "miner_benchmark";
  auto threads = take_argument<arg::Usize>(*request, command, "threads");
  if (!threads) return reply_failure(*request, threads.error());
  auto seconds = take_argument<arg::F64>(*request, command, "seconds");
  if (!seconds) return reply_failure(*request, seconds.error());
  request->arguments = nlohmann::json();

  // The benchmark takes no part of the engine record; only the way threads are started is
  // shared with it, so that a refusing system looks the same to both.
  std::shared_ptr<const pow::ThreadSpawner> spawner;
  if (auto state = lookup_app_state(*request, command)) spawner = state.value()->miner->thread_spawner();
  if (!spawner) spawner = pow::system_thread_spawner();

  runtime.spawn_blocking<double>(
      [threads = threads.value(), seconds = seconds.value(), spawner = std::move(spawner)] {
        auto rate = pow::run_benchmark(threads, seconds, *spawner);
        if (!rate) throw WorkFault(rate.error());
        return rate.value();
      },
      [request](Result<double> outcome) { reply_result(*request, outcome); });
}

}  // namespace

void run_miner_stop(host::CommandRequest request) { hand_over(std::move(request), miner_stop_task); }

void run_miner_benchmark(host::CommandRequest request) {
  hand_over(std::move(request), miner_benchmark_task);
}

}  // namespace tarsel::app
