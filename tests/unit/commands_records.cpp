// The JSON answer records and the writer under them: fixed key order, the float form that
// always reads back as a float, null for values that are not finite, string escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "main/json_writer.h"
#include "main/records.h"
#include "main/reply.h"

namespace tarsel::app {
namespace {

// The writer puts its text into a string the caller supplies; this wrapper starts from an empty
// one, so that the tests compare the number's text alone.
std::string f64_text(double value) {
  std::string out;
  write_json_f64(out, value);
  return out;
}

TEST(JsonFloat, ShortestFormThatReadsAsAFloat) {
  struct Case {
    double value;
    const char* text;
    const char* why;
  };
  // The pair 1e15 and 1e16 marks the switch from positional digits to an exponent. Whole values in
  // positional form get ".0", while a form with an exponent needs none, as it already reads as a
  // float.
  const Case cases[] = {
      {0.0, "0.0", "zero keeps a fraction (to_chars alone gives 0)"},
      {1'000'000.0, "1000000.0", "a whole rate keeps its digits (to_chars alone gives 1e+06)"},
      {2.5, "2.5", "an ordinary fraction"},
      {123456.789, "123456.789", "digits on both sides"},
      {0.1, "0.1", "shortest round trip, not 0.1000000000000000055"},
      {0.001234, "0.001234", "small values stay positional"},
      {1e15, "1000000000000000.0", "the largest magnitude written positionally"},
      {1e16, "1e16", "larger magnitudes switch to an exponent"},
      {1.5e300, "1.5e300", "a fraction with an exponent"},
      {1e-7, "1e-7", "tiny values get a negative exponent"},
      {-2.5, "-2.5", "a sign is kept"},
      {5e-324, "5e-324", "the smallest subnormal"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "the largest double"},
  };
  for (const auto& c : cases) {
    const std::string text = f64_text(c.value);
    EXPECT_EQ(text, c.text) << c.why;
    const auto parsed = nlohmann::json::parse(text);
    // Without a fraction or an exponent the parser would take the text for an integer, as with
    // "1000000".
    EXPECT_TRUE(parsed.is_number_float()) << text;
    // Compared exactly, with no tolerance: the shortest form must still lead back to the very same
    // double.
    EXPECT_EQ(parsed.get<double>(), c.value) << text;
  }
}

TEST(JsonFloat, NotFiniteIsNull) {
  // JSON has no notation for NaN or infinity, so null is what keeps the surrounding document
  // readable.
  EXPECT_EQ(f64_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonFloat, PlainDecimalDescriptionHasNoExponentAndNoAddedFraction) {
  EXPECT_EQ(plain_shortest_decimal(2.5), "2.5");
  // The value is 2^64, 18446744073709551616. The shortest digits that identify this double are
  // 18446744073709552, and zeros fill the remaining places, so the text is not the exact value.
  EXPECT_EQ(plain_shortest_decimal(18446744073709551616.0), "18446744073709552000");
  // Unlike the JSON form, which would be "3.0", this description adds no fraction.
  EXPECT_EQ(plain_shortest_decimal(3.0), "3");
  EXPECT_EQ(plain_shortest_decimal(1e-7), "0.0000001");
  // The literal has no double of its own and rounds to -2^63; the shortest digits of that are then
  // padded with zeros as above.
  EXPECT_EQ(plain_shortest_decimal(-9223372036854775809.0), "-9223372036854776000");
  EXPECT_EQ(plain_shortest_decimal(1e21), "1000000000000000000000");
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  std::string out;
  // The length 13 counts the bytes of the literal up to and including 0x7f.
  write_json_string(out, std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f", 13) + "é€");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f" "é€\"");
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f", 13) + "é€");

  std::string zero;
  // Built from a count and a character, because a literal alone would end at the zero byte.
  write_json_string(zero, std::string(1, '\0'));
  EXPECT_EQ(zero, "\"\\u0000\"");
}

// Expected texts: Unicode's own examples of U+FFFD substitution of maximal subparts (The
// Unicode Standard, ch. 3, Tables 3-8 to 3-11 and the example before them), confirmed with
// Python's bytes.decode("utf-8", "replace"). "~" stands for U+FFFD in the expectations.
TEST(JsonString, BytesThatAreNotUtf8BecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string text;  // with "~" for U+FFFD
  };
  // In the first case F1 80 80, E1 80 and C2 are each the start of a sequence that breaks off, so
  // each gives one replacement: "a~~~b". In C0 AF, by contrast, C0 can start nothing and AF stands
  // alone, which makes two.
  const Case cases[] = {
      {"chapter 3 example: truncated 4- and 3-byte forms, lone lead, stray continuations",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a~~~b~c~~d"},
      {"table 3-8: overlong forms are replaced byte by byte",
       "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", "~~~~~~~~A"},
      {"table 3-9: encoded surrogates are replaced byte by byte",
       "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", "~~~~~~~~A"},
      {"table 3-10: beyond U+10FFFF, an invalid byte, stray continuations",
       "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "~~~~~A~~B"},
      {"table 3-11: truncated sequences are one replacement each",
       "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "~~~~A"},
      {"lead bytes F5 and above never start a sequence", "\xF5\x80\x80\x80", "~~~~"},
      {"a sequence cut off by the end of the text", "ok\xE0\xA0", "ok~"},
      {"well-formed text around a bad byte is kept", "\xC3\xA9\xFF\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9~\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string expected = "\"";
    // Turns the table's "~" into the three bytes of U+FFFD, so a case cannot use a real tilde in
    // its expected text.
    for (const char ch : c.text) expected += ch == '~' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
    expected += '"';
    std::string out;
    write_json_string(out, c.bytes);
    EXPECT_EQ(out, expected) << c.why;
    EXPECT_TRUE(nlohmann::json::accept(out)) << c.why << ": the strict parser accepts it";
  }

  // Escapes and the repair together: the escaping rule applies to the repaired text.
  std::string mixed;
  write_json_string(mixed, "\"\\\xFF\n\x01");
  EXPECT_EQ(mixed, "\"\\\"\\\\\xEF\xBF\xBD\\n\\u0001\"");
}

// Failure texts of the commands (a fault's message, say) reach the page as valid JSON too.
TEST(JsonString, AFailureTextThatIsNotUtf8IsAnsweredAsValidJson) {
  // Filled by the responder's callback, which must have run by the time reply_failure() returns,
  // since the text is compared right after it.
  std::string answer;
  host::CommandRequest request;
  request.command = "miner_benchmark";
  request.responder = std::make_shared<host::Responder>(
      [&](std::string_view, host::CommandReply reply, const host::CallbackIds&) { answer = reply.json; });
  // C3 announces a two-byte character, but "(" cannot continue it. Only C3 is replaced; the
  // parenthesis stays in the text.
  reply_failure(request, "task 7 panicked with message \"\xC3(\"");
  EXPECT_EQ(answer, "\"task 7 panicked with message \\\"\xEF\xBF\xBD(\\\"\"");
  EXPECT_EQ(nlohmann::json::parse(answer).get<std::string>(), "task 7 panicked with message \"\xEF\xBF\xBD(\"");
}

TEST(MinerStatsRecord, BeforeTheFirstStart) {
  // Even with nothing measured, every key is present, and empty lists are written as [] instead of
  // being left out.
  EXPECT_EQ(miner_stats_json(pow::MinerStats{}),
            R"({"running":false,"threads":0,"hashes":0,"hashrate":0.0,"per_thread":[],"job":0,"waiting":true,"uptime":0,"found":[]})");
}

TEST(MinerStatsRecord, RunningWithTwoSolutionsAndANonFiniteRate) {
  pow::MinerStats stats;
  stats.running = true;
  stats.threads = 3;
  // The largest unsigned 64-bit value: it fits neither a signed integer nor a double exactly, so
  // all 20 digits must come from unsigned output.
  stats.hashes = 18446744073709551615u;
  stats.hashrate = 1'000'000.0;
  // The NaN sits in the middle on purpose of position: it must become null in its place, so that
  // the third thread's 0.0 keeps its index.
  stats.per_thread = {250000.5, std::numeric_limits<double>::quiet_NaN(), 0.0};
  stats.job = 7;
  stats.waiting = false;
  stats.uptime = 12;
  // The initialisers give nonce, hash and job in the order of the struct, whereas the JSON text
  // puts the job first.
  stats.found = {
      {"0", "0x" + std::string(64, 'a'), 6},
      {"18446744073709551615", "0x00" + std::string(62, 'f'), 7},
  };
  EXPECT_EQ(miner_stats_json(stats),
            R"({"running":true,"threads":3,"hashes":18446744073709551615,"hashrate":1000000.0,)"
            R"("per_thread":[250000.5,null,0.0],"job":7,"waiting":false,"uptime":12,"found":[)"
            R"({"job":6,"nonce":"0","hash":"0x)" + std::string(64, 'a') + R"("},)"
            R"({"job":7,"nonce":"18446744073709551615","hash":"0x00)" + std::string(62, 'f') + R"("}]})");
}

TEST(MinerStatsRecord, NonFiniteTotalRateLeavesTheRestIntact) {
  pow::MinerStats stats;
  // The total and the per-thread rate are both infinite here; each turns into null by itself and
  // the other members keep their values.
  stats.hashrate = std::numeric_limits<double>::infinity();
  stats.per_thread = {std::numeric_limits<double>::infinity()};
  stats.threads = 1;
  EXPECT_EQ(miner_stats_json(stats),
            R"({"running":false,"threads":1,"hashes":0,"hashrate":null,"per_thread":[null],"job":0,"waiting":true,"uptime":0,"found":[]})");
}

TEST(CpuInfoRecord, ThreadsFirstThenThePlatformTexts) {
  EXPECT_EQ(cpu_info_json({8, "linux", "x86_64", "1.0.0"}),
            R"({"threads":8,"os":"linux","arch":"x86_64","version":"1.0.0"})");
}

TEST(CpuInfoRecord, DescribesThisBuild) {
  const CpuInfo info = cpu_info_now();
  EXPECT_GE(info.threads, 1u);
  // hardware_concurrency() may return 0 when the count is unknown; the record then reports 1.
  EXPECT_EQ(info.threads, std::max<std::uint64_t>(1, std::thread::hardware_concurrency()));
#if defined(__linux__)
  EXPECT_EQ(info.os, "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "x86_64");
#endif
  // The version is compared literally, so this line and the build's version have to change
  // together.
  EXPECT_EQ(info.version, "1.0.0");
}

}  // namespace
}  // namespace tarsel::app
