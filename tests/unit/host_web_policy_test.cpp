// What the window lets its view show, and the repair of texts that are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "host/asset_responder.h"
#include "host/gtk/web_policy.h"

namespace tarsel::host::gtk {
namespace {

// Two tables of literal inputs are run through plain function calls, with no window or loop
// involved. The first gives judge_navigation an address and a flag saying whether the user
// followed a link; the same https address goes to the opener with the flag set and is refused
// without it. The second sends byte strings through utf8_lossy and is_valid_utf8, which must agree
// on what counts as valid.
TEST(Navigation, OnlyTheAppsOwnPagesStayInTheView) {
  using V = NavigationVerdict;
  struct Case {
    const char* address;
    bool user_link;
    V verdict;
    const char* why;
  } cases[] = {
      {"tarsel://localhost/index.html", false, V::allow, "the start page"},
      {"tarsel://localhost/", true, V::allow, "a link inside the app"},
      {"about:blank", false, V::allow, "an empty frame"},
      {"about:srcdoc", false, V::allow, "a frame written inline"},
      {"https://example.com/", true, V::to_opener, "a followed link to the web"},
      {"http://127.0.0.1:8080/page", true, V::to_opener, "a followed link to a local server"},
      {"mailto:someone@example.com", true, V::to_opener, "mail"},
      {"tel:+41000000", true, V::to_opener, "telephone"},
      {"https://example.com/", false, V::refuse, "a frame or script loading a remote page opens nothing"},
      {"file:///etc/passwd", true, V::refuse, "a file, even from a link"},
      {"data:text/html,<p>x</p>", true, V::refuse, "data"},
      {"blob:tarsel://localhost/1234", false, V::refuse, "blob"},
      {"javascript:alert(1)", true, V::refuse, "script address"},
      {"ftp://example.com/", true, V::refuse, "another scheme"},
      {"tarsel://localhost.evil/", false, V::refuse, "another host on the app scheme"},
      {"tarsel://other/", false, V::refuse, "another host on the app scheme"},
      {"ipc://localhost/cpu_info", false, V::refuse, "the command scheme is no page"},
      {"HTTPS://example.com/", true, V::refuse, "not in WebKit's normal form"},
      {"", false, V::refuse, "no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.address, c.user_link), c.verdict) << c.why;
}

// Expected texts: Python's bytes.decode("utf-8", "replace"), which follows the same Unicode
// practice (one U+FFFD per maximal ill-formed subpart); the first case is the example of
// Unicode's chapter 3 (U+FFFD substitution).
TEST(Utf8, WhatIsNotUtf8BecomesTheReplacementCharacter) {
  // U+FFFD in UTF-8, three bytes; a row repeats it once per expected replacement.
  const std::string r = "\xef\xbf\xbd";
  // Both texts are std::string so that the row with a NUL keeps its three bytes. In the first row
  // F1 80 80, E1 80 and C2 are each a cut-off sequence and give one replacement apiece, while the
  // lone 80 BF gives two. Its literals are split because a hex escape would swallow a following b,
  // c or d.
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  } cases[] = {
      {"a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d", "Unicode's example"},
      {"\xc0\xaf", r + r, "overlong two-byte form"},
      {"\xe0\x80\x80", r + r + r, "overlong three-byte form"},
      {"\xed\xa0\x80", r + r + r, "a surrogate written as UTF-8"},
      {"\xf4\x90\x80\x80", r + r + r + r, "beyond U+10FFFF"},
      {"\xe2\x82", r, "truncated at the end"},
      {"\xf0\x9f\x98", r, "truncated four-byte form"},
      {"\xff", r, "never a UTF-8 byte"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", "valid text stays as it is"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is valid UTF-8 (JSON escapes it)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::utf8_lossy(c.in), c.out) << c.why;
    // No separate column is needed: repair changes a text exactly when it is ill-formed, so an
    // unchanged output means valid input.
    EXPECT_EQ(host::is_valid_utf8(c.in), c.in == c.out) << c.why;
  }
}

}  // namespace
}  // namespace tarsel::host::gtk
