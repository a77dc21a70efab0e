// The embedded page files: exact bytes, exact-match keys, valid single Brotli streams, script
// digests checked against OpenSSL, table order, and damaged streams answering nothing.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "manifest/asset_provider.h"
#include "manifest_test_support.h"

namespace tarsel::manifest {
namespace {

using testing::as_text;
using testing::kPageFiles;
using testing::kUiDir;
using testing::read_bytes;

// Asset lookups are checked against three kinds of table: the embedded page files compared with
// ui/ on disk, a fixture site passed through the same provider type, and one-entry tables built by
// hand around damaged streams. find and iterate expose entries as stored, while get answers the
// decoded bytes or nothing. Tests on the embedded files begin with this macro; it has to be a
// macro because GTEST_SKIP returns from the function it is written in, which must be the test
// body.
#define REQUIRE_UI()                                                            \
  do {                                                                          \
    if (!testing::ui_present()) GTEST_SKIP() << "ui/ page files not present"; \
  } while (false)

TEST(EmbeddedAssets, GetAnswersExactlyTheBytesOfEachPageFile) {
  REQUIRE_UI();
  const AssetProvider assets = embedded_assets();
  for (const std::string& key : kPageFiles) {
    const auto expected = testing::read_page_file(key);
    ASSERT_TRUE(expected) << key;
    const auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, *expected) << key;
  }
  // The loop only proves equality with the disk; this pins the start of the page itself.
  EXPECT_TRUE(as_text(*assets.get("/index.html")).starts_with("<!DOCTYPE html>"));
}

TEST(EmbeddedAssets, KeysMatchExactlyAndCaseSensitively) {
  REQUIRE_UI();
  const AssetProvider assets = embedded_assets();
  // get and find are both asked for each key, so a lenient match in either one shows up.
  for (const std::string_view miss : {
           "index.html",     // no leading "/"
           "/INDEX.HTML",    // keys are case-sensitive
           "/index.html/",   // no normalisation in the provider
           "/index.htm",     // a prefix of a key is not the key
           "/index.html ",   // nor a key with something after it
           "/",              // the responder, not the provider, maps "/" to the skeleton
           "",
       }) {
    EXPECT_FALSE(assets.get(miss)) << '"' << miss << '"';
    EXPECT_EQ(assets.find(miss), nullptr) << '"' << miss << '"';
  }
}

TEST(EmbeddedAssets, EachStoredValueIsOneCompleteBrotliStreamWithA22BitWindow) {
  REQUIRE_UI();
  const AssetProvider assets = embedded_assets();
  for (const AssetEntry& entry : assets.iterate()) {
    ASSERT_FALSE(entry.compressed.empty()) << entry.key;
    // The low six bits 0x1B: window 22 bits, and the first meta-block is the last one and not
    // empty. The top two bits count the nibbles of its length (4 up to 64 KiB, then 5 and 6).
    EXPECT_EQ(entry.compressed[0] & 0x3F, 0x1B) << entry.key;
    const auto plain = testing::read_page_file(std::string(entry.key));
    ASSERT_TRUE(plain) << entry.key;
    // libbrotli's one-shot decoder, with exactly the plain size: fails on extra or missing bytes.
    std::vector<std::uint8_t> decoded(plain->size());
    std::size_t decoded_size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded_size,
                                      decoded.data()),
              BROTLI_DECODER_RESULT_SUCCESS)
        << entry.key;
    EXPECT_EQ(decoded_size, plain->size()) << entry.key;
    EXPECT_EQ(decoded, *plain) << entry.key;
  }
}

TEST(EmbeddedAssets, ScriptDigestsAreTheSha256OfAppJsThenI18nJs) {
  REQUIRE_UI();
  const AssetProvider assets = embedded_assets();
  const std::string app = testing::openssl_digest_expression(*testing::read_page_file("/app.js"));
  const std::string i18n = testing::openssl_digest_expression(*testing::read_page_file("/i18n.js"));
  // The page argument does not select anything here: an unknown page and an empty one get the same
  // two digests as the start page.
  for (const std::string_view page : {"/index.html", "/other.html", ""}) {
    const std::vector<ScriptDigest> digests = assets.script_digests(page);
    ASSERT_EQ(digests.size(), 2U) << page;
    EXPECT_EQ(digests[0].text, app) << page;
    EXPECT_EQ(digests[1].text, i18n) << page;
    for (const ScriptDigest& d : digests) {
      EXPECT_EQ(d.kind, ScriptDigest::Kind::script);
      // A SHA-256 digest is 32 bytes, 44 characters in padded base64. The quoted form puts 8
      // characters ('sha256-) before it and a closing quote after it: 8 + 44 + 1 = 53.
      EXPECT_EQ(d.text.size(), 53U);
    }
  }
}

TEST(EmbeddedAssets, IterateYieldsTheFourPairsInTableOrderAsStored) {
  REQUIRE_UI();
  const AssetProvider assets = embedded_assets();
  const auto entries = assets.iterate();
  // Must stop the test on a mismatch, since the loop uses the same index on both lists.
  ASSERT_EQ(entries.size(), kPageFiles.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, kPageFiles[i]);
    const AssetEntry* found = assets.find(kPageFiles[i]);
    ASSERT_NE(found, nullptr);
    // Addresses are compared, not contents: a lookup and the iteration have to lead to the same
    // stored stream.
    EXPECT_EQ(found->compressed.data(), entries[i].compressed.data()) << "iterate gives the stored bytes";
  }
}

TEST(EmbeddedAssets, GeneratorPutsTheNamedFilesFirstThenTheRestInPathOrder) {
  // The fixture site does not depend on ui/, so this test is never skipped for missing page files.
  const AssetProvider assets = fixture_site_assets();
  std::vector<std::string> keys;
  for (const AssetEntry& entry : assets.iterate()) keys.emplace_back(entry.key);
  // The first four keys keep a fixed order that is not alphabetical; sorting starts at
  // /about.html. The last key holds a plain space, so keys are stored as file paths and not
  // percent-encoded.
  const std::vector<std::string> expected = {"/index.html", "/i18n.js",     "/logo.svg",       "/app.js",
                                             "/about.html", "/blob.unknownext", "/docs/index.html",
                                             "/latin1.html", "/pad55.js",   "/pad56.js",
                                             "/pad64.js",   "/picture.dat", "/space name.txt"};
  EXPECT_EQ(keys, expected);
  for (const std::string& key : expected) {
    const auto plain = read_bytes(std::string(TARSEL_TEST_FIXTURE_SITE) + key);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(assets.get(key), plain) << key;
  }
}

// The generator's own SHA-256 against OpenSSL on scripts whose lengths sit at the padding
// boundaries (55, 56 and 64 bytes need one, two and two blocks).
TEST(EmbeddedAssets, GeneratorDigestsEveryScriptInPathOrder) {
  const AssetProvider assets = fixture_site_assets();
  // Digest order differs from table order: the table lists /i18n.js before /app.js, the digests
  // come sorted by path. SHA-256 padding adds at least 9 bytes, so 55 + 9 = 64 fills one block
  // exactly and 56 + 9 = 65 spills into a second.
  const std::vector<std::string> scripts = {"/app.js", "/i18n.js", "/pad55.js", "/pad56.js", "/pad64.js"};
  const std::vector<ScriptDigest> digests = assets.script_digests("/index.html");
  ASSERT_EQ(digests.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const auto plain = read_bytes(std::string(TARSEL_TEST_FIXTURE_SITE) + scripts[i]);
    ASSERT_TRUE(plain) << scripts[i];
    EXPECT_EQ(digests[i].text, testing::openssl_digest_expression(*plain)) << scripts[i];
  }
}

// A one-entry table holding `stream` under "/x".
struct SingleEntry {
  // Stream, entry and slot array are members of one object, so they stay alive as long as the
  // test's local table does, while the provider made from them is in use.
  std::vector<std::uint8_t> stream;
  std::array<AssetEntry, 1> entries{};
  std::array<std::uint16_t, 1> slots{1};
  AssetProvider provider() {
    // Filled here and not at construction, so a test can write SingleEntry{stream} and leave the
    // other members to their defaults.
    entries[0] = AssetEntry{"/x", stream};
    return AssetProvider(AssetTable{entries, slots, 0}, {});
  }
};

TEST(EmbeddedAssets, AStreamThatDoesNotDecodeCompletelyAnswersNothing) {
  const AssetProvider site = fixture_site_assets();
  const AssetEntry* index = site.find("/index.html");
  ASSERT_NE(index, nullptr);
  // A copy of the intact stream, from which the damaged variants are cut or extended.
  const std::vector<std::uint8_t> good(index->compressed.begin(), index->compressed.end());

  struct Case {
    const char* why;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Case> cases = {
      {"truncated by one byte", {good.begin(), good.end() - 1}},
      {"only the first byte", {good.begin(), good.begin() + 1}},
      {"followed by a stray byte", good},
      {"no bytes at all", {}},
      {"not Brotli", {'<', 'h', 't', 'm', 'l', '>', 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // Completes the "followed by a stray byte" row, which starts as the intact stream. The index
  // ties this line to the order of the rows above.
  cases[2].stream.push_back(0x00);
  for (Case& c : cases) {
    SingleEntry table{std::move(c.stream)};
    EXPECT_FALSE(table.provider().get("/x")) << c.why;
  }
  // Without this control the refusals above could come from a wrongly built table instead of the
  // stream.
  SingleEntry control{good};
  EXPECT_TRUE(control.provider().get("/x")) << "the same table with the intact stream answers";
}

TEST(EmbeddedAssets, AnEmptyProviderAnswersNothing) {
  const AssetProvider empty;
  // Called on a provider with no table to show that this leaves it usable and still empty.
  empty.setup();
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_TRUE(empty.iterate().empty());
  EXPECT_TRUE(empty.script_digests("/index.html").empty());
}

}  // namespace
}  // namespace tarsel::manifest
