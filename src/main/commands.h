// The nine commands of the page. The seven synchronous ones run to completion on the host's
// main thread and answer before they return; the two asynchronous ones move the request into a
// task on the host's runtime, which answers after its blocking work has ended.
//
// Threading: the run_* functions are called by the dispatcher on the main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/request.h"
#include "main/app_state.h"
#include "pow/result.h"

namespace tarsel::app {

// The registered AppState of the request's host, or the host's text for a missing one.
[[nodiscard]] Result<std::shared_ptr<AppState>> lookup_app_state(const host::CommandRequest& request,
                                                                 std::string_view command);

void run_keccak(host::CommandRequest request);
void run_cpu_info(host::CommandRequest request);
void run_pow_hash(host::CommandRequest request);
void run_miner_tune(host::CommandRequest request);
void run_miner_start(host::CommandRequest request);
void run_miner_stats(host::CommandRequest request);
void run_miner_set_job(host::CommandRequest request);

// Hand the request over to a task on the runtime and return at once.
void run_miner_stop(host::CommandRequest request);
void run_miner_benchmark(host::CommandRequest request);

}  // namespace tarsel::app
