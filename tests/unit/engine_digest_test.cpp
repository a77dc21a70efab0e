// Keccak-256 and the proof-of-work digest against digests of an independent implementation
// (fixtures/engine_keccak_vectors.inc, made with python3-pycryptodome), and the solution test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pow/codecs.h"
#include "pow/keccak.h"

namespace tarsel::pow {
namespace {

struct PatternVector {
  std::size_t length;
  const char* digest;
};
struct TextVector {
  const char* text;
  const char* digest;
};
struct PowVector {
  const char* challenge;
  const char* address;
  std::uint64_t nonce;
  const char* digest;
};

#include "fixtures/engine_keccak_vectors.inc"

std::vector<std::uint8_t> pattern_bytes(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((13 * i + 7) % 256);
  return bytes;
}

std::string hex(const Digest& d) { return to_hex_prefixed(d).substr(2); }

template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::string_view hex_text) {
  auto parsed = parse_hex_fixed<N>(hex_text);
  EXPECT_TRUE(parsed.ok()) << hex_text;
  return parsed.ok() ? parsed.value() : std::array<std::uint8_t, N>{};
}

// Lengths around the 136-byte rate: 135 ends in the pad byte 0x81, 136 and 272 need a
// padding-only block, 137 and 273 one data byte in the last block; 500 and 1000 many blocks.
TEST(Keccak256, MatchesIndependentDigestsAroundTheRate) {
  for (const PatternVector& v : keccak_pattern_vectors) {
    const std::vector<std::uint8_t> message = pattern_bytes(v.length);
    EXPECT_EQ(hex(keccak256(message)), v.digest) << "length " << v.length;
  }
}

// The published vectors of the empty message and "abc" (not the SHA3-256 ones), plus texts.
TEST(Keccak256, MatchesIndependentDigestsOfTexts) {
  for (const TextVector& v : keccak_text_vectors) {
    EXPECT_EQ(keccak_text(v.text), std::string("0x") + v.digest) << "text '" << v.text << "'";
  }
  EXPECT_NE(hex(keccak256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a")
      << "the empty digest must not be SHA3-256's";
}

TEST(PowDigest, EqualsKeccakOfThePreimageAndTheIndependentDigest) {
  for (const PowVector& v : pow_vectors) {
    const Bytes32 challenge = bytes_of<32>(v.challenge);
    const Address address = bytes_of<20>(v.address);
    std::array<std::uint8_t, pow_preimage_size> preimage{};  // bytes 52..75 stay zero
    for (std::size_t i = 0; i < challenge.size(); ++i) preimage[i] = challenge[i];
    for (std::size_t i = 0; i < address.size(); ++i) preimage[32 + i] = address[i];
    for (std::size_t i = 0; i < 8; ++i) {
      preimage[76 + i] = static_cast<std::uint8_t>(v.nonce >> (56 - 8 * i));
    }
    const Digest digest = pow_digest(challenge, address, v.nonce);
    EXPECT_EQ(hex(digest), v.digest) << "nonce " << v.nonce;
    EXPECT_EQ(digest, keccak256(preimage)) << "nonce " << v.nonce;
    EXPECT_EQ(digest, pow_digest(pow_job_lanes(challenge, address), v.nonce));
  }
}

TEST(DigestSolves, IsStrictlyBelowByteZeroFirst) {
  Bytes32 zero{};
  Bytes32 all_ff{};
  all_ff.fill(0xFF);
  Bytes32 mid{};
  mid[0] = 0x10;

  struct Case {
    const char* why;
    Bytes32 digest;
    Bytes32 target;
    bool solves;
  };
  Bytes32 mid_minus = mid;
  mid_minus[0] = 0x0F;
  mid_minus[31] = 0xFF;  // a larger later byte does not matter once byte 0 decides
  Bytes32 almost_ff = all_ff;
  almost_ff[31] = 0xFE;
  Bytes32 mid_plus_last = mid;
  mid_plus_last[31] = 0x01;
  const Case cases[] = {
      {"equal is not below", mid, mid, false},
      {"zero target is never met, not even by zero", zero, zero, false},
      {"zero target is never met", mid, zero, false},
      {"all-0xFF target is met by zero", zero, all_ff, true},
      {"all-0xFF target is not met by all-0xFF", all_ff, all_ff, false},
      {"all-0xFF target is met by the digest just below it", almost_ff, all_ff, true},
      {"byte 0 decides", mid_minus, mid, true},
      {"last byte decides when the rest is equal", mid, mid_plus_last, true},
      {"above is not below", mid_plus_last, mid, false},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_solves(c.digest, c.target), c.solves) << c.why;
}

}  // namespace
}  // namespace tarsel::pow
