// The application context: identity, the main window, security/build/bundle settings, package
// information, the default window icon, the page scripts and the parts it owns; the semantic
// version parser; the committed bundle icons.
#include <gtest/gtest.h>

#include <string>

#include "manifest/application_context.h"
#include "manifest_test_support.h"

namespace tarsel::manifest {
namespace {

// Most tests here build a context from the fixture site and these two short scripts, through
// build() or directly, and compare its settings with literal values. The scripts are
// namespace-scope strings because the context keeps references to their characters, so they must
// outlive every context built from them. The last two tests need no context: one runs the version
// parser over accepted and refused texts, the other reads the icon files from the source tree.
const std::string kBridge = "window.__bridge = {};";
const std::string kOpener = "window.__bridge.opener = {};";

// Shared by the tests that need only the finished context. It uses EXPECT because gtest's fatal
// assertions work only in functions returning void. The message asks for error() only when the
// build failed, and the context is then moved out of the result.
ApplicationContext build() {
  Result<ApplicationContext> context = build_application_context(fixture_site_assets(), {kBridge, kOpener});
  EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error());
  return std::move(context).value();
}

TEST(ApplicationContext, IdentityAndPackageInformation) {
  const ApplicationContext context = build();
  EXPECT_EQ(context.config.identity.product_name, "Tarsel Miner");
  EXPECT_EQ(context.config.identity.version, "1.0.0");
  EXPECT_EQ(context.config.identity.identifier, "ch.tarsel.miner");
  EXPECT_EQ(context.package.name, "Tarsel Miner");
  // The configured version is a text, while the package holds it parsed; the next line turns it
  // back into the same text.
  EXPECT_EQ(context.package.version, (SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(context.package.version.to_string(), "1.0.0");
  EXPECT_EQ(context.package.authors, "Tarsel DAO");
  EXPECT_EQ(context.package.description, "Tarsel Miner");
  EXPECT_EQ(context.package.package_name, "tarsel-miner");
}

TEST(ApplicationContext, OneMainWindowDifferingFromTheDefaultsOnlyInTitleSizesAndCentring) {
  const ApplicationContext context = build();
  // Fatal, so that main_window() is only used once exactly one window is known to exist.
  ASSERT_EQ(context.config.windows.size(), 1U);
  const WindowDescription& w = context.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tarsel Miner");
  EXPECT_EQ(w.width, 1240.0);
  EXPECT_EQ(w.height, 820.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 620.0);
  EXPECT_FALSE(w.max_width || w.max_height) << "larger without limit";
  EXPECT_FALSE(w.x || w.y);
  EXPECT_TRUE(w.center);

  // Everything else is the host's default description.
  WindowDescription expected;
  expected.title = w.title;
  expected.width = w.width;
  expected.height = w.height;
  expected.min_width = w.min_width;
  expected.min_height = w.min_height;
  expected.center = true;
  // Label and address are defaults too: a description nobody has filled in already says "main" and
  // "index.html".
  EXPECT_EQ(w.label, expected.label);
  EXPECT_EQ(w.url, expected.url);
  // The switches are joined into one expectation, so a failure says that one of them is off but
  // not which.
  EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations && w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.skip_taskbar || w.hidden_title || w.incognito || w.use_https_scheme);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  EXPECT_FALSE(w.theme || w.parent || w.background_color || w.user_agent || w.data_directory || w.proxy_url ||
               w.devtools);
}

TEST(ApplicationContext, SecurityBuildBundleAndComponentSettings) {
  const ApplicationContext context = build();
  const SecuritySettings& s = context.config.security;
  EXPECT_FALSE(s.content_security_policy || s.dev_content_security_policy) << "no policy for either build";
  EXPECT_FALSE(s.isolation);
  EXPECT_TRUE(s.extra_headers.empty());
  EXPECT_TRUE(s.bridge_as_global);
  EXPECT_EQ(context.config.build.frontend_dist, "../ui");
  // The comparison includes the order. The same five files are opened by the BundleIcons test
  // below, so a renamed icon has to be changed in both places.
  EXPECT_EQ(context.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context.config.bundle.minimum_macos_version, "10.13");
  const DiskImageLayout& dmg = context.config.bundle.disk_image;
  EXPECT_EQ(dmg.window_width, 660U);
  EXPECT_EQ(dmg.window_height, 400U);
  // Both items sit at height 170 and at equal distances from the middle of the window: (180 + 480)
  // / 2 = 330, half of 660.
  EXPECT_EQ(dmg.app_x, 180U);
  EXPECT_EQ(dmg.app_y, 170U);
  EXPECT_EQ(dmg.applications_x, 480U);
  EXPECT_EQ(dmg.applications_y, 170U);
  EXPECT_TRUE(context.config.components.empty());
}

TEST(ApplicationContext, DefaultWindowIconIsANavyOpaque32x32PictureWithTheEmblemInItsBox) {
  const ApplicationContext context = build();
  const IconRef icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32U);
  EXPECT_EQ(icon.height, 32U);
  // 32 x 32 pixels of four bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096U);
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data()) << "referred to, not copied";
  int navy = 0;
  int emblem = 0;
  for (std::size_t p = 0; p < 1024; ++p) {
    // Four bytes per pixel in the order red, green, blue, alpha.
    const auto* px = icon.rgba.data() + 4 * p;
    EXPECT_EQ(px[3], 255) << "pixel " << p;
    const bool is_navy = px[0] == 0x0B && px[1] == 0x1E && px[2] == 0x3A;
    // Pixels run row by row from the top left: pixel 167 is row 5, column 7, the first one inside
    // the emblem box.
    const std::size_t row = p / 32, col = p % 32;
    const bool in_box = col >= 7 && col <= 24 && row >= 5 && row <= 25;
    if (!in_box) {
      EXPECT_TRUE(is_navy) << "outside the emblem box: row " << row << " col " << col;
    }
    navy += is_navy ? 1 : 0;
    emblem += (in_box && !is_navy) ? 1 : 0;
  }
  // The box spans 18 columns and 21 rows, 378 pixels, so 646 lie outside it and are already
  // required to be navy. A count above 646 therefore means that some navy shows inside the box
  // too.
  EXPECT_GT(navy, 1024 - 18 * 21);
  EXPECT_GT(emblem, 100) << "the emblem is drawn";
  EXPECT_FALSE(context.app_icon);
}

TEST(ApplicationContext, HoldsThePageScriptsByReferenceAndOwnsTheAssetsAndTable) {
  // Kept in a variable, unlike in build(), so that its table address can be compared with the one
  // in the context.
  const AssetProvider assets = fixture_site_assets();
  Result<ApplicationContext> built = build_application_context(assets, {kBridge, kOpener});
  ASSERT_TRUE(built.ok());
  const ApplicationContext& context = built.value();
  ASSERT_EQ(context.page_scripts.size(), 2U);
  // Equal addresses prove that no copy was made; equal text would not.
  EXPECT_EQ(context.page_scripts[0].data(), kBridge.data()) << "bridge first, by reference";
  EXPECT_EQ(context.page_scripts[1].data(), kOpener.data());
  EXPECT_EQ(context.assets.iterate().data(), assets.iterate().data()) << "the provider's tables, not copies";
  EXPECT_TRUE(context.assets.get("/index.html"));
  EXPECT_EQ(context.permissions.grants.size(), 102U);
  EXPECT_FALSE(context.permissions.own_command_manifest);
}

TEST(SemanticVersion, AcceptsAndRejects) {
  struct Case {
    // Empty means that the text must be refused.
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  for (const Case& c : {
           // In "1.2.3---" the first hyphen opens the pre-release part and the other two are its
           // content. The largest accepted number is 2^64 - 1, and one more is refused instead of
           // wrapping to 0.
           Case{"1.0.0", SemanticVersion{1, 0, 0, "", ""}},
           Case{"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
           Case{"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
           Case{"1.2.3-alpha.1", SemanticVersion{1, 2, 3, "alpha.1", ""}},
           Case{"1.2.3+build.5", SemanticVersion{1, 2, 3, "", "build.5"}},
           Case{"1.2.3-rc.1+sha.0abc", SemanticVersion{1, 2, 3, "rc.1", "sha.0abc"}},
           Case{"1.2.3-0a", SemanticVersion{1, 2, 3, "0a", ""}},  // alphanumeric may start with 0
           Case{"1.2.3+001", SemanticVersion{1, 2, 3, "", "001"}},  // build metadata may
           Case{"1.2.3---", SemanticVersion{1, 2, 3, "--", ""}},
           Case{"18446744073709551615.0.0", SemanticVersion{18446744073709551615ULL, 0, 0, "", ""}},
           Case{"", std::nullopt},
           Case{"1", std::nullopt},
           Case{"1.0", std::nullopt},
           Case{"1.0.0.0", std::nullopt},          // nothing after patch
           Case{"1.0.0 ", std::nullopt},
           Case{" 1.0.0", std::nullopt},
           Case{"v1.0.0", std::nullopt},
           Case{"01.0.0", std::nullopt},           // leading zero
           Case{"1.00.0", std::nullopt},
           Case{"1.0.-1", std::nullopt},
           Case{"1.0.0-", std::nullopt},           // empty pre-release
           Case{"1.0.0+", std::nullopt},           // empty build
           Case{"1.0.0-a..b", std::nullopt},       // empty identifier
           Case{"1.0.0-01", std::nullopt},         // numeric pre-release with a leading zero
           Case{"1.0.0-a_b", std::nullopt},
           Case{"1.0.0+a+b", std::nullopt},
           Case{"18446744073709551616.0.0", std::nullopt},  // beyond 64 bits
           Case{"1.0.x", std::nullopt},
       }) {
    const Result<SemanticVersion> parsed = parse_semantic_version(c.text);
    ASSERT_EQ(parsed.ok(), c.expected.has_value()) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(parsed.value(), *c.expected) << c.text;
      // Every accepted text must print back unchanged. That works because leading zeros are
      // refused in the three numbers, while pre-release and build parts are kept as text, so "001"
      // survives.
      EXPECT_EQ(parsed.value().to_string(), c.text);
    }
  }
}

// The five committed bundle icons are what their names say (read from the file headers).
TEST(BundleIcons, CommittedFilesHaveTheirSizesAndFormats) {
  // Reads four bytes, highest first: 00 00 00 20 gives 32. Each shifted byte is widened to
  // unsigned first, since a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
  // There is no range check, so callers test the file size beforehand.
  const auto be32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
  };
  struct Png {
    const char* path;
    std::uint32_t side;
  };
  // The @2x file serves 128 points at double density, hence 256 pixels.
  for (const Png& png : {Png{"/icons/32x32.png", 32}, Png{"/icons/128x128.png", 128}, Png{"/icons/128x128@2x.png", 256}}) {
    const auto bytes = testing::read_bytes(testing::kSourceDir + png.path);
    // 33 bytes are the 8-byte signature and the whole 25-byte header chunk, so the reads below
    // stay in range.
    ASSERT_TRUE(bytes && bytes->size() > 33) << png.path;
    // Starts at the second byte because a PNG file opens with the non-ASCII byte 0x89.
    EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG") << png.path;
    // Width follows the signature (8), the chunk length (4) and the chunk type (4), so it is at
    // offset 16, with the height right after it at 20.
    EXPECT_EQ(be32(*bytes, 16), png.side) << png.path;
    EXPECT_EQ(be32(*bytes, 20), png.side) << png.path;
  }
  const auto icns = testing::read_bytes(testing::kSourceDir + "/icons/icon.icns");
  ASSERT_TRUE(icns && icns->size() > 8);
  EXPECT_EQ(std::string(icns->begin(), icns->begin() + 4), "icns");
  // The length field counts the whole file, its own 8-byte header included, so a truncated file
  // fails here.
  EXPECT_EQ(be32(*icns, 4), icns->size());
  const auto ico = testing::read_bytes(testing::kSourceDir + "/icons/icon.ico");
  ASSERT_TRUE(ico && ico->size() > 6);
  // The header is three 16-bit little-endian fields (reserved, type, count); the checks read the
  // low byte of each, at 0, 2 and 4.
  EXPECT_EQ((*ico)[0], 0);
  EXPECT_EQ((*ico)[2], 1) << "type 1: icon";
  EXPECT_GE((*ico)[4], 1) << "at least one picture";
}

}  // namespace
}  // namespace tarsel::manifest
