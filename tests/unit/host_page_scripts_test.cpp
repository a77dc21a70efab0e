// The host's page scripts are embedded byte for byte from their .js files, and only the invoke
// key is written into the bridge and the relay.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/gtk/page_scripts.h"

namespace tarsel::host::gtk {
namespace {

std::string file_text(const std::string& name) {
  std::ifstream in(std::string(TARSEL_HOST_SCRIPTS_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageScripts, TheEmbeddedTextsAreTheFilesBytes) {
  for (const char* name : {"bridge.js", "relay.js", "opener.js"}) {
    SCOPED_TRACE(name);
    const std::string file = file_text(name);
    ASSERT_FALSE(file.empty()) << "no file " << name;
    EXPECT_EQ(embedded_page_script(std::string("/") + name), file);
  }
  EXPECT_EQ(embedded_page_script("/missing.js"), "");
  EXPECT_EQ(embedded_page_script("bridge.js"), "") << "keys begin with /";
  EXPECT_EQ(opener_script(), file_text("opener.js"));
}

TEST(PageScripts, TheKeyReplacesTheOnePlaceholderOfTheBridgeAndTheRelay) {
  const std::string key = "k3y-0f-tw3nty-ch4rs_";
  const struct {
    const char* file;
    std::string rendered;
  } cases[] = {{"bridge.js", render_bridge_script(key)}, {"relay.js", render_relay_script(key)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string expected = file_text(c.file);
    ASSERT_EQ(count(expected, "@INVOKE_KEY@"), 1u);
    expected.replace(expected.find("@INVOKE_KEY@"), 12, key);
    EXPECT_EQ(c.rendered, expected);
  }
  EXPECT_EQ(count(opener_script(), "@INVOKE_KEY@"), 0u) << "the opener calls through the bridge and needs no key";
}

}  // namespace
}  // namespace tarsel::host::gtk
