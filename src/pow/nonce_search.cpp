#include "pow/nonce_search.h"

#include <array>
#include <atomic>

namespace tarsel::pow {

PreparedPowJob prepare_pow_job(const Bytes32& challenge, const Address& address,
                               const Bytes32& target) noexcept {
  return PreparedPowJob{pow_job_lanes(challenge, address), target};
}

namespace {

std::uint64_t scan_scalar(const PreparedPowJob& job, std::uint64_t first_nonce,
                          std::uint64_t count) noexcept {
  for (std::uint64_t j = 0; j < count; ++j) {
    if (digest_solves(pow_digest(job.job, first_nonce + j), job.target)) return j;
  }
  return count;
}

constexpr NonceSearchVariant scalar_variant{"scalar", &scan_scalar};

const std::array<const NonceSearchVariant*, 1> runnable = {&scalar_variant};

std::atomic<const NonceSearchVariant*> chosen{&scalar_variant};

}  // namespace

const NonceSearchVariant& chosen_nonce_search() noexcept {
  return *chosen.load(std::memory_order_acquire);
}

std::span<const NonceSearchVariant* const> runnable_nonce_searches() noexcept { return runnable; }

bool force_nonce_search(std::string_view name) noexcept {
  for (const NonceSearchVariant* v : runnable) {
    if (v->name == name) {
      chosen.store(v, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace tarsel::pow
