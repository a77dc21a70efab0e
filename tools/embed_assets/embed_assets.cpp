// Build-time generator of the embedded page files: reads a folder (ui/), compresses each file
// into one Brotli stream (quality 11, 22-bit window), computes the SHA-256 source expressions
// of the scripts and writes a C++ source with a collision-free look-up table and a function
// returning the manifest::AssetProvider over it.
//
// Usage: embed_assets --input DIR --output FILE.cpp --function NAME
//                     [--order a,b,...] [--allow-missing] [--service-url URL]
//        embed_assets --plain --input DIR --output FILE.cpp --function QUALIFIED::NAME --include HEADER
//   --order          files (relative paths) that come first in the table, in that order;
//                    the others follow in path order.
//   --allow-missing  a missing input folder gives an empty table instead of an error.
//   --service-url    the mining service address written into app.js: the literal of its one
//                    line `const DEFAULT_API = 'https://api.tarsel.network';` is replaced before
//                    the file is compressed and digested, so the digest follows the embedded text.
//   --plain          the files as they are, neither compressed nor digested (texts the program
//                    hands on unchanged, such as the host's page scripts): the output defines
//                    `std::string_view NAME(std::string_view path) noexcept`, declared in HEADER,
//                    giving each file's bytes by its key ("/" + relative path), empty for others.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/asset_provider.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  fs::path output;
  std::string function_name;
  std::vector<std::string> order;
  bool allow_missing = false;
  std::optional<std::string> service_url;
  bool plain = false;
  std::string include;
};

struct File {
  std::string key;  // "/" + path relative to the input folder, "/" separators
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> compressed;
};

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(sep, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool parse_options(int argc, char** argv, Options& options) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--input" && has_value) {
      options.input = args[++i];
    } else if (a == "--output" && has_value) {
      options.output = args[++i];
    } else if (a == "--function" && has_value) {
      options.function_name = args[++i];
    } else if (a == "--order" && has_value) {
      options.order = split(args[++i], ',');
    } else if (a == "--allow-missing") {
      options.allow_missing = true;
    } else if (a == "--service-url" && has_value) {
      options.service_url = args[++i];
    } else if (a == "--plain") {
      options.plain = true;
    } else if (a == "--include" && has_value) {
      options.include = args[++i];
    } else {
      std::cerr << "embed_assets: unknown or incomplete argument '" << a << "'\n";
      return false;
    }
  }
  if (options.input.empty() || options.output.empty() || options.function_name.empty()) {
    std::cerr << "embed_assets: --input, --output and --function are required\n";
    return false;
  }
  if (options.plain && (options.include.empty() || options.service_url)) {
    std::cerr << "embed_assets: --plain needs --include and takes no --service-url\n";
    return false;
  }
  return true;
}

bool read_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  out.assign(text.begin(), text.end());
  return !in.bad();
}

bool compress(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
  out.resize(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  const int ok = BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size,
                                       out.data());
  if (ok != BROTLI_TRUE) return false;
  out.resize(size);
  return true;
}

// The page's service address as shipped, and the one line of app.js that holds it.
constexpr std::string_view kDefaultServiceUrl = "https://api.tarsel.network";
constexpr std::string_view kServiceUrlLine = "const DEFAULT_API = 'https://api.tarsel.network';";

// Why `url` cannot be the page's service address, or empty when it can. It ends up inside a
// single-quoted script literal and has paths appended to it, so it must be a plain http(s)
// address of printable ASCII without quotes or backslashes, with a host, and without a trailing "/".
std::string service_url_problem(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return "it must start with http:// or https://";
  }
  if (rest.empty() || rest.front() == '/') return "it has no host";
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return "it holds a space, a control character or a byte outside printable ASCII";
    if (c == '\\' || c == '\'' || c == '"' || c == '`') return "it holds a quote or a backslash";
  }
  if (url.ends_with('/')) return "it ends with \"/\"";
  return {};
}

// Writes `url` into the service address line of app.js. Without that line, only the default
// address is accepted (the file then already says what the build asks for).
bool apply_service_url(std::vector<std::uint8_t>& plain, std::string_view url) {
  const std::string text(plain.begin(), plain.end());
  std::vector<std::size_t> found;  // offsets of the lines that are the service address line
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t indent = line.find_first_not_of(" \t");
    if (indent != std::string_view::npos && line.substr(indent) == kServiceUrlLine) found.push_back(start + indent);
    start = end + 1;
  }
  if (found.size() > 1) {
    std::cerr << "embed_assets: app.js holds the line \"" << kServiceUrlLine << "\" " << found.size()
              << " times; the service address must be set in exactly one place\n";
    return false;
  }
  if (found.empty()) {
    if (url == kDefaultServiceUrl) return true;
    std::cerr << "embed_assets: cannot set the service address to " << url << ": app.js has no line \""
              << kServiceUrlLine << "\"\n";
    return false;
  }
  const std::size_t quote = found.front() + kServiceUrlLine.find('\'') + 1;
  std::string updated = text;
  updated.replace(quote, kDefaultServiceUrl.size(), url);
  plain.assign(updated.begin(), updated.end());
  return true;
}

// Hidden files (editor and VCS leftovers) are not part of the page.
bool is_hidden(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(),
                     [](const fs::path& part) { return part.string().starts_with('.'); });
}

// A service address other than the default needs an app.js to write it into.
bool service_url_has_a_home(const Options& options, const std::vector<File>& files) {
  if (!options.service_url || *options.service_url == kDefaultServiceUrl) return true;
  if (std::any_of(files.begin(), files.end(), [](const File& f) { return f.key == "/app.js"; })) return true;
  std::cerr << "embed_assets: cannot set the service address to " << *options.service_url << ": "
            << options.input.string() << " has no app.js\n";
  return false;
}

bool collect(const Options& options, std::vector<File>& files) {
  std::error_code ec;
  if (!fs::is_directory(options.input, ec)) {
    if (options.allow_missing && service_url_has_a_home(options, files)) {
      std::cerr << "embed_assets: " << options.input.string()
                << " does not exist; embedding an empty page set\n";
      return true;
    }
    std::cerr << "embed_assets: input folder " << options.input.string() << " not found\n";
    return false;
  }
  for (fs::recursive_directory_iterator it(options.input, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path relative = fs::relative(it->path(), options.input);
    if (is_hidden(relative)) continue;
    File file;
    // Appended rather than `"/" + string`: GCC 12 sees a bogus overlap in the inlined insert.
    file.key = '/';
    file.key += relative.generic_string();
    if (!read_file(it->path(), file.plain)) {
      std::cerr << "embed_assets: cannot read " << it->path().string() << "\n";
      return false;
    }
    if (options.service_url && file.key == "/app.js" && !apply_service_url(file.plain, *options.service_url)) {
      return false;
    }
    if (!options.plain && !compress(file.plain, file.compressed)) {
      std::cerr << "embed_assets: cannot compress " << it->path().string() << "\n";
      return false;
    }
    files.push_back(std::move(file));
  }
  if (ec) {
    std::cerr << "embed_assets: cannot list " << options.input.string() << ": " << ec.message() << "\n";
    return false;
  }
  const auto rank = [&](const File& f) {
    const auto it = std::find(options.order.begin(), options.order.end(), f.key.substr(1));
    return static_cast<std::size_t>(it - options.order.begin());
  };
  std::sort(files.begin(), files.end(), [&](const File& a, const File& b) {
    const std::size_t ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.key < b.key;
  });
  if (!service_url_has_a_home(options, files)) return false;
  if (files.size() > 0x7fff) {
    std::cerr << "embed_assets: too many files\n";
    return false;
  }
  return true;
}

// Finds a seed under which every key has a slot of its own.
bool place(const std::vector<File>& files, std::vector<std::uint16_t>& slots, std::uint64_t& seed) {
  std::size_t size = 1;
  while (size < files.size() * 2) size *= 2;
  for (seed = 0; seed < 1'000'000; ++seed) {
    slots.assign(size, 0);
    bool clash = false;
    for (std::size_t i = 0; i < files.size() && !clash; ++i) {
      const std::size_t slot = static_cast<std::size_t>(tarsel::manifest::asset_hash(seed, files[i].key) & (size - 1));
      if (slots[slot] != 0) clash = true;
      slots[slot] = static_cast<std::uint16_t>(i + 1);
    }
    if (!clash) return true;
  }
  std::cerr << "embed_assets: no collision-free seed found\n";
  return false;
}

// A C++ string literal for `text`, bytes outside printable ASCII escaped.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

// The plain form: each file as a string literal (so that any byte keeps its value), looked up
// by comparing keys; these tables hold a handful of files.
std::string generate_plain(const Options& options, const std::vector<File>& files) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets from " << options.input.filename().string()
      << "/ at build time; do not edit.\n"
      << "#include <string_view>\n\n#include \"" << options.include << "\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].plain.size() << " bytes\n";
    out << "constexpr char kFile" << i << "[] =";
    const std::string text(files[i].plain.begin(), files[i].plain.end());
    if (text.empty()) out << " \"\"";
    for (std::size_t at = 0; at < text.size(); at += 96) {
      out << "\n    " << literal(std::string_view(text).substr(at, 96));
    }
    out << ";\n\n";
  }
  out << "}  // namespace\n\n"
      << "std::string_view " << options.function_name << "(std::string_view path) noexcept {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "  if (path == " << literal(files[i].key) << ") return std::string_view(kFile" << i << ", sizeof kFile" << i
        << " - 1);\n";
  }
  out << "  return {};\n}\n";
  return out.str();
}

std::string generate(const Options& options, const std::vector<File>& files,
                     const std::vector<std::uint16_t>& slots, std::uint64_t seed) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets from " << options.input.filename().string()
      << "/ at build time; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\n#include \"manifest/asset_provider.h\"\n\n"
      << "namespace tarsel::manifest {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].plain.size() << " bytes plain, "
        << files[i].compressed.size() << " compressed\n";
    out << "constexpr std::uint8_t kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < files[i].compressed.size(); ++b) {
      if (b % 20 == 0) out << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", files[i].compressed[b]);
      out << buf;
    }
    out << "\n};\n\n";
  }
  std::vector<const File*> scripts;
  for (const File& f : files) {
    if (f.key.ends_with(".js")) scripts.push_back(&f);
  }
  std::sort(scripts.begin(), scripts.end(), [](const File* a, const File* b) { return a->key < b->key; });

  if (!files.empty()) {
    out << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "    {" << literal(files[i].key) << ", std::span<const std::uint8_t>(kAsset" << i << ")},\n";
    }
    out << "};\n\n";
    out << "constexpr std::uint16_t kSlots[] = {";
    for (const std::uint16_t s : slots) out << s << ", ";
    out << "};\n\n";
  }
  if (!scripts.empty()) {
    out << "constexpr ScriptDigest kScriptDigests[] = {\n";
    for (const File* f : scripts) {
      const auto digest = tarsel::embed::sha256(f->plain);
      out << "    {ScriptDigest::Kind::script, \"'sha256-" << tarsel::embed::base64(digest) << "'\"},  // "
          << f->key << "\n";
    }
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
      << "AssetProvider " << options.function_name << "() {\n";
  if (files.empty()) {
    out << "  return AssetProvider();\n";
  } else {
    out << "  const AssetTable table{std::span<const AssetEntry>(kEntries), std::span<const std::uint16_t>(kSlots), "
        << seed << "ULL};\n";
    out << "  return AssetProvider(table, "
        << (scripts.empty() ? "std::span<const ScriptDigest>()" : "std::span<const ScriptDigest>(kScriptDigests)")
        << ");\n";
  }
  out << "}\n\n}  // namespace tarsel::manifest\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  if (options.service_url) {
    const std::string problem = service_url_problem(*options.service_url);
    if (!problem.empty()) {
      std::cerr << "embed_assets: the service address (TARSEL_SERVICE_URL) '" << *options.service_url
                << "' is refused: " << problem << "\n";
      return 2;
    }
  }
  std::vector<File> files;
  if (!collect(options, files)) return 1;
  std::vector<std::uint16_t> slots;
  std::uint64_t seed = 0;
  if (!options.plain && !files.empty() && !place(files, slots, seed)) return 1;

  const std::string text = options.plain ? generate_plain(options, files) : generate(options, files, slots, seed);
  // Rewrite only on change, so an unchanged folder does not rebuild the program.
  std::vector<std::uint8_t> existing;
  if (read_file(options.output, existing) && std::string(existing.begin(), existing.end()) == text) return 0;
  std::error_code ec;
  if (options.output.has_parent_path()) fs::create_directories(options.output.parent_path(), ec);
  std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "embed_assets: cannot write " << options.output.string() << "\n";
    return 1;
  }
  return 0;
}
