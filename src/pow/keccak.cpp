/*
 * Computes Keccak-256 by two routes: a general one for byte strings of any length, and a short one
 * for the proof-of-work preimage, which fits in a single block. keccak256 absorbs full blocks,
 * pads the rest and squeezes the digest; pow_digest writes prepared lanes straight into a zero
 * state and permutes once. The job lanes do not depend on the nonce, so one pow_job_lanes result
 * can serve many nonces. Both routes share keccak_f1600 and the little-endian lane layout.
 */
#include "pow/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarsel::pow {

const std::array<std::uint64_t, 24> keccak_round_constants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

namespace {

constexpr std::uint64_t byte_swap(std::uint64_t v) noexcept { return __builtin_bswap64(v); }

// ρ offsets, indexed by lane k = x + 5·y.
constexpr std::array<int, 25> rho_offsets = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// π: lane (x, y) moves to (y, 2x + 3y); pi_destination[k] is the new index of lane k.
constexpr std::array<int, 25> pi_destination = [] {
  std::array<int, 25> d{};
  for (int x = 0; x < 5; ++x) {
    // Lane 1 (x = 1, y = 0), for example, moves to 0 + 5 * (2 % 5) = 10.
    for (int y = 0; y < 5; ++y) d[static_cast<std::size_t>(x + 5 * y)] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return d;
}();

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // memcpy allows any alignment of p, which a cast to a 64-bit pointer would not.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

void absorb_block(KeccakState& state, const std::uint8_t* block) noexcept {
  // Only the first 17 lanes (136 / 8) take input; the other eight change through the permutation
  // alone.
  for (std::size_t k = 0; k < keccak256_rate / 8; ++k) state[k] ^= load_le64(block + 8 * k);
  keccak_f1600(state);
}

Digest squeeze_digest(const KeccakState& state) noexcept {
  Digest out{};
  for (std::size_t k = 0; k < 4; ++k) store_le64(out.data() + 8 * k, state[k]);
  return out;
}

}  // namespace

void keccak_f1600(KeccakState& state) noexcept {
  std::array<std::uint64_t, 25> a = state;
  std::array<std::uint64_t, 25> b{};
  for (const std::uint64_t round_constant : keccak_round_constants) {
    // θ
    std::array<std::uint64_t, 5> c{};
    // All five column parities must be taken before the next loop starts to change the lanes.
    for (std::size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (std::size_t x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (std::size_t y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // ρ and π
    for (std::size_t k = 0; k < 25; ++k) {
      // Writes to a second array, since moving lanes in place would overwrite some not yet read.
      b[static_cast<std::size_t>(pi_destination[k])] = std::rotl(a[k], rho_offsets[k]);
    }
    // χ
    for (std::size_t y = 0; y < 25; y += 5) {
      // Reads from b alone, so lanes of the row already written to a do not disturb the rest.
      for (std::size_t x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    // ι
    a[0] ^= round_constant;
  }
  state = a;
}

Digest keccak256(std::span<const std::uint8_t> message) noexcept {
  KeccakState state{};
  const std::uint8_t* data = message.data();
  std::size_t remaining = message.size();
  // A message of exactly 136 bytes is absorbed here and leaves nothing over, so the padding below
  // then fills a block of its own.
  while (remaining >= keccak256_rate) {
    absorb_block(state, data);
    data += keccak256_rate;
    remaining -= keccak256_rate;
  }
  std::array<std::uint8_t, keccak256_rate> last{};
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (remaining != 0) std::memcpy(last.data(), data, remaining);
  last[remaining] ^= 0x01;
  // XOR rather than assignment matters when 135 bytes remain: both pad bits then fall in the same
  // byte, making 0x81.
  last[keccak256_rate - 1] ^= 0x80;
  absorb_block(state, last.data());
  return squeeze_digest(state);
}

PowJobLanes pow_job_lanes(const Bytes32& challenge, const Address& address) noexcept {
  PowJobLanes job;
  for (std::size_t k = 0; k < 4; ++k) job.lanes[k] = load_le64(challenge.data() + 8 * k);
  job.lanes[4] = load_le64(address.data());
  job.lanes[5] = load_le64(address.data() + 8);
  std::uint64_t tail = 0;
  // The last four address bytes fill the low half of lane 6. Its high half stays zero, as it
  // covers preimage bytes 52..55, the start of the zero run before the nonce.
  for (std::size_t i = 0; i < 4; ++i) tail |= std::uint64_t{address[16 + i]} << (8 * i);
  job.lanes[6] = tail;
  return job;
}

// Preimage bytes 76..79 hold the nonce's high half, most significant byte first; they are the
// upper half of lane 9. Bytes 80..83 (the low half) and the pad byte 0x01 at 84 make lane 10.
std::uint64_t pow_nonce_lane9(std::uint64_t nonce) noexcept { return byte_swap(nonce) << 32; }
// For nonce 1 this gives 0x0000000101000000: byte 83 holds the nonce's 1 and byte 84 the pad.
std::uint64_t pow_nonce_lane10(std::uint64_t nonce) noexcept {
  return (byte_swap(nonce) >> 32) | (std::uint64_t{1} << 32);
}

Digest pow_digest(const PowJobLanes& job, std::uint64_t nonce) noexcept {
  KeccakState state{};
  // Lanes 7 and 8 keep the zeros of the fresh state; they cover preimage bytes 56..71, which are
  // zero.
  std::copy(job.lanes.begin(), job.lanes.end(), state.begin());
  state[9] = pow_nonce_lane9(nonce);
  state[10] = pow_nonce_lane10(nonce);
  state[16] = pow_lane16;
  keccak_f1600(state);
  return squeeze_digest(state);
}

Digest pow_digest(const Bytes32& challenge, const Address& address, std::uint64_t nonce) noexcept {
  return pow_digest(pow_job_lanes(challenge, address), nonce);
}

bool digest_solves(const Digest& digest, const Bytes32& target) noexcept {
  // memcmp compares unsigned bytes from byte 0, the most significant, so for equal lengths its
  // order is the numeric order.
  return std::memcmp(digest.data(), target.data(), digest.size()) < 0;
}

}  // namespace tarsel::pow
