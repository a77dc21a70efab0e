// Keccak-256 (the original Keccak padding, first pad byte 0x01 — not FIPS 202 SHA3-256) and the
// proof-of-work digest built on it. Pure functions: no allocation, no locking, no failure, safe
// to call from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarsel::pow {

using Bytes32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;
using Digest = Bytes32;

// 25 lanes of 64 bits; lane k = x + 5·y, each lane little-endian over the state bytes.
using KeccakState = std::array<std::uint64_t, 25>;

inline constexpr std::size_t keccak256_rate = 136;   // bytes absorbed per permutation
inline constexpr std::size_t pow_preimage_size = 84; // challenge ‖ address ‖ nonce as u256 BE

// The 24 published round constants of Keccak-f[1600], in round order.
extern const std::array<std::uint64_t, 24> keccak_round_constants;

void keccak_f1600(KeccakState& state) noexcept;

[[nodiscard]] Digest keccak256(std::span<const std::uint8_t> message) noexcept;

// The message block of one proof-of-work preimage is fully described by lanes 0..6 (the job),
// lanes 9 and 10 (the nonce and the first pad byte) and lane 16 (the last pad byte).
struct PowJobLanes {
  std::array<std::uint64_t, 7> lanes{};
};
[[nodiscard]] PowJobLanes pow_job_lanes(const Bytes32& challenge, const Address& address) noexcept;
[[nodiscard]] std::uint64_t pow_nonce_lane9(std::uint64_t nonce) noexcept;
[[nodiscard]] std::uint64_t pow_nonce_lane10(std::uint64_t nonce) noexcept;
inline constexpr std::uint64_t pow_lane16 = std::uint64_t{1} << 63;

// Keccak-256 of challenge ‖ address ‖ 24 zero bytes ‖ nonce (8 bytes, big-endian).
[[nodiscard]] Digest pow_digest(const Bytes32& challenge, const Address& address,
                                std::uint64_t nonce) noexcept;
[[nodiscard]] Digest pow_digest(const PowJobLanes& job, std::uint64_t nonce) noexcept;

// True when the digest, read as an unsigned 256-bit big-endian number, is strictly below the
// target. Equal is not below; an all-zero target is never met.
[[nodiscard]] bool digest_solves(const Digest& digest, const Bytes32& target) noexcept;

}  // namespace tarsel::pow
