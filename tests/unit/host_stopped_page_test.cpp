// The host's notice for a page that stopped too often: where it lives, which language it puts
// first, and that it is the static, script-free page it should be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/gtk/stopped_page.h"

namespace tarsel::host::gtk {
namespace {

TEST(StoppedPage, LivesAtOneAddressOfTheAppsOrigin) {
  struct Case {
    const char* address;
    bool notice;
    const char* why;
  } cases[] = {
      {"tarsel://localhost/_host/stopped.html", true, "its address"},
      {"tarsel://localhost/_host/stopped.html?again=1", true, "a query changes nothing"},
      {"tarsel://localhost/_host/stopped.html#top", true, "nor does a fragment"},
      {"tarsel://localhost/_host/stopped.htmlx", false, "a longer path"},
      {"tarsel://localhost/_host/stopped.html/", false, "a folder of that name"},
      {"tarsel://localhost/stopped.html", false, "the page files' folder"},
      {"tarsel://localhost.evil/_host/stopped.html", false, "another host"},
      {"https://localhost/_host/stopped.html", false, "another scheme"},
      {"", false, "no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stopped_page_address(c.address), c.notice) << c.why;
  EXPECT_TRUE(is_stopped_page_address(stopped_page_address()));
}

TEST(StoppedPage, ShowsTheUsersLanguageFirst) {
  struct Case {
    std::vector<std::string> preferred;
    const char* language;
    const char* why;
  } cases[] = {
      {{"de_CH.UTF-8", "de_CH", "de.UTF-8", "de", "C"}, "de", "GLib's names for LANG=de_CH.UTF-8"},
      {{"fr-CH"}, "fr", "a language tag"},
      {{"EN_gb"}, "en", "letters in any case"},
      {{"pt_BR", "pt", "fr_FR", "C"}, "fr", "the first one the app speaks"},
      {{"it"}, "it", "Italian itself"},
      {{"C"}, "it", "no language: Italian, as the page chooses"},
      {{"POSIX", "ita", "e"}, "it", "names that are no two-letter language"},
      {{"sr@latin"}, "it", "a language the app does not speak"},
      {{}, "it", "nothing preferred"},
  };
  for (const auto& c : cases) EXPECT_EQ(stopped_page_language(c.preferred), c.language) << c.why;
}

TEST(StoppedPage, IsAStaticPageInFourLanguages) {
  for (const char* language : {"it", "en", "de", "fr"}) {
    const auto page = stopped_page_response(language);
    ASSERT_TRUE(page.has_value()) << language;
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html");
    const std::string text(page->body.begin(), page->body.end());
    EXPECT_NE(text.find("<html lang=\"" + std::string(language) + "\">"), std::string::npos) << language;
    for (const char* words : {"<section lang=\"it\"><p>La pagina si è interrotta troppo spesso.",
                              "<section lang=\"en\"><p>The page stopped too often.",
                              "<section lang=\"de\"><p>Die Seite wurde zu oft beendet.",
                              "<section lang=\"fr\"><p>La page s’est arrêtée trop souvent."}) {
      EXPECT_NE(text.find(words), std::string::npos) << language << ": " << words;
    }
    // Nothing runs in it, and it loads nothing: its policy allows only its own inline style.
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_NE(text.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
  }
  // A language the page does not hold leaves its root as written.
  const auto other = stopped_page_response("xx");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(std::string(other->body.begin(), other->body.end()).find("<html lang=\"it\">"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::host::gtk
