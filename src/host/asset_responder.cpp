#include "host/asset_responder.h"

#include <array>
#include <optional>

namespace tarsel::host {
namespace {

// Three bytes long, so one bad input byte can make the output of utf8_lossy longer than the size
// it reserved.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Gives -1 for a character that is not a hex digit; percent_decode uses that to tell an escape
// from a plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, so the result does not depend on the locale and bytes above 0x7F must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The UTF-8 sequence at the start of `s` (non-empty): its length when well formed, otherwise
// the length of its longest prefix that could have begun a valid sequence (at least 1), which
// is replaced by one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

// Reads byte 0 unchecked, hence the non-empty rule. For E2 82 at the end of the input it returns
// {2, false}, one replacement for both bytes. For ED A0 80, a surrogate, the second byte exceeds
// 0x9F, so it returns {1, false}, and the two bytes left over each fail on their own.
Utf8Step utf8_step(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte: no overlongs, no surrogates
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false};
    const std::uint8_t lo = i == 1 ? low : std::uint8_t{0x80};
    const std::uint8_t hi = i == 1 ? high : std::uint8_t{0xBF};
    // The offending byte is not counted, so the caller starts again on it: in E2 82 41 the first
    // two bytes are replaced and the "A" survives.
    if (byte(i) < lo || byte(i) > hi) return {i, false};
  }
  return {length, true};
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Binary formats recognised from their first bytes; text formats are left to the extension.
constexpr std::array<Signature, 12> kSignatures = {{
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xFF\xD8\xFF", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {0, "%PDF-", "application/pdf"},
    {0, std::string_view("\x00" "asm", 4), "application/wasm"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, "\x1F\x8B", "application/gzip"},
    {0, "PK\x03\x04", "application/zip"},
}};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Extension, 20> kExtensions = {{
    {"html", "text/html"},       {"htm", "text/html"},        {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},         {"svg", "image/svg+xml"},
    {"json", "application/json"}, {"txt", "text/plain"},      {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
    {"webp", "image/webp"},      {"ico", "image/x-icon"},     {"wasm", "application/wasm"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"xml", "application/xml"},
}};

std::optional<std::vector<std::uint8_t>> get_key(const manifest::AssetProvider& assets, std::string_view text,
                                                 std::string& key_out) {
  // Appended rather than `"/" + string`: GCC 12 sees a bogus overlap in the inlined insert.
  key_out.clear();
  if (!text.starts_with('/')) key_out += '/';
  key_out += text;
  return assets.get(key_out);
}

}  // namespace

// The view points into this response's headers and is good only while they are unchanged.
std::string_view AssetResponse::header(std::string_view name) const noexcept {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    // An invalid step is at least 1 long, so the loop always moves on.
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const Utf8Step step = utf8_step(bytes);
  return step.valid ? step.length : 0;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape stays as written, as "%2" at the end does. "%2F" gives 2 *
    // 16 + 15 = 47, "/". Decoded characters are not scanned again, so "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // The UTF-8 check waits until all bytes are joined, because one character may span escapes, as
  // "%C3%A9" does.
  return utf8_lossy(bytes);
}

std::string_view content_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const Signature& sig : kSignatures) {
    if (data.size() >= sig.offset + sig.magic.size() && data.substr(sig.offset, sig.magic.size()) == sig.magic) {
      // The signature loop tests one offset per entry, so the second marker of this format, at
      // offset 0, is tested here.
      if (sig.type == "image/webp" && !data.starts_with("RIFF")) continue;
      return sig.type;
    }
  }
  // The dot is sought in the last segment only: "/v1.2/readme" has no extension and falls through
  // to the default.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const Extension& e : kExtensions) {
      if (iequals(e.ext, ext)) return e.type;
    }
  }
  return "application/octet-stream";
}

AssetResponse respond_to_asset_request(const manifest::AssetProvider& assets, std::string_view address) {
  // 1. The address without its query (and fragment); the path only under our own origin.
  std::string_view without_query = address.substr(0, address.find_first_of("?#"));
  std::string_view path;
  if (without_query.starts_with(kAppOrigin)) {
    const std::string_view rest = without_query.substr(kAppOrigin.size());
    if (rest.empty() || rest.starts_with('/')) path = rest;
  }
  // 2. One trailing "/" off, then the escapes decoded.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  // 3. Empty means the skeleton; otherwise one leading "/" off.
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.starts_with('/')) {
    decoded.erase(0, 1);
  }

  // 4. The first of: the path, path.html, path/index.html, the skeleton.
  std::string key;
  std::optional<std::vector<std::uint8_t>> bytes = get_key(assets, decoded, key);
  if (!bytes) bytes = get_key(assets, decoded + ".html", key);
  if (!bytes) bytes = get_key(assets, decoded + "/index.html", key);
  if (!bytes) bytes = get_key(assets, "index.html", key);

  AssetResponse response;
  if (!bytes) {
    // 5. Only reachable without a skeleton in the page set.
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
    const std::string body = "asset not found: " + decoded;
    response.body.assign(body.begin(), body.end());
    return response;
  }
  // 6. HTML goes out as UTF-8 text; with no policy configured, no policy header is added.
  if (key.ends_with(".html")) {
    const std::string text =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    bytes->assign(text.begin(), text.end());
  }
  // 7, 8.
  response.status = 200;
  // The type is read from the bytes, so this must come before they are moved into the body.
  response.headers = {{"Content-Type", std::string(content_type_for(key, *bytes))},
                      {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  response.body = std::move(*bytes);
  return response;
}

}  // namespace tarsel::host
