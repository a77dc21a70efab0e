// tarsel-bench: hashes per second of every nonce-search variant this processor runs, of
// OpenSSL's SHA3-256 on 84-byte messages (the same Keccak-f[1600] permutation, as a peer
// anchor), of run_benchmark on one thread and on all processors, and of a mining run through
// Miner::start, all in one run. Every row reports the counter "hps" (hashes per second for the
// whole row); pow/chosen adds its ratios to pow/scalar and to OpenSSL, and the all-processor
// rows their ratios to the rows they are judged against, when those rows ran before them.
//
//   tarsel-bench [--benchmark_format=json] [--benchmark_filter=REGEX]
//
// Keep the default --benchmark_min_time (0.5 s): the rows run_benchmark/* and miner/all last
// 2.5 s, five times that, which is what makes them a single iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pow/keccak.h"
#include "pow/miner.h"
#include "pow/nonce_search.h"

namespace {

using tarsel::pow::Address;
using tarsel::pow::Bytes32;
using tarsel::pow::NonceSearchVariant;
using tarsel::pow::PreparedPowJob;
using Clock = std::chrono::steady_clock;

// The benchmark's fixed input (challenge 32 × 0x07, address 20 × 0x09) and a target no digest
// is below, so every row hashes without ever stopping early.
Bytes32 bench_challenge() {
  Bytes32 c;
  c.fill(0x07);
  return c;
}
Address bench_address() {
  Address a;
  a.fill(0x09);
  return a;
}

// hps of the rows measured so far in this run, for the ratio counters.
std::map<std::string, double>& measured() {
  static std::map<std::string, double> rows;
  return rows;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(benchmark::State& state, const std::string& row, double hps) {
  state.counters["hps"] = benchmark::Counter(hps);
  measured()[row] = hps;
}

void add_ratio(benchmark::State& state, const std::string& counter, double value,
               const std::string& base_row, double factor = 1.0) {
  const auto base = measured().find(base_row);
  if (base != measured().end() && base->second > 0.0) {
    state.counters[counter] = benchmark::Counter(value / (base->second * factor));
  }
}

constexpr std::uint64_t scan_chunk = std::uint64_t{1} << 16;

// One thread scanning chunks of consecutive nonces with the given variant (nullptr: whichever
// variant is chosen when the row runs).
void pow_row(benchmark::State& state, const NonceSearchVariant* variant, const std::string& row) {
  const NonceSearchVariant& search =
      variant != nullptr ? *variant : tarsel::pow::chosen_nonce_search();
  const PreparedPowJob job =
      tarsel::pow::prepare_pow_job(bench_challenge(), bench_address(), Bytes32{});
  std::uint64_t nonce = 0;
  std::uint64_t hashes = 0;
  const Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(search.scan(job, nonce, scan_chunk));
    nonce += scan_chunk;
    hashes += scan_chunk;
  }
  const double hps = static_cast<double>(hashes) / seconds_since(t0);
  report(state, row, hps);
  if (variant == nullptr) {
    state.SetLabel(std::string(search.name));
    add_ratio(state, "chosen/scalar", hps, "pow/scalar");
    add_ratio(state, "chosen/openssl", hps, "openssl/sha3-256-84B");
  }
}

// OpenSSL's SHA3-256 (FIPS padding, otherwise the same sponge and permutation) of the 84-byte
// preimage with the nonce changing, one reused context, the digest fetched once.
void openssl_row(benchmark::State& state) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
                                                     &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || !ctx) {
    state.SkipWithError("OpenSSL has no SHA3-256");
    return;
  }
  std::array<unsigned char, tarsel::pow::pow_preimage_size> message{};
  const Bytes32 challenge = bench_challenge();
  const Address address = bench_address();
  std::copy(challenge.begin(), challenge.end(), message.begin());
  std::copy(address.begin(), address.end(), message.begin() + 32);
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  std::uint64_t nonce = 0;
  std::uint64_t hashes = 0;
  constexpr std::uint64_t block = 4096;
  const Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < block; ++i, ++nonce) {
      for (std::size_t b = 0; b < 8; ++b) {
        message[76 + b] = static_cast<unsigned char>(nonce >> (56 - 8 * b));
      }
      if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
          EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
          EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_size) != 1) {
        state.SkipWithError("OpenSSL digest failed");
        break;
      }
    }
    benchmark::DoNotOptimize(digest);
    hashes += block;
  }
  report(state, "openssl/sha3-256-84B", static_cast<double>(hashes) / seconds_since(t0));
}

// The rows whose work runs on other threads leave the calling thread asleep, so its CPU time
// never reaches the minimum time; Google Benchmark then takes one iteration as enough only when
// it lasted five times the minimum time (2.5 s at the default 0.5 s). Per-row settings would do
// it too, but they append suffixes to the row names that other checks look for.
constexpr double run_seconds = 2.5;

void run_benchmark_row(benchmark::State& state, std::size_t threads, const std::string& row) {
  double hps = 0.0;
  for (auto _ : state) {
    const tarsel::Result<double> result = tarsel::pow::run_benchmark(threads, run_seconds);
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    hps = result.value();
  }
  report(state, row, hps);
  state.counters["threads"] = benchmark::Counter(static_cast<double>(threads));
  if (threads > 1) {
    add_ratio(state, "scaling", hps, "run_benchmark/1", static_cast<double>(threads));
  }
}

// A mining run as the program starts it (intensity 100, the default batch of 20,000) on a job
// that no digest solves, rated by Miner::stats over a window opened after the workers are up.
void miner_row(benchmark::State& state, std::size_t threads) {
  constexpr std::uint64_t full_intensity = 100;
  constexpr std::uint64_t default_batch = 20'000;
  double hps = 0.0;
  for (auto _ : state) {
    const std::shared_ptr<tarsel::pow::Miner> miner = tarsel::pow::Miner::create();
    const auto job = miner->set_job("0x" + std::string(64, '7'), "0x" + std::string(40, '9'), "0");
    if (!job.ok()) {
      state.SkipWithError(job.error().c_str());
      return;
    }
    if (const tarsel::Status started =
            tarsel::pow::Miner::start(miner, threads, full_intensity, default_batch);
        !started.ok()) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    // The first reading after the workers are up renews the rate window (it is older than
    // 0.5 s); the second then rates the following seconds of steady mining.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto opening = miner->stats();
    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds - 0.5));
    const auto closing = miner->stats();
    const tarsel::Status stopped = tarsel::pow::Miner::stop(miner);
    if (!opening.ok() || !closing.ok() || !stopped.ok()) {
      state.SkipWithError("reading or stopping the miner failed");
      return;
    }
    hps = closing.value().hashrate;
  }
  report(state, "miner/all", hps);
  state.counters["threads"] = benchmark::Counter(static_cast<double>(threads));
  add_ratio(state, "miner/run_benchmark", hps, "run_benchmark/all");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string runnable;
  for (const NonceSearchVariant* v : tarsel::pow::runnable_nonce_searches()) {
    const std::string row = "pow/" + std::string(v->name);
    benchmark::RegisterBenchmark(row.c_str(), pow_row, v, row);
    if (!runnable.empty()) runnable += ' ';
    runnable += v->name;
  }
  benchmark::RegisterBenchmark("openssl/sha3-256-84B", openssl_row);
  benchmark::RegisterBenchmark("pow/chosen", pow_row, nullptr, std::string("pow/chosen"));

  const std::size_t processors = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  benchmark::RegisterBenchmark("run_benchmark/1", run_benchmark_row, std::size_t{1},
                               std::string("run_benchmark/1"))
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("run_benchmark/all", run_benchmark_row, processors,
                               std::string("run_benchmark/all"))
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("miner/all", miner_row, processors)->Unit(benchmark::kSecond);

  benchmark::AddCustomContext("pow_runnable", runnable);
  benchmark::AddCustomContext("pow_chosen", std::string(tarsel::pow::chosen_nonce_search().name));
  benchmark::AddCustomContext("processors", std::to_string(processors));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
