// The page files compiled into the program: each one a Brotli stream in a read-only table keyed
// by the path the page uses ("/index.html"), plus the SHA-256 source expressions of the scripts.
// The tables are generated at build time by tools/embed_assets from ui/; the provider only
// refers to them, so copying it is cheap and it owns no memory.
//
// Threading: never written after it is built; any number of threads may call it at once (each
// `get` has its own decoder state and output buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarsel::manifest {

// One file: its key as the page addresses it (leading "/", exact byte match) and its stored
// Brotli stream, exactly as compiled in.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// A digest of a file's plain bytes as a source expression: "'sha256-<Base64>'" (53 characters).
struct ScriptDigest {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view text;
};

// Further digests for one page; the generated table is empty in this program.
struct PageDigests {
  std::string_view page;
  std::span<const ScriptDigest> digests;
};

// The generated look-up table. `slots` has a power-of-two size; slot `asset_slot(seed, key)`
// holds the entry's index + 1 (0 = empty), so a look-up is one hash and one key comparison.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::uint16_t> slots;
  std::uint64_t seed = 0;
};

// The hash shared by the generator and the look-up (FNV-1a, 64 bits, seeded).
[[nodiscard]] constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

class AssetProvider {
 public:
  // An empty provider: every `get` answers nothing.
  AssetProvider() = default;
  AssetProvider(AssetTable table, std::span<const ScriptDigest> script_digests,
                std::span<const PageDigests> page_digests = {}) noexcept
      : table_(table), script_digests_(script_digests), page_digests_(page_digests) {}

  // The host's set-up hook; there is nothing to prepare.
  void setup() const noexcept {}

  // The plain bytes of the file at `path`, decompressed anew on every call, or nothing when
  // `path` is not a key or its stored stream does not decode completely.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every (key, compressed bytes) pair, in the table's order, as stored.
  [[nodiscard]] std::span<const AssetEntry> iterate() const noexcept { return table_.entries; }

  // The script digests followed by the further digests held for `page` (none here).
  [[nodiscard]] std::vector<ScriptDigest> script_digests(std::string_view page) const;

  // The entry stored under exactly `path`, or null.
  [[nodiscard]] const AssetEntry* find(std::string_view path) const noexcept;

 private:
  AssetTable table_{};
  std::span<const ScriptDigest> script_digests_{};
  std::span<const PageDigests> page_digests_{};
};

// Decodes one complete Brotli stream through 4,096-byte working buffers, the output first sized
// to the input. Nothing when the stream is damaged, truncated or followed by further bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The page files of ui/ as compiled into this program (generated at build time). When the
// build found no ui/ folder, this is an empty provider.
[[nodiscard]] AssetProvider embedded_assets();

}  // namespace tarsel::manifest
