// The engine's text codecs: one table of edge cases per parser (text → bytes or the exact
// error text), the order of failures of pow_hash, and the output forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pow/codecs.h"

namespace tarsel::pow {
namespace {

// Pads expected values on the left: a 20-byte result has 40 digits, so the text "ab" expects
// zeros(38) in front of it.
std::string zeros(std::size_t hex_digits) { return std::string(hex_digits, '0'); }

// Kept independent of to_hex_prefixed, so a mistake in that codec cannot appear on both sides of a
// comparison.
template <std::size_t N>
std::string plain_hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xAB gives index 10 and then 11, hence "ab".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Either the expected bytes as plain hex, or the expected error text.
struct HexCase {
  const char* why;
  std::string text;
  // Result width in bytes. The loop below takes 20 as an address and anything else as 32, so
  // another width needs a new branch there.
  std::size_t width;
  std::string bytes_or_error;
};

// Success and failure both become one string, which lets a single table column hold either
// expectation.
template <std::size_t N>
std::string hex_outcome(std::string_view text) {
  auto parsed = parse_hex_fixed<N>(text);
  return parsed.ok() ? plain_hex(parsed.value()) : parsed.error();
}

TEST(ParseHexFixed, EdgeCases) {
  const std::string forty(40, 'a');
  const std::string sixty_four(64, 'b');
  // Digits are read in pairs, with a zero put in front of an odd count: "abc" is read as 0a bc and
  // "+" as 0+. A plus passes only as the first of its pair, so "+f" gives 0f while "f+" fails.
  // Some literals below are split because a \x escape swallows every hex digit that follows it,
  // and "a" or "1" would be taken into the character.
  const HexCase cases[] = {
      {"blank, 0x0xAB, line feed: trimmed and every 0x removed", " 0x0xAB\n", 20, zeros(38) + "ab"},
      {"0X is no prefix, X is no digit", "0XAB", 20, std::string(text_bad_hex)},
      {"41 digits are too long for an address", forty + "a", 20, std::string(text_value_too_long)},
      {"0x and 40 digits fill an address", "0x" + forty, 20, forty},
      {"0x and 64 digits fill a challenge", "0x" + sixty_four, 32, sixty_four},
      {"65 digits are too long for a challenge", "0x" + sixty_four + "b", 32,
       std::string(text_value_too_long)},
      {"empty text is all zero", "", 32, zeros(64)},
      {"blanks only are all zero", " \t ", 32, zeros(64)},
      {"0x only is all zero", "0x", 32, zeros(64)},
      {"odd digit count reads with a leading zero", "abc", 20, zeros(36) + "0abc"},
      {"upper-case digits", "ABCDEF", 20, zeros(34) + "abcdef"},
      {"'+' first in its pair reads the second alone", "+f", 20, zeros(38) + "0f"},
      {"'+' second in its pair fails", "f+", 20, std::string(text_bad_hex)},
      {"'+' twice fails", "++", 20, std::string(text_bad_hex)},
      {"a lone '+' is read in the pair 0+ and fails", "+", 20, std::string(text_bad_hex)},
      {"'-' fails", "-1", 20, std::string(text_bad_hex)},
      {"inner white space is not trimmed", "ab cd", 20, std::string(text_bad_hex)},
      {"a letter beyond f fails", "0g", 20, std::string(text_bad_hex)},
      {"é fails as hex", "ab\xc3\xa9", 32, std::string(text_bad_hex)},
      {"a long non-ASCII text fails the length test first", std::string(22, 'a') + "\xc3\xa9" "aaaaaaaaaaaaaaaaaa", 20,
       std::string(text_value_too_long)},
      {"Unicode white space around is trimmed", "\xe3\x80\x80" "12\xc2\xa0", 20, zeros(38) + "12"},
      {"0x after white space inside the prefix run is not a prefix", "0x 0x12", 20,
       std::string(text_bad_hex)},
  };
  for (const HexCase& c : cases) {
    // The width is a template argument of the parser, so the run-time value has to choose between
    // two instantiations.
    const std::string got = c.width == 20 ? hex_outcome<20>(c.text) : hex_outcome<32>(c.text);
    EXPECT_EQ(got, c.bytes_or_error) << c.why;
  }
}

// Every character with the White_Space property is trimmed at either end; look-alikes are not.
TEST(TrimWhitespace, TrimsExactlyTheWhiteSpaceCharacters) {
  // Each entry is one character in UTF-8, one to three bytes long, so the trimmer has to recognise
  // whole encoded characters and not single bytes.
  const std::string_view spaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
      "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (std::string_view space : spaces) {
    // One blank in front and two behind: trimming must repeat until something else is met, not
    // stop after one character.
    const std::string text = std::string(space) + "x" + std::string(space) + std::string(space);
    EXPECT_EQ(trim_whitespace(text), "x") << "white space of " << space.size() << " bytes";
  }
  const std::string_view kept[] = {
      "\xe2\x80\x8b",  // U+200B zero width space: not White_Space
      "\xe2\x80\x8c",  // U+200C
      "\xef\xbb\xbf",  // U+FEFF byte-order mark
      "\xc2\xad",      // U+00AD soft hyphen
      "\x1f",          // unit separator
  };
  for (std::string_view other : kept) {
    const std::string text = std::string(other) + "x" + std::string(other);
    EXPECT_EQ(trim_whitespace(text), text) << "kept " << other.size() << " bytes";
  }
  EXPECT_EQ(trim_whitespace(" a b "), "a b");
  // One-byte and three-byte blanks are mixed and nothing else is left, so trimming must stop
  // cleanly at the empty text.
  EXPECT_EQ(trim_whitespace(" \xe3\x80\x80 "), "");
}

TEST(TrimHexPrefix, RemovesEveryLeadingLowerCasePrefix) {
  EXPECT_EQ(trim_hex_prefix("0x0x12"), "12");
  EXPECT_EQ(trim_hex_prefix("0X12"), "0X12");
  EXPECT_EQ(trim_hex_prefix("120x"), "120x");
  // A text made only of prefixes shrinks to nothing, which parse_hex_fixed then reads as zero.
  EXPECT_EQ(trim_hex_prefix("0x0x"), "");
}

struct DecimalCase {
  const char* why;
  std::string text;
  // For the 256-bit table this is 64 hex digits, for the 64-bit table the value in decimal; in
  // both it may be the error text instead.
  std::string bytes_or_error;
};

TEST(ParseU256Decimal, EdgeCases) {
  // The two numbers differ by one in the last digit: the first is the largest that fits into 32
  // bytes, the second the smallest that does not.
  const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  const std::string two_256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  // Characters are taken from left to right and the first failure ends the parse. The last two
  // cases hold both an overflow and a non-digit and differ in which comes first. The maximum
  // behind three zeros has 81 digits and still fits, so overflow must be judged by value and not
  // by length.
  const DecimalCase cases[] = {
      {"empty is 0", "", zeros(64)},
      {"007 between blanks is 7", " 007 ", zeros(62) + "07"},
      {"256 spans two bytes", "256", zeros(60) + "0100"},
      {"2^256 - 1 is all 0xFF", max, std::string(64, 'f')},
      {"leading zeros before the maximum", "000" + max, std::string(64, 'f')},
      {"2^256 overflows", two_256, std::string(text_number_too_big)},
      {"'-' is not a digit", "-1", std::string(text_bad_number)},
      {"'+' is not a digit", "+1", std::string(text_bad_number)},
      {"exponent letter", "1e5", std::string(text_bad_number)},
      {"underscore", "1_000", std::string(text_bad_number)},
      {"inner blank", "1 0", std::string(text_bad_number)},
      {"overflow before a later non-digit decides", two_256 + "x", std::string(text_number_too_big)},
      {"a non-digit before the overflow decides", "1x" + two_256, std::string(text_bad_number)},
  };
  for (const DecimalCase& c : cases) {
    auto parsed = parse_u256_decimal(c.text);
    EXPECT_EQ(parsed.ok() ? plain_hex(parsed.value()) : parsed.error(), c.bytes_or_error) << c.why;
  }
}

TEST(ParseU64Decimal, EdgeCases) {
  const std::string bad(text_bad_nonce);
  // The rules differ from the 256-bit parser: empty text is an error here and not 0, one leading
  // '+' is accepted, and overflow answers the same text as any other bad input.
  const DecimalCase cases[] = {
      {"'+' and 5", "+5", "5"},
      {"42 between blanks", " 42 ", "42"},
      {"leading zeros", "0042", "42"},
      {"zero", "0", "0"},
      {"the largest u64", "18446744073709551615", "18446744073709551615"},
      {"empty", "", bad},
      {"blanks only", "  ", bad},
      {"'+' alone", "+", bad},
      {"'-' alone", "-", bad},
      {"'-' and 0", "-0", bad},
      {"two '+'", "++5", bad},
      {"2^64", "18446744073709551616", bad},
      {"far beyond 2^64", "99999999999999999999999", bad},
      {"two digits with a blank between", "4 2", bad},
      {"hex", "0x10", bad},
  };
  for (const DecimalCase& c : cases) {
    auto parsed = parse_u64_decimal(c.text);
    EXPECT_EQ(parsed.ok() ? std::to_string(parsed.value()) : parsed.error(), c.bytes_or_error) << c.why;
  }
}

TEST(PowHashText, FirstFailureInArgumentOrderAndTheDigest) {
  const std::string bad_challenge = "zz";
  const std::string good_challenge = "0x" + std::string(64, '1');
  // Later arguments are left bad as well, so the error shows which one was parsed first. The first
  // call has three bad arguments and answers for the challenge, the second answers for the
  // 41-digit address, and the third reaches the nonce.
  EXPECT_EQ(pow_hash_text(bad_challenge, "0x" + std::string(41, '2'), "x").error(), text_bad_hex);
  EXPECT_EQ(pow_hash_text(good_challenge, "0x" + std::string(41, '2'), "x").error(),
            text_value_too_long);
  EXPECT_EQ(pow_hash_text(good_challenge, "22", "-1").error(), text_bad_nonce);

  // Same digest as pow_digest of the parsed values; the text form is checked in the digest test.
  auto text = pow_hash_text(" 0x" + std::string(64, '0') + " ", "", "+0");
  ASSERT_TRUE(text.ok());
  // The padded zero challenge, the empty address and "+0" all parse to zero, so this is the digest
  // of the all-zero job.
  EXPECT_EQ(text.value(), "0x7733ef1f65c467ebbbb75072ade6f3677cc49a146089f0a95abd1e4015c837b9")
      << "all-zero job, nonce 0 (python3-pycryptodome)";
}

TEST(TextForms, HexAndDecimal) {
  EXPECT_EQ(to_hex_prefixed(Bytes32{}), "0x" + zeros(64));
  Bytes32 bytes{};
  // Setting only the outer bytes checks the byte order and that 0x05 keeps its leading zero: "ab",
  // 60 zeros for the 30 bytes between, then "05".
  bytes[0] = 0xAB;
  bytes[31] = 0x05;
  EXPECT_EQ(to_hex_prefixed(bytes), "0xab" + zeros(60) + "05");
  EXPECT_EQ(u64_decimal_text(0), "0");
  EXPECT_EQ(u64_decimal_text(42), "42");
  EXPECT_EQ(u64_decimal_text(UINT64_MAX), "18446744073709551615");
  EXPECT_NE(keccak_text(" a"), keccak_text("a")) << "the keccak text is hashed untrimmed";
}

}  // namespace
}  // namespace tarsel::pow
