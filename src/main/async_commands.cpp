// The two commands that wait for threads: `miner_stop` joins the miner's workers and
// `miner_benchmark` keeps its threads busy for seconds. The dispatcher moves the request into a
// task on the host's runtime; the task takes its own arguments, hands the blocking work to the
// runtime's blocking pool and answers from the continuation, exactly once, after the work —
// also when memory runs out on the way: a failed answer is built and given again (the host's
// retry_until_done), and the request's argument data is freed without allocating.
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// Answers `request` with the failure text that `make_text` builds, even when building the text
// or the reply fails for want of memory: both are simply done again (nothing has been sent until
// the responder has the reply, and it then delivers it itself); when memory stays gone the
// process ends with one line rather than leave the page waiting.
template <typename MakeText>
void answer_failure(const host::CommandRequest& request, MakeText make_text) noexcept {
  host::retry_until_done("a command could not answer its failure",
                         [&] { reply_failure(request, make_text()); });
}

// Empties the parsed arguments without allocating. The JSON library's destructor first moves
// nested values into a stack on the heap; under memory exhaustion that allocation fails inside
// a destructor and ends the process. Removing the innermost last member until nothing is left
// only frees memory (arguments nest no deeper than the host's fixed bound).
void release_arguments(host::CommandRequest& request) noexcept {
  using nlohmann::json;
  auto* value = std::get_if<json>(&request.arguments);
  if (value == nullptr) return;
  while (value->is_structured() && !value->empty()) {
    json* node = value;
    while (true) {
      json& last = node->is_array() ? node->get_ref<json::array_t&>().back()
                                    : std::prev(node->get_ref<json::object_t&>().end())->second;
      if (!last.is_structured() || last.empty()) break;
      node = &last;
    }
    if (node->is_array()) {
      node->get_ref<json::array_t&>().pop_back();
    } else {
      auto& members = node->get_ref<json::object_t&>();
      members.erase(std::prev(members.end()));
    }
  }
  *value = json();  // what is left is a scalar or an empty structure: nothing to allocate
}

std::string internal_error_text(std::string_view what) { return "internal error: " + std::string(what); }

// Moves the request into a detached task; when the runtime cannot be had, the command answers
// with its failure at once. Every way out answers exactly once, memory exhaustion included.
template <typename Body>
void hand_over(host::CommandRequest request, Body body) {
  host::Runtime* rt = nullptr;
  std::shared_ptr<host::CommandRequest> shared;
  try {
    auto runtime = host::Runtime::global();
    if (!runtime) {
      answer_failure(request, [&] { return std::string_view(runtime.error()); });
      return release_arguments(request);
    }
    rt = runtime.value();
    // When the allocation fails nothing has been moved: the request is constructed in it.
    shared = std::make_shared<host::CommandRequest>(std::move(request));
  } catch (const std::exception& fault) {
    answer_failure(request, [&] { return internal_error_text(fault.what()); });
    return release_arguments(request);
  }
  try {
    rt->spawn_with_number([rt, shared, body](host::TaskId self) noexcept {
      // Whatever escapes the body still ends in the one answer.
      try {
        body(*rt, shared);
      } catch (const std::exception& fault) {
        answer_failure(*shared, [&] { return host::panicked_text(self, std::string_view(fault.what())); });
      } catch (...) {
        answer_failure(*shared, [&] { return host::panicked_text(self, std::nullopt); });
      }
      release_arguments(*shared);  // the body is done with them, whichever way it ended
    });
  } catch (const std::exception& fault) {
    // The task was never queued (its function wrappers or the queue's node could not be had).
    answer_failure(*shared, [&] { return internal_error_text(fault.what()); });
    release_arguments(*shared);
  } catch (...) {
    answer_failure(*shared, [] { return std::string_view("internal error: unknown fault"); });
    release_arguments(*shared);
  }
}

void miner_stop_task(host::Runtime& runtime, SharedRequest request) {
  auto state = lookup_app_state(*request, "miner_stop");
  if (!state) return answer_failure(*request, [&] { return std::string_view(state.error()); });
  std::shared_ptr<pow::Miner> miner = state.value()->miner;
  state.value().reset();
  release_arguments(*request);  // the page's argument data is not needed any more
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
  if (!threads) return answer_failure(*request, [&] { return std::string_view(threads.error()); });
  auto seconds = take_argument<arg::F64>(*request, command, "seconds");
  if (!seconds) return answer_failure(*request, [&] { return std::string_view(seconds.error()); });
  release_arguments(*request);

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
