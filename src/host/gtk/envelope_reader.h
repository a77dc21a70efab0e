// Reading the envelope of a JSON message without parsing the rest: the text members of its
// top-level object, in memory that does not grow with the message. A relayed message that will
// not be parsed (too large, or past the body budget) must still be answered, and only its
// envelope says whom to answer; parsing it to find out would cost several times its size.
//
// The answer is the one the full reader (nlohmann) gives: there is an envelope only when the
// whole text is one JSON value that reader accepts. So every value is checked as it is skipped
// (string escapes and UTF-8, number syntax and range, literals, commas, colons and which bracket
// closes which), but nothing of it is kept.
//
// Threading: pure functions and objects owned by one caller; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::host::gtk {

// The kinds (array or object) of the containers open at a point of a JSON text read from its
// start, so that each can be checked to close with its own bracket and the grammar after it
// known. A bit per level would still grow with the message (half its bytes can be '['), so only
// the top of the stack is held. What lies below is known only by where in the text it was
// opened, and is found again by reading that stretch once more when the stack is popped down to
// it: stretches are blocks of `block` bytes, grouped `fanout` to a block of the next size up, so
// that whatever the depth, a few kilobytes are held and each byte is read again a few times.
class OpenContainers {
 public:
  // `text` must outlive this object, and what it reads again must be well-formed JSON (the
  // reader has checked it before opening anything past it).
  explicit OpenContainers(std::string_view text, std::size_t block = 4096, std::size_t fanout = 16);

  // The container whose opening bracket ('[' or '{') is at `at`; each `at` beyond the last.
  void open(std::size_t at);
  // The innermost open container is an object. Only while depth() > 0.
  [[nodiscard]] bool innermost_is_object();
  // Closes the innermost container. Only while depth() > 0.
  void close();
  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
  // The bytes read again so far: a few times the text's size at most, for any text.
  [[nodiscard]] std::size_t bytes_read_again() const noexcept { return read_again_; }

 private:
  // Containers opened in one block that are still open: they sit together on the stack.
  struct Stretch {
    std::size_t first;  // where the first of them was opened: outside any string
    std::size_t open;
  };
  struct HeldStretch {
    std::size_t block;
    Stretch stretch;
  };

  void set_bit(std::size_t index, bool object);
  [[nodiscard]] bool bit(std::size_t index) const noexcept;
  [[nodiscard]] std::size_t held() const noexcept;
  // The bits of the containers above the first `gone` move down in their place.
  void drop_bits(std::size_t gone, std::size_t kept);
  void put_away(std::size_t level, Stretch stretch);
  void bring_back();
  template <typename OnOpen, typename OnClose>
  void read_again(std::size_t from, std::size_t to, OnOpen on_open, OnClose on_close) const;

  std::string_view text_;
  std::size_t fanout_;
  // block_size_[h]: the size of a block at level h; the last is larger than the text.
  std::vector<std::size_t> block_size_;
  // The top of the stack: the kinds of the containers of at most two blocks, one bit each.
  std::vector<std::uint64_t> bits_;
  HeldStretch held_[2]{};
  std::size_t held_count_ = 0;
  // Below them, put_away_[h] holds stretches of level-h blocks (oldest first), from at most two
  // blocks of level h + 1; everything at level h + 1 is older than everything at level h.
  std::vector<std::vector<Stretch>> put_away_;
  std::size_t depth_ = 0;
  mutable std::size_t read_again_ = 0;
};

// How OpenContainers is cut up; tests use small blocks so that short texts span many.
struct EnvelopeReadLimits {
  std::size_t block = 4096;
  std::size_t fanout = 16;
};

// The texts of `names` (at most 64) among the members of the top-level object of `text`, in the same order,
// as the full reader decodes them; a name given more than once counts with its last value, as
// there. A lone surrogate escape (which JSON.stringify writes and the reader refuses) reads as
// U+FFFD. Nothing when the text is not a JSON object (a UTF-8 byte-order mark and whitespace
// may precede it; a NUL byte after it ends the text, as the reader takes it), or when a name is
// missing or its value is not a text.
[[nodiscard]] std::optional<std::vector<std::string>> top_level_texts(std::string_view text,
                                                                      std::span<const std::string_view> names,
                                                                      EnvelopeReadLimits limits = {});

}  // namespace tarsel::host::gtk
