// Helpers shared by the manifest suites: files on disk, an independent SHA-256, fixtures.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/asset_provider.h"

namespace tarsel::manifest {
// Generated from tests/unit/fixtures/manifest/site by the same generator as the program's set.
AssetProvider fixture_site_assets();
}  // namespace tarsel::manifest

namespace tarsel::testing {

inline std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// "'sha256-<Base64>'" computed with OpenSSL, independently of the build-time tool.
inline std::string openssl_digest_expression(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length)) + "'";
}

inline const std::string kUiDir = TARSEL_TEST_UI_DIR;
inline const std::string kSourceDir = TARSEL_TEST_SOURCE_DIR;

// The four page files, in the asset table's order.
inline const std::vector<std::string> kPageFiles = {"/index.html", "/i18n.js", "/logo.svg", "/app.js"};

// A page file as the build embeds it: the bytes of ui/, except that app.js carries the configured
// service address on its `const DEFAULT_API = '…';` line (the shipped address when the build
// sets none, and when the page has no such line yet).
inline const std::string kServiceUrl = TARSEL_TEST_SERVICE_URL;
inline const std::string kDefaultApiLine = "  const DEFAULT_API = 'https://api.tarsel.network';";

inline std::optional<std::vector<std::uint8_t>> read_page_file(const std::string& key) {
  auto bytes = read_bytes(kUiDir + key);
  if (!bytes || key != "/app.js") return bytes;
  std::string text = as_text(*bytes);
  const std::size_t at = text.find(kDefaultApiLine + "\n");
  if (at == std::string::npos) return bytes;
  text.replace(at, kDefaultApiLine.size(), "  const DEFAULT_API = '" + kServiceUrl + "';");
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline bool ui_present() {
  for (const std::string& key : kPageFiles) {
    if (!read_bytes(kUiDir + key)) return false;
  }
  return true;
}

}  // namespace tarsel::testing
