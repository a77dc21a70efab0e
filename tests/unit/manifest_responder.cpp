// The host's asset responder: which key a request address gets, the content types, the
// headers, and the 500 answer when not even the skeleton exists.
#include <gtest/gtest.h>

#include <string>

#include "host/asset_responder.h"
#include "manifest_test_support.h"

namespace tarsel::host {
namespace {

using testing::as_text;
using testing::read_bytes;

// One request and the file whose bytes it must return. Where no file fits the address, the served
// file is index.html, still with status 200.
struct Route {
  const char* why;
  const char* address;
  const char* served_file;  // relative to the site folder
  const char* content_type;
};

// Requests each address and compares the body with the file read separately from disk, so a wrong
// fallback shows up as differing bytes and not only as a wrong type. The folder decides how the
// expected file is read.
void expect_routes(const manifest::AssetProvider& assets, const std::string& folder,
                   std::initializer_list<Route> routes) {
  for (const Route& r : routes) {
    const AssetResponse response = respond_to_asset_request(assets, r.address);
    // The program's own pages go through read_page_file because the embedded app.js may hold a
    // configured service address where the file on disk has the default. The fixture site is
    // compared with the raw files.
    const auto expected = folder == testing::kUiDir ? testing::read_page_file(std::string("/") + r.served_file)
                                                    : read_bytes(folder + "/" + r.served_file);
    // Ends the whole helper, so the routes after a missing file are not tried.
    ASSERT_TRUE(expected) << r.served_file;
    EXPECT_EQ(response.status, 200) << r.why;
    EXPECT_EQ(response.body, *expected) << r.why << ": " << r.address;
    EXPECT_EQ(response.header("Content-Type"), r.content_type) << r.why;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kAppOrigin) << r.why;
    EXPECT_TRUE(response.header("Content-Security-Policy").empty()) << r.why;
  }
}

// Names that match no file, such as a view's name or "APP.JS", get the skeleton instead of an
// error. An address of another origin gets it too, even when its path names an existing file.
TEST(AssetResponder, PageFilesAndEveryOtherPathOfTheRealPageSet) {
  if (!testing::ui_present()) GTEST_SKIP() << "ui/ page files not present";
  expect_routes(manifest::embedded_assets(), testing::kUiDir,
                {
                    {"bare origin", "tarsel://localhost", "index.html", "text/html"},
                    {"root", "tarsel://localhost/", "index.html", "text/html"},
                    {"the skeleton by name", "tarsel://localhost/index.html", "index.html", "text/html"},
                    {"a view's name", "tarsel://localhost/wallet", "index.html", "text/html"},
                    {"an unknown file", "tarsel://localhost/nope/missing.css", "index.html", "text/html"},
                    {"the logo", "tarsel://localhost/logo.svg", "logo.svg", "image/svg+xml"},
                    {"the page logic", "tarsel://localhost/app.js", "app.js", "text/javascript"},
                    {"the text table", "tarsel://localhost/i18n.js", "i18n.js", "text/javascript"},
                    {"query ignored", "tarsel://localhost/app.js?v=2", "app.js", "text/javascript"},
                    {"one trailing slash removed", "tarsel://localhost/app.js/", "app.js", "text/javascript"},
                    {"case matters: falls back", "tarsel://localhost/APP.JS", "index.html", "text/html"},
                    {"another origin names no path", "https://evil.example/app.js", "index.html", "text/html"},
                    {"an origin merely beginning like ours", "tarsel://localhostx/app.js", "index.html",
                     "text/html"},
                    {"percent escapes decoded", "tarsel://localhost/app%2Ejs", "app.js", "text/javascript"},
                });
}

// "/docs/" first loses its trailing slash; "docs" and "docs.html" do not exist, so
// "docs/index.html" is served. "/about.html" is found at the first step. "%zz" is not a valid
// escape, stays as it is, matches no file and ends at the skeleton. The type of picture.dat comes
// from its content, as its extension does not say image/png.
TEST(AssetResponder, KeyOrderIsPathThenHtmlThenIndexThenSkeleton) {
  expect_routes(manifest::fixture_site_assets(), TARSEL_TEST_FIXTURE_SITE,
                {
                    {"path.html", "tarsel://localhost/about", "about.html", "text/html"},
                    {"path/index.html", "tarsel://localhost/docs", "docs/index.html", "text/html"},
                    {"path/index.html, trailing slash", "tarsel://localhost/docs/", "docs/index.html",
                     "text/html"},
                    {"the path itself first", "tarsel://localhost/about.html", "about.html", "text/html"},
                    {"escaped space", "tarsel://localhost/space%20name.txt", "space name.txt", "text/plain"},
                    {"signature beats extension", "tarsel://localhost/picture.dat", "picture.dat", "image/png"},
                    {"unknown type", "tarsel://localhost/blob.unknownext", "blob.unknownext",
                     "application/octet-stream"},
                    {"invalid escape kept literally", "tarsel://localhost/%zz", "index.html", "text/html"},
                });
}

// Kept apart from the route tables because the body differs from the file on purpose: the invalid
// byte is sent as EF BF BD, the UTF-8 form of U+FFFD.
TEST(AssetResponder, HtmlIsSentAsUtf8WithInvalidBytesReplaced) {
  const AssetResponse response = respond_to_asset_request(manifest::fixture_site_assets(), "tarsel://localhost/latin1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(as_text(response.body), "<p>bad \xEF\xBF\xBD byte</p>\n");
  // Written in lower case, so the lookup of header names has to ignore case.
  EXPECT_EQ(response.header("content-type"), "text/html");
}

TEST(AssetResponder, WithoutASkeletonTheAnswerIs500AssetNotFound) {
  // A default-constructed provider holds no files, so every step of the key order fails, the
  // skeleton included.
  const manifest::AssetProvider empty;
  struct Case {
    const char* address;
    const char* body;
  };
  // The message names the path without its first slash, or index.html for the root. Only one slash
  // is removed, so "//twice" is reported as "/twice".
  for (const Case& c : {Case{"tarsel://localhost/", "asset not found: index.html"},
                        Case{"tarsel://localhost/wallet", "asset not found: wallet"},
                        Case{"tarsel://localhost//twice", "asset not found: /twice"}}) {
    const AssetResponse response = respond_to_asset_request(empty, c.address);
    EXPECT_EQ(response.status, 500) << c.address;
    EXPECT_EQ(as_text(response.body), c.body) << c.address;
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kAppOrigin);
    EXPECT_TRUE(response.header("Content-Security-Policy").empty());
  }
}

// A sequence that begins correctly but breaks off gives one replacement for all its bytes: E2 82
// becomes a single U+FFFD. Bytes that cannot begin or continue a sequence are replaced one by one,
// so C0 AF gives two and the surrogate ED A0 80 gives three. Escapes without two hexadecimal
// digits are copied unchanged.
TEST(AssetResponder, PercentDecodingReplacesBytesThatAreNotUtf8) {
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  };
  for (const Case& c : {
           Case{"a%20b", "a b", "plain escape"},
           Case{"caf%C3%A9", "caf\xC3\xA9", "two-byte UTF-8"},
           Case{"%FF", "\xEF\xBF\xBD", "a byte that never starts UTF-8"},
           Case{"%C3", "\xEF\xBF\xBD", "a truncated sequence"},
           Case{"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD", "overlong form: two replacements"},
           Case{"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a surrogate is not UTF-8"},
           Case{"%E2%82", "\xEF\xBF\xBD", "a truncated three-byte sequence is one replacement"},
           Case{"100%", "100%", "a lone percent stays"},
           Case{"%4", "%4", "a short escape stays"},
           Case{"%g1", "%g1", "not hexadecimal"},
       }) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.why;
  }
}

}  // namespace
}  // namespace tarsel::host
