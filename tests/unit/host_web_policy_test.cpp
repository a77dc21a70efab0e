// What the window lets its view show, and the repair of texts that are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "host/asset_responder.h"
#include "host/gtk/web_policy.h"

namespace tarsel::host::gtk {
namespace {

// Facts of a navigation, written as the rows below need them.
constexpr NavigationFacts kScript{};                                   // a sub-frame's load, no click
// The three values are, in order: the load comes from a link, it happens during a person's click,
// and it targets the main frame. They are set by position and are all booleans, so swapping two
// fields in NavigationFacts would still compile and silently change what the rows mean.
constexpr NavigationFacts kScriptTop{false, false, true};              // the main frame, no click
constexpr NavigationFacts kClickTop{true, true, true};                 // a person's link in the main frame
constexpr NavigationFacts kScriptClickTop{true, false, true};          // a script's click, main frame
constexpr NavigationFacts kClickSub{true, true, false};                // a person's link in a sub-frame
constexpr NavigationFacts kScriptClickSub{true, false, false};         // a script's click in a sub-frame
// Like kScriptClickTop and kClickSub, this differs from kClickTop in one value, so the three
// together show that each fact is needed on its own.
constexpr NavigationFacts kGestureTop{false, true, true};              // during a click, not a link

struct NavigationCase {
  const char* address;
  NavigationFacts facts;
  NavigationVerdict verdict;
  // Printed when a row fails; the rows of a table share one check, so the reported source position
  // alone does not tell them apart.
  const char* why;
};

TEST(Navigation, OnlyTheAppsOwnPagesStayInTheMainFrame) {
  using V = NavigationVerdict;
  const NavigationCase cases[] = {
      {"tarsel://localhost/index.html", kScriptTop, V::allow, "the start page"},
      {"tarsel://localhost/", kClickTop, V::allow, "a link inside the app"},
      {"tarsel://localhost/index.html", kScript, V::allow, "an app page in a frame"},
      {"about:blank", kScript, V::allow, "an empty sub-frame"},
      {"about:srcdoc", kScript, V::allow, "a sub-frame written inline"},
      {"about:blank", kScriptTop, V::refuse, "an empty main frame has no bridge and leaves the engine running"},
      {"about:blank", kClickTop, V::refuse, "not even from a person's link"},
      {"about:srcdoc", kScriptTop, V::refuse, "the main frame is never written inline"},
      {"about:blank#x", kScript, V::refuse, "only the two exact addresses"},
      {"file:///etc/passwd", kClickTop, V::refuse, "a file, even from a link"},
      {"data:text/html,<p>x</p>", kClickTop, V::refuse, "data"},
      {"blob:tarsel://localhost/1234", kScriptTop, V::refuse, "blob"},
      {"javascript:alert(1)", kClickTop, V::refuse, "script address"},
      {"ftp://example.com/", kClickTop, V::refuse, "another scheme"},
      {"tarsel://localhost.evil/", kScriptTop, V::refuse, "another host on the app scheme"},
      {"tarsel://other/", kScript, V::refuse, "another host on the app scheme"},
      {"ipc://localhost/cpu_info", kScript, V::refuse, "the command scheme is no page"},
      {"", kScriptTop, V::refuse, "no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.address, c.facts), c.verdict) << c.why;
}

TEST(Navigation, OnlyAPersonsLinkInTheMainFrameReachesTheOpener) {
  using V = NavigationVerdict;
  // The HTTPS row has the same facts as the first one and differs only in the case of its scheme,
  // so the comparison has to be case-sensitive.
  const NavigationCase cases[] = {
      {"https://example.com/", kClickTop, V::to_opener, "a person follows a link to the web"},
      {"http://127.0.0.1:8080/page", kClickTop, V::to_opener, "a person follows a link to a local server"},
      {"mailto:someone@example.com", kClickTop, V::to_opener, "mail, clicked"},
      {"tel:+41000000", kClickTop, V::to_opener, "telephone, clicked"},
      {"https://example.com/", kScriptClickTop, V::refuse, "a timer's script click in the app document"},
      {"mailto:a@example.com?attach=/etc/passwd", kScriptClickTop, V::refuse, "mail with an attachment, no click"},
      {"https://example.com/", kScriptClickSub, V::refuse, "a sandboxed frame's script click"},
      {"tel:+41000000", kScriptClickSub, V::refuse, "telephone from a frame's script"},
      {"https://example.com/", kClickSub, V::refuse, "a person's click inside an embedded frame"},
      {"mailto:someone@example.com", kClickSub, V::refuse, "mail from inside a frame, clicked"},
      {"https://example.com/", kGestureTop, V::refuse, "a script's navigation during a click is no link"},
      {"https://example.com/", kScriptTop, V::refuse, "a script loading a remote page"},
      {"https://example.com/", kScript, V::refuse, "a frame loading a remote page"},
      {"HTTPS://example.com/", kClickTop, V::refuse, "not in WebKit's normal form"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.address, c.facts), c.verdict) << c.why;
}

TEST(Navigation, TheMainFrameHoldsOnlyTheAppsHtmlPages) {
  struct Case {
    const char* address;
    const char* mime_type;
    bool page;
    const char* why;
  } cases[] = {
      {"tarsel://localhost/index.html", "text/html", true, "the start page"},
      {"tarsel://localhost/wallet", "text/html", true, "any other path is answered with the page"},
      {"tarsel://localhost/_host/stopped.html", "text/html", true, "the host's notice"},
      {"tarsel://localhost/app.js", "text/javascript", false, "the page's script shown as text"},
      {"tarsel://localhost/logo.svg", "image/svg+xml", false, "the logo on its own"},
      {"about:blank", "", false, "an empty document"},
      {"about:srcdoc", "text/html", false, "a document written inline"},
      {"https://example.com/", "text/html", false, "a remote page"},
      {"tarsel://localhost/index.html", "", false, "no response known"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_frame_holds_app_page(c.address, c.mime_type), c.page) << c.why;
}

// Expected texts: Python's bytes.decode("utf-8", "replace"), which follows the same Unicode
// practice (one U+FFFD per maximal ill-formed subpart); the first case is the example of
// Unicode's chapter 3 (U+FFFD substitution).
TEST(Utf8, WhatIsNotUtf8BecomesTheReplacementCharacter) {
  // One U+FFFD takes three bytes, so a repaired text can be longer than its input: the single byte
  // FF becomes EF BF BD.
  const std::string r = "\xef\xbf\xbd";
  // In the first row F1 80 80, E1 80 and C2 are each a sequence cut short and give one replacement
  // apiece; the later lone 80, 80 and BF give one each. In ED A0 80 the A0 cannot follow ED, so
  // all three bytes count separately. The literals are split because a hex escape swallows every
  // hex digit after it: "\xc2b" would be one escape.
  struct Case {
    // A std::string carries its length, which the NUL row needs: a plain character pointer would
    // end after "a".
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
    // Validity needs no column of its own: a text is valid exactly when the repair leaves it
    // unchanged. The "caf" row expects its own input back and so must be valid; C0 AF expects two
    // replacements and so must not be.
    EXPECT_EQ(host::is_valid_utf8(c.in), c.in == c.out) << c.why;
  }
}

}  // namespace
}  // namespace tarsel::host::gtk
