// Every nonce-search variant this processor runs against the reference digest (pow_digest, which
// the digest tests check against an independent implementation) and against the portable
// variant: the same digests, and the same first solving nonce for every target, range and
// length — including ranges that wrap past 2^64 − 1, lengths that are not a multiple of the
// vector width, and solutions that sit in the last lane of a vector.
#include "pow/nonce_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pow/keccak.h"

namespace tarsel::pow {
namespace {

constexpr std::uint64_t max_nonce = ~std::uint64_t{0};

std::uint64_t reference_scan(const PreparedPowJob& job, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t j = 0; j < count; ++j) {
    if (digest_solves(pow_digest(job.job, first + j), job.target)) return j;
  }
  return count;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes(std::mt19937_64& rng) {
  std::array<std::uint8_t, N> out{};
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The 256-bit big-endian number one above the given one (the digest never is all 0xFF here).
Bytes32 plus_one(Bytes32 value) {
  for (std::size_t i = value.size(); i-- > 0;) {
    if (++value[i] != 0) break;
  }
  return value;
}

const NonceSearchVariant& variant_named(const std::string& name) {
  for (const NonceSearchVariant* v : runnable_nonce_searches()) {
    if (v->name == name) return *v;
  }
  ADD_FAILURE() << "no runnable variant " << name;
  return *runnable_nonce_searches().front();
}

std::vector<std::string> runnable_names() {
  std::vector<std::string> names;
  for (const NonceSearchVariant* v : runnable_nonce_searches()) names.emplace_back(v->name);
  return names;
}

class NonceSearchVariantTest : public ::testing::TestWithParam<std::string> {
 protected:
  const NonceSearchVariant& variant() const { return variant_named(GetParam()); }
  const NonceSearchVariant& scalar() const { return variant_named("scalar"); }

  // Checks one scan against the reference and the portable variant.
  void expect_scan(const PreparedPowJob& job, std::uint64_t first, std::uint64_t count,
                   const std::string& what) const {
    const std::uint64_t expected = reference_scan(job, first, count);
    EXPECT_EQ(variant().scan(job, first, count), expected) << what;
    EXPECT_EQ(scalar().scan(job, first, count), expected) << what << " (scalar)";
  }

  std::mt19937_64 rng{0x7a5e1u};
};

// Whole digests, so a fault in any of the 25 lanes of any round shows, on ranges that start at
// every alignment, end mid-vector and wrap from 2^64 − 1 to 0.
TEST_P(NonceSearchVariantTest, DigestsEqualTheReference) {
  struct Range {
    std::uint64_t first;
    std::size_t count;
  };
  const Range ranges[] = {
      {0, 1},
      {0, 64},
      {1, 3},
      {5, 9},
      {0xFFFFFFFFULL - 6, 17},  // low half wraps, high half grows
      {max_nonce - 4, 13},      // whole nonce wraps to 0
      {0x0123456789ABCDEFULL, 31},
  };
  for (int job_index = 0; job_index < 4; ++job_index) {
    const PreparedPowJob job =
        prepare_pow_job(random_bytes<32>(rng), random_bytes<20>(rng), Bytes32{});
    for (const Range& r : ranges) {
      std::vector<Digest> got(r.count);
      variant().digests(job, r.first, got);
      for (std::size_t i = 0; i < r.count; ++i) {
        ASSERT_EQ(got[i], pow_digest(job.job, r.first + i))
            << "job " << job_index << " nonce " << r.first + i;
      }
    }
  }
}

// Targets from "nothing solves" to "almost everything solves", so the first solution falls in
// every lane position, on random first nonces and lengths 0 to 40 and a few long ones.
TEST_P(NonceSearchVariantTest, FirstSolvingNonceEqualsTheReferenceOnRandomTargets) {
  const std::uint8_t leading_bytes[] = {0x00, 0x01, 0x08, 0x10, 0x20, 0x40, 0x80, 0xC0, 0xFF};
  for (int trial = 0; trial < 300; ++trial) {
    Bytes32 target = random_bytes<32>(rng);
    target[0] = leading_bytes[static_cast<std::size_t>(trial) % std::size(leading_bytes)];
    if (trial % 27 == 0) target.fill(0);  // never met
    const PreparedPowJob job =
        prepare_pow_job(random_bytes<32>(rng), random_bytes<20>(rng), target);
    const std::uint64_t first = trial % 5 == 0 ? max_nonce - rng() % 16 : rng();
    const std::uint64_t count = trial % 10 == 0 ? 1000 + rng() % 100 : rng() % 41;
    expect_scan(job, first, count, "trial " + std::to_string(trial));
  }
}

// A window's smallest digest is the only one that can be at or below a target made from it, so
// these targets put exactly one solution (or none) where the test wants it: in the last lane,
// in the first lane after the wrap, or past the end of the scanned range. Targets equal to the
// digest, or sharing its first eight bytes, need the whole-digest comparison.
TEST_P(NonceSearchVariantTest, CraftedTargetsAroundOneDigest) {
  struct Window {
    std::uint64_t first;
    std::uint64_t count;
  };
  const Window windows[] = {{0, 512}, {max_nonce - 255, 512}, {0xFFFFFFFFULL - 100, 300}};
  for (const Window& w : windows) {
    const Bytes32 challenge = random_bytes<32>(rng);
    const Address address = random_bytes<20>(rng);
    const PreparedPowJob base = prepare_pow_job(challenge, address, Bytes32{});
    std::uint64_t best = w.first;
    Digest best_digest = pow_digest(base.job, best);
    for (std::uint64_t j = 1; j < w.count; ++j) {
      const Digest d = pow_digest(base.job, w.first + j);
      if (d < best_digest) {
        best = w.first + j;
        best_digest = d;
      }
    }
    Bytes32 below_in_byte8 = best_digest;
    below_in_byte8[8] = static_cast<std::uint8_t>(below_in_byte8[8] - 1);  // may wrap: then above
    Bytes32 above_in_byte8 = best_digest;
    above_in_byte8[8] = static_cast<std::uint8_t>(above_in_byte8[8] + 1);
    const Bytes32 targets[] = {best_digest, plus_one(best_digest), below_in_byte8, above_in_byte8};
    for (const Bytes32& target : targets) {
      const PreparedPowJob job = prepare_pow_job(challenge, address, target);
      // Offsets that put the solution at each of the first 16 positions of the scanned range
      // (every lane of a 4- or 8-wide vector, the last ones included), within windows only.
      for (std::uint64_t offset = 0; offset < 16; ++offset) {
        const std::uint64_t first = best - offset;
        if (best - w.first < offset) continue;
        for (const std::uint64_t count : {offset, offset + 1, offset + 2, std::uint64_t{16}}) {
          expect_scan(job, first, count,
                      "offset " + std::to_string(offset) + " count " + std::to_string(count));
        }
      }
    }
  }
}

TEST_P(NonceSearchVariantTest, EmptyAndSingleNonceRanges) {
  Bytes32 all_ff;
  all_ff.fill(0xFF);
  const PreparedPowJob every =
      prepare_pow_job(random_bytes<32>(rng), random_bytes<20>(rng), all_ff);
  const PreparedPowJob none =
      prepare_pow_job(random_bytes<32>(rng), random_bytes<20>(rng), Bytes32{});
  EXPECT_EQ(variant().scan(every, 7, 0), 0U);
  EXPECT_EQ(variant().scan(every, max_nonce, 1), 0U);
  EXPECT_EQ(variant().scan(none, max_nonce, 1), 1U);
  EXPECT_EQ(variant().scan(none, max_nonce - 2, 100), 100U);
}

INSTANTIATE_TEST_SUITE_P(Runnable, NonceSearchVariantTest, ::testing::ValuesIn(runnable_names()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

TEST(NonceSearchSelection, PortableFirstAndTheChosenOneRunnable) {
  const auto runnable = runnable_nonce_searches();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(runnable.front()->name, "scalar");
  EXPECT_NE(std::find(runnable.begin(), runnable.end(), &chosen_nonce_search()), runnable.end());
}

TEST(NonceSearchSelection, ForcingSwitchesTheChosenVariant) {
  const std::string original(chosen_nonce_search().name);
  for (const NonceSearchVariant* v : runnable_nonce_searches()) {
    EXPECT_TRUE(force_nonce_search(v->name));
    EXPECT_EQ(&chosen_nonce_search(), v);
    EXPECT_EQ(chosen_nonce_search().name, v->name);
  }
  const NonceSearchVariant* before = &chosen_nonce_search();
  EXPECT_FALSE(force_nonce_search("no-such-variant"));
  EXPECT_FALSE(force_nonce_search(""));
  EXPECT_EQ(&chosen_nonce_search(), before);
  EXPECT_TRUE(force_nonce_search(original));
}

}  // namespace
}  // namespace tarsel::pow
