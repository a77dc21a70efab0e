// The invoke key: its encoding, its randomness source and its comparison.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "host/gtk/invoke_key.h"
#include "host/gtk/page_scripts.h"

namespace tarsel::host::gtk {
namespace {

// Follows the invoke key from raw bytes to the page: encoding, generation, comparison and
// placement in the scripts. `make_invoke_key` takes its random source as an argument, so one test
// uses the system's and another one that fails. The tests share no state and can run in any order.
TEST(InvokeKey, Z85MatchesThePublishedVector) {
  // The test vector of the ZeroMQ Z85 specification (RFC 32).
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

TEST(InvokeKey, IsTwentyCharactersSafeInScriptsAndHeaders) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> key = make_invoke_key(system_random);
    ASSERT_TRUE(key);
    ASSERT_EQ(key.value().size(), kInvokeKeyLength);
    for (const char c : key.value()) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f) << c;
      // These characters could end or escape a quoted script string, and the scripts hold the key
      // in single quotes.
      EXPECT_TRUE(c != '\'' && c != '"' && c != '\\' && c != '`') << c;
    }
    seen.insert(key.value());
  }
  // The set drops duplicates, so a size of 64 means that no key came up twice.
  EXPECT_EQ(seen.size(), 64u) << "two launches must get two different keys";
}

TEST(InvokeKey, AFailingRandomSourceIsReported) {
  const RandomSource failing = [](std::span<std::uint8_t>) -> Status { return error_text("getrandom: No entropy"); };
  Result<std::string> key = make_invoke_key(failing);
  ASSERT_FALSE(key);
  // The source's own text must arrive unchanged.
  EXPECT_EQ(key.error(), "getrandom: No entropy");
}

TEST(InvokeKey, ComparisonIsExact) {
  EXPECT_TRUE(invoke_keys_equal("abcdefghij0123456789", "abcdefghij0123456789"));
  // One character short, then a different case in the first letter, then empty: neither a matching
  // prefix nor a case-blind match is enough.
  EXPECT_FALSE(invoke_keys_equal("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(invoke_keys_equal("abcdefghij0123456789", "Abcdefghij0123456789"));
  EXPECT_FALSE(invoke_keys_equal("abcdefghij0123456789", ""));
}

TEST(PageScripts, CarryTheKeyOnlyWhereNeeded) {
  // Has "KEY" in several places, so the last check below also notices a mere fragment of it.
  const std::string key = "KEY.key-KEY:key+KEY=";
  const std::string bridge = render_bridge_script(key);
  const std::string relay = render_relay_script(key);
  EXPECT_NE(bridge.find("'" + key + "'"), std::string::npos);
  EXPECT_NE(relay.find("'" + key + "'"), std::string::npos);
  // No placeholder may be left unfilled.
  EXPECT_EQ(bridge.find("@INVOKE_KEY@"), std::string::npos);
  EXPECT_EQ(std::string(opener_script()).find(key), std::string::npos);
  // The bridge's own message to the relay never holds the key: page listeners can see it.
  const auto send_at = bridge.find("function sendMessage");
  const auto send_end = bridge.find("async function sendFetch");
  // `substr` throws when its start is `npos`, so a renamed function has to stop the test here.
  ASSERT_NE(send_at, std::string::npos);
  EXPECT_EQ(bridge.substr(send_at, send_end - send_at).find("KEY"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::host::gtk
