/*
 * Runs the page's synchronous commands, each as one straight sequence from request to answer. A
 * command that works on the miner first looks up the shared AppState, then takes its arguments one
 * by one, then calls into pow and passes the outcome to reply_result. The first step that fails
 * sends its text through reply_failure and returns, so a request gets one answer and the engine is
 * not called with arguments that were only partly converted.
 */
#include "main/commands.h"

#include <cstdint>
#include <utility>

#include "host/managed_state.h"
#include "main/arguments.h"
#include "main/records.h"
#include "main/reply.h"
#include "pow/codecs.h"
#include "pow/miner.h"

namespace tarsel::app {

Result<std::shared_ptr<AppState>> lookup_app_state(const host::CommandRequest& request,
                                                   std::string_view command) {
  std::shared_ptr<AppState> state;
  if (request.state != nullptr) state = request.state->lookup_state<AppState>();
  // An AppState without a miner counts as missing, as does a request with no state container.
  // Callers rely on this: after a successful lookup they dereference state.value()->miner without
  // a check of their own.
  if (!state || !state->miner) {
    return error_text("state not managed for field `state` on command `" + std::string(command) +
                      "`: the application registers no AppState");
  }
  // The caller shares ownership, so the AppState stays alive for as long as the returned result is
  // held.
  return state;
}

void run_keccak(host::CommandRequest request) {
  auto text = take_argument<arg::Text>(request, "keccak", "text");
  if (!text) return reply_failure(request, text.error());
  // Wrapping the text as Result<std::string> selects the reply_result overload that quotes and
  // escapes it; JsonText would put it into the answer raw.
  reply_result(request, Result<std::string>(pow::keccak_text(text.value())));
}

void run_cpu_info(host::CommandRequest request) {
  // The record is already JSON, so it travels as JsonText. As a plain string it would reach the
  // page quoted and escaped a second time.
  reply_result(request, Result<JsonText>(JsonText{cpu_info_json(cpu_info_now())}));
}

void run_pow_hash(host::CommandRequest request) {
  constexpr std::string_view command = "pow_hash";
  auto challenge = take_argument<arg::Text>(request, command, "challenge");
  if (!challenge) return reply_failure(request, challenge.error());
  auto address = take_argument<arg::Text>(request, command, "address");
  if (!address) return reply_failure(request, address.error());
  auto nonce = take_argument<arg::Text>(request, command, "nonce");
  if (!nonce) return reply_failure(request, nonce.error());
  reply_result(request, pow::pow_hash_text(challenge.value(), address.value(), nonce.value()));
}

void run_miner_tune(host::CommandRequest request) {
  constexpr std::string_view command = "miner_tune";
  // The state is looked up before the arguments, so when both are at fault the page reads about
  // the state.
  auto state = lookup_app_state(request, command);
  if (!state) return reply_failure(request, state.error());
  auto intensity = take_argument<arg::U64>(request, command, "intensity");
  if (!intensity) return reply_failure(request, intensity.error());
  auto batch = take_argument<arg::U64>(request, command, "batch");
  if (!batch) return reply_failure(request, batch.error());
  state.value()->miner->tune(intensity.value(), batch.value());
  // Nothing is read back from tune, so once both numbers have converted the answer is a success,
  // written as null.
  reply_result(request, Status(Done{}));
}

void run_miner_start(host::CommandRequest request) {
  constexpr std::string_view command = "miner_start";
  auto state = lookup_app_state(request, command);
  if (!state) return reply_failure(request, state.error());
  // The order of these steps decides which error is reported: with both threads and batch
  // unusable, the text is about threads.
  auto threads = take_argument<arg::Usize>(request, command, "threads");
  if (!threads) return reply_failure(request, threads.error());
  auto intensity = take_argument<arg::U64>(request, command, "intensity");
  if (!intensity) return reply_failure(request, intensity.error());
  auto batch = take_argument<arg::U64>(request, command, "batch");
  if (!batch) return reply_failure(request, batch.error());
  reply_result(request, pow::Miner::start(state.value()->miner, threads.value(), intensity.value(), batch.value()));
}

void run_miner_stats(host::CommandRequest request) {
  auto state = lookup_app_state(request, "miner_stats");
  if (!state) return reply_failure(request, state.error());
  // The statistics are taken once, and the JSON is written from that one result.
  auto stats = state.value()->miner->stats();
  if (!stats) return reply_failure(request, stats.error());
  reply_result(request, Result<JsonText>(JsonText{miner_stats_json(stats.value())}));
}

void run_miner_set_job(host::CommandRequest request) {
  constexpr std::string_view command = "miner_set_job";
  auto state = lookup_app_state(request, command);
  if (!state) return reply_failure(request, state.error());
  auto challenge = take_argument<arg::Text>(request, command, "challenge");
  if (!challenge) return reply_failure(request, challenge.error());
  auto address = take_argument<arg::Text>(request, command, "address");
  if (!address) return reply_failure(request, address.error());
  auto target = take_argument<arg::Text>(request, command, "target");
  if (!target) return reply_failure(request, target.error());
  reply_result(request, state.value()->miner->set_job(challenge.value(), address.value(), target.value()));
}

}  // namespace tarsel::app
