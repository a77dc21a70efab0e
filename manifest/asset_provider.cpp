/*
 * Looks up compiled-in page files by path and unpacks them on request. A path is hashed to one
 * slot, the slot leads to one entry, and the entry's stored stream goes through a decoder that
 * lives only for that call. An unknown path and a stream that does not decode completely both come
 * back as nothing, so a caller of get cannot tell them apart.
 */
#include "manifest/asset_provider.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace tarsel::manifest {
namespace {

constexpr std::size_t kWorkingBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // No decoder means no memory, which is thrown so that it is not mistaken for a damaged stream.
  if (!decoder) throw std::bad_alloc();

  std::vector<std::uint8_t> output;
  output.reserve(stream.size());
  std::array<std::uint8_t, kWorkingBufferSize> out_buffer{};
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(kWorkingBufferSize, stream.size() - consumed);
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t available_in = chunk;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // One input chunk can expand to far more than the buffer holds, so the output is drained
    // repeatedly before more input is offered.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t* next_out = out_buffer.data();
      std::size_t available_out = out_buffer.size();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      output.insert(output.end(), out_buffer.data(), next_out);
    }
    // The decoder lowers available_in by what it took; bytes it left are counted as unread and
    // offered again.
    consumed += chunk - available_in;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream must end exactly at the end of the stored bytes.
        if (consumed != stream.size()) return std::nullopt;
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // An empty stream also ends here, since the decoder asks for input and there is none.
        if (consumed == stream.size()) return std::nullopt;  // truncated
        break;
      default:
        return std::nullopt;  // damaged
    }
  }
}

const AssetEntry* AssetProvider::find(std::string_view path) const noexcept {
  if (table_.entries.empty() || table_.slots.empty()) return nullptr;
  // Masking with size - 1 equals a modulo only for a power-of-two slot count: with 8 slots, hash
  // 29 gives slot 5.
  const std::size_t slot =
      static_cast<std::size_t>(asset_hash(table_.seed, path) & (table_.slots.size() - 1));
  const std::uint16_t index = table_.slots[slot];
  if (index == 0 || index > table_.entries.size()) return nullptr;
  const AssetEntry& entry = table_.entries[index - 1U];
  // A path that is not in the table can still hash to an occupied slot, so the full key decides.
  return entry.key == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->compressed);
}

std::vector<ScriptDigest> AssetProvider::script_digests(std::string_view page) const {
  std::vector<ScriptDigest> digests(script_digests_.begin(), script_digests_.end());
  for (const PageDigests& extra : page_digests_) {
    if (extra.page == page) digests.insert(digests.end(), extra.digests.begin(), extra.digests.end());
  }
  return digests;
}

}  // namespace tarsel::manifest
