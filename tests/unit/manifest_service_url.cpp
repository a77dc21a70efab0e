// The service address build setting: the embedder writes the configured address into the one
// `const DEFAULT_API = '…';` line of app.js before compressing and digesting it, and refuses
// addresses that are not plain http(s) addresses or that it has nowhere to write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manifest/asset_provider.h"
#include "manifest_test_support.h"

namespace tarsel::manifest {
AssetProvider fixture_service_site_assets();  // the fixture site embedded with http://127.0.0.1:8787
}  // namespace tarsel::manifest

namespace tarsel::manifest {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::openssl_digest_expression;
using testing::read_bytes;

const std::string kServiceSite = TARSEL_TEST_SERVICE_SITE;
const std::string& kDefaultLine = testing::kDefaultApiLine;

std::string script_digest_of(const AssetProvider& assets, const std::string& key) {
  // Digests are in path order of the scripts; find the one whose text matches.
  std::vector<std::string> keys;
  for (const AssetEntry& e : assets.iterate()) {
    if (std::string_view(e.key).ends_with(".js")) keys.emplace_back(e.key);
  }
  std::sort(keys.begin(), keys.end());
  const auto digests = assets.script_digests("/index.html");
  for (std::size_t i = 0; i < keys.size() && i < digests.size(); ++i) {
    if (keys[i] == key) return std::string(digests[i].text);
  }
  return {};
}

TEST(ServiceUrl, FixtureAppJsGetsTheAddressOnItsOneLineAndTheDigestFollows) {
  const AssetProvider assets = fixture_service_site_assets();
  const auto expected = read_bytes(std::string(TARSEL_TEST_SERVICE_EXPECTED));
  ASSERT_TRUE(expected);
  const auto app = assets.get("/app.js");
  ASSERT_TRUE(app);
  EXPECT_EQ(as_text(*app), as_text(*expected)) << "only the DEFAULT_API line changes";
  EXPECT_EQ(script_digest_of(assets, "/app.js"), openssl_digest_expression(*expected));
  EXPECT_NE(script_digest_of(assets, "/app.js"), openssl_digest_expression(*read_bytes(kServiceSite + "/app.js")));
  // Other files keep the default address, even where it is written out.
  EXPECT_EQ(assets.get("/index.html"), read_bytes(kServiceSite + "/index.html"));
}

// The program's own page: the embedded app.js holds the configured address (once the page has
// the line; the placeholder page without it is accepted only with the default address).
TEST(ServiceUrl, ProgramAppJsHoldsTheConfiguredAddressAndItsDigest) {
  if (!testing::ui_present()) GTEST_SKIP() << "ui/ page files not present";
  const AssetProvider assets = embedded_assets();
  const auto disk = read_bytes(testing::kUiDir + "/app.js");
  const auto embedded = assets.get("/app.js");
  ASSERT_TRUE(disk && embedded);
  const std::string line = "  const DEFAULT_API = '" + testing::kServiceUrl + "';\n";
  if (as_text(*disk).find(kDefaultLine + "\n") == std::string::npos) {
    EXPECT_EQ(testing::kServiceUrl, "https://api.tarsel.network") << "app.js has no DEFAULT_API line to write into";
    EXPECT_EQ(*embedded, *disk);
  } else {
    EXPECT_NE(as_text(*embedded).find(line), std::string::npos) << "the configured address is embedded";
    EXPECT_EQ(*embedded, *testing::read_page_file("/app.js"));
  }
  EXPECT_EQ(script_digest_of(assets, "/app.js"), openssl_digest_expression(*embedded));
}

// Runs the embedder on `input` with the given address; its exit status and what it printed.
struct EmbedRun {
  int status = -1;
  std::string output;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

EmbedRun embed(const fs::path& input, const fs::path& output, const std::string& url) {
  const std::string command = quoted(TARSEL_TEST_EMBED_ASSETS) + " --input " + quoted(input.string()) +
                              " --output " + quoted(output.string()) + " --function f --service-url " +
                              quoted(url) + " 2>&1";
  EmbedRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarsel-service-url.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(path / "in");
    std::ofstream(path / "in" / name, std::ios::binary) << text;
  }
};

TEST(ServiceUrl, EmbedderRefusesAddressesThatAreNotPlainHttpAddresses) {
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    const char* why;
    std::string url;
  };
  const std::vector<Case> refused = {
      {"no scheme", "api.example.net"},
      {"another scheme", "ftp://api.example.net"},
      {"script scheme", "javascript:alert(1)"},
      {"upper-case scheme is not the form the page compares", "HTTPS://api.example.net"},
      {"no host", "https://"},
      {"no host before the path", "http:///api"},
      {"trailing slash", "https://api.example.net/"},
      {"trailing slash after a path", "http://127.0.0.1:8787/v1/"},
      {"single quote ends the literal", "https://api.example.net/'+alert(1)+'"},
      {"double quote", "https://api.example.net/\"x"},
      {"backslash", "https://api.example.net\\x"},
      {"new line", "https://api.example.net\nalert(1)"},
      {"tab", "https://api.example.net\t"},
      {"space", "https://api example.net"},
      {"non-ASCII (U+2028 ends a script line)", "https://api.example.net/\xE2\x80\xA8"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    const EmbedRun run = embed(kServiceSite, dir.path / "out.cpp", c.url);
    EXPECT_NE(run.status, 0) << c.why;
    EXPECT_NE(run.output.find("TARSEL_SERVICE_URL"), std::string::npos) << c.why << ": " << run.output;
    EXPECT_FALSE(fs::exists(dir.path / "out.cpp")) << c.why;
  }
  for (const std::string url : {"https://api.example.net", "http://127.0.0.1:8787", "http://localhost:1/v1",
                                "https://[::1]:8443/base"}) {
    const EmbedRun run = embed(kServiceSite, dir.path / "ok.cpp", url);
    EXPECT_EQ(run.status, 0) << url << ": " << run.output;
  }
}

TEST(ServiceUrl, EmbedderNeedsExactlyOneLineToWriteAnAddressOtherThanTheDefault) {
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The placeholder page of today: no DEFAULT_API line.
  dir.write("app.js", "console.log('placeholder');\n");
  EmbedRun run = embed(dir.path / "in", dir.path / "a.cpp", "https://api.tarsel.network");
  EXPECT_EQ(run.status, 0) << "the default address needs no line: " << run.output;
  run = embed(dir.path / "in", dir.path / "b.cpp", "http://127.0.0.1:8787");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("no line"), std::string::npos) << run.output;

  // The line written twice: ambiguous, refused even for the default.
  dir.write("app.js", kDefaultLine + "\n" + kDefaultLine + "\n");
  for (const std::string url : {"http://127.0.0.1:8787", "https://api.tarsel.network"}) {
    run = embed(dir.path / "in", dir.path / "c.cpp", url);
    EXPECT_NE(run.status, 0) << url;
    EXPECT_NE(run.output.find("2 times"), std::string::npos) << run.output;
  }

  // No app.js at all.
  fs::remove(dir.path / "in" / "app.js");
  dir.write("index.html", "<!DOCTYPE html>\n");
  run = embed(dir.path / "in", dir.path / "d.cpp", "http://127.0.0.1:8787");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("no app.js"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(dir.path / "d.cpp"));
}

}  // namespace
}  // namespace tarsel::manifest
