// The nonce search written once over a "lane vector" type: each instruction-set variant
// includes this file and instantiates it with its own operations (one 64-bit lane for the
// portable variant, 4 or 8 lanes for the vector ones), compiled with that variant's flags.
//
// Everything here lives in an unnamed namespace on purpose: every variant gets its own copy,
// so no out-of-line function compiled for a wide instruction set can be picked by the linker
// for code that runs on a narrower processor. For the same reason this file uses no standard
// library templates in the hot path, only the variant's operations and built-ins.
//
// An Ops type provides: V (the lane vector), width, complemented (see chi_outputs), splat,
// nonces (first, first + 1, …), bxor, xor3, chi (a ^ (~b & c)), rotl<n>, bswap, shl32, shr32,
// bor, not_above (bit i set when lane i of x ≤ lane i of y, unsigned) and store; with
// complemented also band and bnot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "pow/keccak.h"
#include "pow/nonce_search.h"

#define TARSEL_POW_INLINE inline __attribute__((always_inline))

namespace tarsel::pow::simd {
namespace {

constexpr int rho_offset[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// χ reads, for output lane X + 5·Y, lane (X + 3·Y) mod 5 + 5·X of the ρ output (that is π).
constexpr std::size_t pi_source(std::size_t x, std::size_t y) { return (x + 3 * y) % 5 + 5 * x; }

// The lane-complementing transform (see chi_outputs) keeps these six lanes inverted.
constexpr bool inverted_lane(std::size_t k) {
  return k == 1 || k == 2 || k == 8 || k == 12 || k == 17 || k == 20;
}

// Under that transform, whether lane k (indexed before π) reaches χ inverted. Columns 0 to 3
// each hold an odd number of inverted lanes, so their stored parities are inverted, and θ's
// D[x] = C[x − 1] ^ rotl(C[x + 1], 1) comes out inverted for x = 0 and x = 3 only.
constexpr bool complemented_input(std::size_t k) {
  return inverted_lane(k) != (k % 5 == 0 || k % 5 == 3);
}

// Templated on the operations rather than on the vector type: a vector type as a template
// argument would lose its alignment attributes.
template <class Ops>
struct Lanes {
  typename Ops::V v[25];
};

// The state between rounds together with its five column parities, which χ accumulates as it
// writes each row: the next θ then needs no second pass over 25 lanes that, with 16 vector
// registers, would have to come back from memory.
template <class Ops>
struct State {
  Lanes<Ops> a;
  typename Ops::V c[5];
};

// Lane K of a general round after θ and ρ, read from the previous state.
template <class Ops>
struct ThetaRhoSource {
  const Lanes<Ops>& a;
  const typename Ops::V (&d)[5];
  template <std::size_t K>
  TARSEL_POW_INLINE typename Ops::V lane() const {
    return Ops::template rotl<rho_offset[K]>(Ops::bxor(a.v[K], d[K % 5]));
  }
};

// Lane K after θ and ρ, computed beforehand from the plain lanes (the first round), brought
// into the complemented representation where the variant uses it.
template <class Ops>
struct ReadySource {
  const Lanes<Ops>& r;
  template <std::size_t K>
  TARSEL_POW_INLINE typename Ops::V lane() const {
    if constexpr (Ops::complemented && complemented_input(K)) {
      return Ops::bnot(r.v[K]);
    } else {
      return r.v[K];
    }
  }
};

// χ of row Y from its five inputs. With Ops::complemented the state is kept with lanes 1, 2,
// 8, 12, 17 and 20 inverted (the lane-complementing transform): the inputs of χ then arrive
// inverted in a pattern (complemented_input) for which each row needs a single NOT instead of
// five, which pays off where there is no and-not instruction. Each output is b ^ (u op v) with
// op chosen, per row and lane, so that the stored output has the inversion its lane needs.

template <class Ops, std::size_t Y>
TARSEL_POW_INLINE void chi_outputs(typename Ops::V b0, typename Ops::V b1, typename Ops::V b2,
                                   typename Ops::V b3, typename Ops::V b4, Lanes<Ops>& e) {
  typename Ops::V* out = &e.v[5 * Y];
  if constexpr (!Ops::complemented) {
    out[0] = Ops::chi(b0, b1, b2);
    out[1] = Ops::chi(b1, b2, b3);
    out[2] = Ops::chi(b2, b3, b4);
    out[3] = Ops::chi(b3, b4, b0);
    out[4] = Ops::chi(b4, b0, b1);
  } else if constexpr (Y == 0) {
    out[0] = Ops::bxor(b0, Ops::bor(b1, b2));
    out[1] = Ops::bxor(b1, Ops::bor(Ops::bnot(b2), b3));
    out[2] = Ops::bxor(b2, Ops::band(b3, b4));
    out[3] = Ops::bxor(b3, Ops::bor(b4, b0));
    out[4] = Ops::bxor(b4, Ops::band(b0, b1));
  } else if constexpr (Y == 1) {
    out[0] = Ops::bxor(b0, Ops::bor(b1, b2));
    out[1] = Ops::bxor(b1, Ops::band(b2, b3));
    out[2] = Ops::bxor(b2, Ops::bor(b3, Ops::bnot(b4)));
    out[3] = Ops::bxor(b3, Ops::bor(b4, b0));
    out[4] = Ops::bxor(b4, Ops::band(b0, b1));
  } else if constexpr (Y == 2) {
    const typename Ops::V n3 = Ops::bnot(b3);
    out[0] = Ops::bxor(b0, Ops::bor(b1, b2));
    out[1] = Ops::bxor(b1, Ops::band(b2, b3));
    out[2] = Ops::bxor(b2, Ops::band(n3, b4));
    out[3] = Ops::bxor(n3, Ops::bor(b4, b0));
    out[4] = Ops::bxor(b4, Ops::band(b0, b1));
  } else if constexpr (Y == 3) {
    const typename Ops::V n3 = Ops::bnot(b3);
    out[0] = Ops::bxor(b0, Ops::band(b1, b2));
    out[1] = Ops::bxor(b1, Ops::bor(b2, b3));
    out[2] = Ops::bxor(b2, Ops::bor(n3, b4));
    out[3] = Ops::bxor(n3, Ops::band(b4, b0));
    out[4] = Ops::bxor(b4, Ops::bor(b0, b1));
  } else {
    const typename Ops::V n1 = Ops::bnot(b1);
    out[0] = Ops::bxor(b0, Ops::band(n1, b2));
    out[1] = Ops::bxor(n1, Ops::bor(b2, b3));
    out[2] = Ops::bxor(b2, Ops::band(b3, b4));
    out[3] = Ops::bxor(b3, Ops::bor(b4, b0));
    out[4] = Ops::bxor(b4, Ops::band(b0, b1));
  }
}

// π and χ of row Y, each input lane produced just before the row that needs it, so that few
// values are live at once.
template <class Ops, std::size_t Y, class Source>
TARSEL_POW_INLINE void chi_row(const Source& source, Lanes<Ops>& e) {
  chi_outputs<Ops, Y>(
      source.template lane<pi_source(0, Y)>(), source.template lane<pi_source(1, Y)>(),
      source.template lane<pi_source(2, Y)>(), source.template lane<pi_source(3, Y)>(),
      source.template lane<pi_source(4, Y)>(), e);
}

// π, χ and ι, with the column parities of the result.
template <class Ops, class Source>
TARSEL_POW_INLINE State<Ops> pi_chi_iota(const Source& source, std::uint64_t round_constant) {
  State<Ops> s;
  chi_row<Ops, 0>(source, s.a);
  s.a.v[0] = Ops::bxor(s.a.v[0], Ops::splat(round_constant));
  chi_row<Ops, 1>(source, s.a);
  chi_row<Ops, 2>(source, s.a);
  for (std::size_t x = 0; x < 5; ++x) s.c[x] = Ops::xor3(s.a.v[x], s.a.v[x + 5], s.a.v[x + 10]);
  chi_row<Ops, 3>(source, s.a);
  chi_row<Ops, 4>(source, s.a);
  for (std::size_t x = 0; x < 5; ++x) s.c[x] = Ops::xor3(s.c[x], s.a.v[x + 15], s.a.v[x + 20]);
  return s;
}

template <class Ops>
TARSEL_POW_INLINE void theta_mix(const typename Ops::V (&c)[5], typename Ops::V (&d)[5]) {
  d[0] = Ops::bxor(c[4], Ops::template rotl<1>(c[1]));
  d[1] = Ops::bxor(c[0], Ops::template rotl<1>(c[2]));
  d[2] = Ops::bxor(c[1], Ops::template rotl<1>(c[3]));
  d[3] = Ops::bxor(c[2], Ops::template rotl<1>(c[4]));
  d[4] = Ops::bxor(c[3], Ops::template rotl<1>(c[0]));
}

template <class Ops>
TARSEL_POW_INLINE State<Ops> keccak_round(const State<Ops>& s, std::uint64_t round_constant) {
  typename Ops::V d[5];
  theta_mix<Ops>(s.c, d);
  return pi_chi_iota<Ops>(ThetaRhoSource<Ops>{s.a, d}, round_constant);
}

// The job's lanes and first-round constants, broadcast once per scan.
template <class Ops>
struct JobVectors {
  using V = typename Ops::V;
  V j0, j1, j3, j4, j5, j6;
  V c0_job, c2, c3, d0_job, d1_job;
  V column2[5];
  V pad10, pad16, prefix;

  explicit JobVectors(const PreparedPowJob& job)
      : j0(Ops::splat(job.job.lanes[0])),
        j1(Ops::splat(job.job.lanes[1])),
        j3(Ops::splat(job.job.lanes[3])),
        j4(Ops::splat(job.job.lanes[4])),
        j5(Ops::splat(job.job.lanes[5])),
        j6(Ops::splat(job.job.lanes[6])),
        c0_job(Ops::splat(job.first_round.c0_job)),
        c2(Ops::splat(job.first_round.c2)),
        c3(Ops::splat(job.first_round.c3)),
        d0_job(Ops::splat(job.first_round.d0_job)),
        d1_job(Ops::splat(job.first_round.d1_job)),
        column2{Ops::splat(job.first_round.column2[0]), Ops::splat(job.first_round.column2[1]),
                Ops::splat(job.first_round.column2[2]), Ops::splat(job.first_round.column2[3]),
                Ops::splat(job.first_round.column2[4])},
        pad10(Ops::splat(std::uint64_t{1} << 32)),
        pad16(Ops::splat(pow_lane16)),
        prefix(Ops::splat(job.target_prefix)) {}
};

// Round 1 from the nonces alone: lanes 9 and 10 are the only inputs that vary, so θ reduces to
// a few XORs with the job's constants and column 2 is taken ready-made.
template <class Ops>
TARSEL_POW_INLINE State<Ops> first_round(const JobVectors<Ops>& j, typename Ops::V nonce) {
  using V = typename Ops::V;
  const V swapped = Ops::bswap(nonce);
  const V a9 = Ops::shl32(swapped);
  const V a10 = Ops::bor(Ops::shr32(swapped), j.pad10);
  const V c0 = Ops::bxor(j.c0_job, a10);
  const V c4 = Ops::bxor(j.j4, a9);
  const V d0 = Ops::bxor(j.d0_job, a9);
  const V d1 = Ops::bxor(j.d1_job, a10);
  const V d3 = Ops::bxor(j.c2, Ops::template rotl<1>(c4));
  const V d4 = Ops::bxor(j.c3, Ops::template rotl<1>(c0));
  const Lanes<Ops> r{{
      Ops::bxor(j.j0, d0),
      Ops::template rotl<rho_offset[1]>(Ops::bxor(j.j1, d1)),
      j.column2[0],
      Ops::template rotl<rho_offset[3]>(Ops::bxor(j.j3, d3)),
      Ops::template rotl<rho_offset[4]>(Ops::bxor(j.j4, d4)),
      Ops::template rotl<rho_offset[5]>(Ops::bxor(j.j5, d0)),
      Ops::template rotl<rho_offset[6]>(Ops::bxor(j.j6, d1)),
      j.column2[1],
      Ops::template rotl<rho_offset[8]>(d3),
      Ops::template rotl<rho_offset[9]>(Ops::bxor(a9, d4)),
      Ops::template rotl<rho_offset[10]>(Ops::bxor(a10, d0)),
      Ops::template rotl<rho_offset[11]>(d1),
      j.column2[2],
      Ops::template rotl<rho_offset[13]>(d3),
      Ops::template rotl<rho_offset[14]>(d4),
      Ops::template rotl<rho_offset[15]>(d0),
      Ops::template rotl<rho_offset[16]>(Ops::bxor(j.pad16, d1)),
      j.column2[3],
      Ops::template rotl<rho_offset[18]>(d3),
      Ops::template rotl<rho_offset[19]>(d4),
      Ops::template rotl<rho_offset[20]>(d0),
      Ops::template rotl<rho_offset[21]>(d1),
      j.column2[4],
      Ops::template rotl<rho_offset[23]>(d3),
      Ops::template rotl<rho_offset[24]>(d4),
  }};
  return pi_chi_iota<Ops>(ReadySource<Ops>{r}, keccak_round_constants[0]);
}

// Rounds 1 to 23 (all but the last) of the permutation of the given nonces.
template <class Ops>
TARSEL_POW_INLINE State<Ops> all_but_last_round(const JobVectors<Ops>& j, typename Ops::V nonce) {
  State<Ops> a = first_round(j, nonce);
  // Two rounds per pass rather than all 22 unrolled: the fully unrolled scan overflows the
  // decoded-instruction cache (on Zen 4 the portable variant then ran at half speed, and even
  // the vector ones lost 5 to 15 per cent).
#pragma GCC unroll 1
  for (std::size_t round = 1; round < 23; round += 2) {
    a = keccak_round<Ops>(a, keccak_round_constants[round]);
    a = keccak_round<Ops>(a, keccak_round_constants[round + 1]);
  }
  return a;
}

// Lane 0 after the last round: all five parities are needed, but only three lanes of ρ and one
// χ output. The other 24 lanes matter only for the rare nonce whose first eight digest bytes
// do not already exceed the target.
template <class Ops>
TARSEL_POW_INLINE typename Ops::V last_round_lane0(const State<Ops>& s) {
  using V = typename Ops::V;
  const V b0 = Ops::bxor(s.a.v[0], Ops::bxor(s.c[4], Ops::template rotl<1>(s.c[1])));
  const V b1 = Ops::template rotl<rho_offset[6]>(
      Ops::bxor(s.a.v[6], Ops::bxor(s.c[0], Ops::template rotl<1>(s.c[2]))));
  const V b2 = Ops::template rotl<rho_offset[12]>(
      Ops::bxor(s.a.v[12], Ops::bxor(s.c[1], Ops::template rotl<1>(s.c[3]))));
  // Lane 0 is never inverted, and b0 and b2 arrive inverted, so χ becomes b0 ^ (b1 | b2).
  if constexpr (Ops::complemented) {
    return Ops::bxor(Ops::bxor(b0, Ops::bor(b1, b2)), Ops::splat(keccak_round_constants[23]));
  } else {
    return Ops::bxor(Ops::chi(b0, b1, b2), Ops::splat(keccak_round_constants[23]));
  }
}

// The lanes whose first eight digest bytes are at most the target's: strictly below decides at
// once, equal needs the whole digest, which the reference computes for that one nonce.
[[gnu::noinline, gnu::cold]] unsigned first_solving_lane(const PreparedPowJob& job,
                                                         std::uint64_t first_nonce,
                                                         const std::uint64_t* lane0,
                                                         unsigned candidates) noexcept {
  while (candidates != 0) {
    const auto i = static_cast<unsigned>(__builtin_ctz(candidates));
    candidates &= candidates - 1;
    const std::uint64_t head = __builtin_bswap64(lane0[i]);
    if (head < job.target_prefix) return i;
    if (digest_solves(pow_digest(job.job, first_nonce + i), job.target)) return i;
  }
  return ~0U;
}

template <class Ops>
std::uint64_t scan(const PreparedPowJob& job, std::uint64_t first_nonce,
                   std::uint64_t count) noexcept {
  using V = typename Ops::V;
  constexpr unsigned width = Ops::width;
  const JobVectors<Ops> j(job);
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t remaining = count - done;
    const std::uint64_t nonce = first_nonce + done;  // wraps from 2^64 − 1 to 0 by design
    const V lane0 = last_round_lane0<Ops>(all_but_last_round(j, Ops::nonces(nonce)));
    unsigned candidates = Ops::not_above(Ops::bswap(lane0), j.prefix);
    if (remaining < width) candidates &= (1U << remaining) - 1U;
    if (candidates != 0) [[unlikely]] {
      std::uint64_t lanes[width];
      Ops::store(lanes, lane0);
      const unsigned hit = first_solving_lane(job, nonce, lanes, candidates);
      if (hit != ~0U) return done + hit;
    }
    if (remaining <= width) break;
    done += width;
  }
  return count;
}

template <class Ops>
void digests(const PreparedPowJob& job, std::uint64_t first_nonce, std::span<Digest> out) noexcept {
  constexpr unsigned width = Ops::width;
  const JobVectors<Ops> j(job);
  for (std::size_t done = 0; done < out.size(); done += width) {
    const State<Ops> a = all_but_last_round(j, Ops::nonces(first_nonce + done));
    const State<Ops> s = keccak_round<Ops>(a, keccak_round_constants[23]);
    std::uint64_t words[4][width];
    // Lane 0 through the scan's own shortcut, so that these digests check it too.
    Ops::store(words[0], last_round_lane0<Ops>(a));
    for (std::size_t k = 1; k < 4; ++k) Ops::store(words[k], s.a.v[k]);
    if constexpr (Ops::complemented) {
      for (std::size_t i = 0; i < width; ++i) {
        words[1][i] = ~words[1][i];
        words[2][i] = ~words[2][i];
      }
    }
    for (std::size_t i = 0; i < width && done + i < out.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t b = 0; b < 8; ++b) {
          out[done + i][8 * k + b] = static_cast<std::uint8_t>(words[k][i] >> (8 * b));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsel::pow::simd
