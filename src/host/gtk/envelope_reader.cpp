#include "host/gtk/envelope_reader.h"

#include <algorithm>
#include <limits>

#include "host/asset_responder.h"

namespace tarsel::host::gtk {

OpenContainers::OpenContainers(std::string_view text, std::size_t block, std::size_t fanout)
    : text_(text), fanout_(std::max<std::size_t>(fanout, 2)) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  block_size_.push_back(std::max<std::size_t>(block, 1));
  // Two levels at least, up to one whose single block holds the whole text: stretches of the
  // level below it all have one parent, so nothing is ever grouped past it.
  do {
    const std::size_t last = block_size_.back();
    block_size_.push_back(last > most / fanout_ ? most : last * fanout_);
  } while (block_size_.back() <= text.size() && block_size_.back() != most);
  put_away_.resize(block_size_.size() - 1);
}

inline void OpenContainers::set_bit(std::size_t index, bool object) {
  if (index / 64 >= bits_.size()) [[unlikely]] {
    bits_.resize(std::max(index / 64 + 1, 2 * block_size_[0] / 64 + 1));
  }
  const std::uint64_t mask = std::uint64_t{1} << (index % 64);
  if (object) {
    bits_[index / 64] |= mask;
  } else {
    bits_[index / 64] &= ~mask;
  }
}

inline bool OpenContainers::bit(std::size_t index) const noexcept {
  return index / 64 < bits_.size() && ((bits_[index / 64] >> (index % 64)) & 1u) != 0;
}

inline std::size_t OpenContainers::held() const noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < held_count_; ++i) count += held_[i].stretch.open;
  return count;
}

void OpenContainers::drop_bits(std::size_t gone, std::size_t kept) {
  const std::size_t shift = gone % 64;
  for (std::size_t word = 0; word * 64 < kept; ++word) {
    const std::size_t from = word + gone / 64;
    std::uint64_t moved = from < bits_.size() ? bits_[from] >> shift : 0;
    if (shift != 0 && from + 1 < bits_.size()) moved |= bits_[from + 1] << (64 - shift);
    bits_[word] = moved;
  }
}

void OpenContainers::open(std::size_t at) {
  if (held_count_ == 0 || at >= (held_[held_count_ - 1].block + 1) * block_size_[0]) {
    if (held_count_ == 2) {
      // A third block: the older of the two held goes below, known only by where it begins.
      put_away(0, held_[0].stretch);
      drop_bits(held_[0].stretch.open, held_[1].stretch.open);
      held_[0] = held_[1];
      held_count_ = 1;
    }
    held_[held_count_++] = HeldStretch{at / block_size_[0], Stretch{at, 0}};
  }
  set_bit(held(), at < text_.size() && text_[at] == '{');
  ++held_[held_count_ - 1].stretch.open;
  ++depth_;
}

bool OpenContainers::innermost_is_object() {
  if (held_count_ == 0) bring_back();
  return held_count_ > 0 && bit(held() - 1);
}

void OpenContainers::close() {
  if (held_count_ == 0) bring_back();
  if (held_count_ == 0) return;
  if (--held_[held_count_ - 1].stretch.open == 0) --held_count_;
  --depth_;
}

void OpenContainers::put_away(std::size_t level, Stretch stretch) {
  std::vector<Stretch>& below = put_away_[level];
  const std::size_t parent_size = block_size_[level + 1];
  const auto parent = [&](const Stretch& s) { return s.first / parent_size; };
  if (!below.empty() && level + 1 < put_away_.size() && parent(below.front()) != parent(below.back()) &&
      parent(stretch) != parent(below.back())) {
    // A third block of the level above: the oldest one's stretches become a single stretch
    // there, which is all that can be said of them without reading that block again.
    const std::size_t oldest = parent(below.front());
    Stretch merged{below.front().first, 0};
    auto end = below.begin();
    for (; end != below.end() && parent(*end) == oldest; ++end) merged.open += end->open;
    below.erase(below.begin(), end);
    put_away(level + 1, merged);
  }
  if (below.capacity() == 0) below.reserve(2 * fanout_ + 1);
  below.push_back(stretch);
}

template <typename OnOpen, typename OnClose>
void OpenContainers::read_again(std::size_t from, std::size_t to, OnOpen on_open, OnClose on_close) const {
  to = std::min(to, text_.size());
  std::size_t i = from;
  for (; i < to; ++i) {
    const char c = text_[i];
    if (c == '"') {
      // Already checked: whatever follows a backslash cannot end the string. A string that
      // runs past the stretch holds nothing of it, however long it is.
      for (++i; i < to && text_[i] != '"'; ++i) {
        if (text_[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      on_open(i, c == '{');
    } else if (c == ']' || c == '}') {
      on_close();
    }
  }
  read_again_ += std::min(i, text_.size()) - std::min(from, i);
}

void OpenContainers::bring_back() {
  std::size_t level = 0;
  while (level < put_away_.size() && put_away_[level].empty()) ++level;
  if (level == put_away_.size()) return;  // nothing is open
  const auto end_of_block = [&](std::size_t first, std::size_t size) {
    const std::size_t begin = std::min(first / size * size, text_.size());
    return begin + std::min(size, text_.size() - begin);
  };
  // Containers of a block that were closed after it are the last ones it opened, so what is
  // left of it is the bottom `open` of what reading it again finds open at its end.
  for (; level > 0; --level) {
    const Stretch whole = put_away_[level].back();
    put_away_[level].pop_back();
    const std::size_t part = block_size_[level - 1];
    std::vector<Stretch>& into = put_away_[level - 1];  // empty: the levels below were
    if (into.capacity() == 0) into.reserve(2 * fanout_ + 1);
    std::size_t part_end = 0;  // of the block of into.back()
    read_again(
        whole.first, end_of_block(whole.first, block_size_[level]),
        [&](std::size_t at, bool) {
          if (!into.empty() && at < part_end) {
            ++into.back().open;
          } else {
            into.push_back(Stretch{at, 1});
            part_end = (at / part + 1) * part;
          }
        },
        [&] {
          if (into.empty() || --into.back().open != 0) return;
          into.pop_back();
          part_end = into.empty() ? 0 : (into.back().first / part + 1) * part;
        });
    std::size_t found = 0;
    for (const Stretch& s : into) found += s.open;
    for (std::size_t extra = found - std::min(found, whole.open); extra > 0;) {
      const std::size_t take = std::min(extra, into.back().open);
      into.back().open -= take;
      extra -= take;
      if (into.back().open == 0) into.pop_back();
    }
  }
  const Stretch last = put_away_[0].back();
  put_away_[0].pop_back();
  std::size_t found = 0;
  read_again(
      last.first, end_of_block(last.first, block_size_[0]), [&](std::size_t, bool object) { set_bit(found++, object); },
      [&] {
        if (found > 0) --found;
      });
  held_[0] = HeldStretch{last.first / block_size_[0], Stretch{last.first, std::min(found, last.open)}};
  held_count_ = held_[0].stretch.open > 0 ? 1 : 0;
}

namespace {

// 2^1024 - 2^970 in decimal (times 10^-308): halfway between the largest double and 2^1024.
// From there up a number rounds to infinity (a tie goes to the even significand, and the
// largest double's is odd), and the full reader refuses it.
constexpr std::string_view kOverflowDigits =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
    "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
    "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
constexpr std::int64_t kOverflowExponent = 308;

// Whether a number in JSON syntax is finite as a double, from its digits as they come, in
// memory that does not grow with them.
class Magnitude {
 public:
  void digit(char d, bool integer_part) {
    if (!significant_) {
      if (d == '0') {
        if (!integer_part) ++fraction_zeros_;
        return;
      }
      significant_ = true;
    }
    if (integer_part) ++whole_digits_;
    if (order_ == 0) {
      if (compared_ < kOverflowDigits.size()) {
        order_ = d < kOverflowDigits[compared_] ? -1 : d > kOverflowDigits[compared_] ? 1 : 0;
      } else if (d != '0') {
        order_ = 1;
      }
      ++compared_;
    }
  }
  void exponent_sign(bool negative) { exponent_negative_ = negative; }
  void exponent_digit(char d) {
    // Far past any double's range, and far from wrapping round.
    constexpr std::int64_t cap = std::int64_t{1} << 50;
    exponent_ = std::min(cap, exponent_ * 10 + (d - '0'));
  }
  [[nodiscard]] bool finite() const {
    if (!significant_) return true;
    // The power of ten of the first significant digit (text sizes are far below 2^50).
    std::int64_t power = whole_digits_ > 0 ? static_cast<std::int64_t>(whole_digits_) - 1
                                           : -static_cast<std::int64_t>(fraction_zeros_) - 1;
    power += exponent_negative_ ? -exponent_ : exponent_;
    if (power != kOverflowExponent) return power < kOverflowExponent;
    return order_ < 0 || (order_ == 0 && compared_ < kOverflowDigits.size());
  }

 private:
  bool significant_ = false;
  std::size_t whole_digits_ = 0;    // of the integer part, from the first significant one
  std::size_t fraction_zeros_ = 0;  // before the first significant digit, when the integer part is 0
  std::size_t compared_ = 0;        // significant digits compared with kOverflowDigits
  int order_ = 0;                   // how they compare: equal so far, less or greater
  bool exponent_negative_ = false;
  std::int64_t exponent_ = 0;
};

// Where a string's decoded bytes go.
struct Discard {
  void bytes(const char*, std::size_t) {}
};
struct Count {
  std::size_t count = 0;
  void bytes(const char*, std::size_t n) { count += n; }
};
struct Append {
  std::string& out;
  void bytes(const char* p, std::size_t n) { out.append(p, n); }
};
// Which of the names a member's name is, byte by byte, whatever its length.
struct Match {
  std::span<const std::string_view> names;
  std::uint64_t alive;
  std::size_t count = 0;
  void bytes(const char* p, std::size_t n) {
    for (std::size_t j = 0; alive != 0 && j < names.size(); ++j) {
      const std::uint64_t bit = std::uint64_t{1} << j;
      if ((alive & bit) != 0 && (count + n > names[j].size() || names[j].substr(count, n) != std::string_view(p, n))) {
        alive &= ~bit;
      }
    }
    count += n;
  }
  [[nodiscard]] std::optional<std::size_t> which() const {
    for (std::size_t j = 0; j < names.size(); ++j) {
      if ((alive & (std::uint64_t{1} << j)) != 0 && names[j].size() == count) return j;
    }
    return std::nullopt;
  }
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(std::string_view text, EnvelopeReadLimits limits) : text_(text), open_(text, limits.block, limits.fanout) {}

  std::optional<std::vector<std::string>> texts_of(std::span<const std::string_view> names) {
    struct Found {
      bool text = false;
      std::size_t at = 0;
      std::size_t length = 0;
    };
    std::vector<Found> found(names.size());
    if (at() == 0xEF) {
      if (!text_.starts_with("\xEF\xBB\xBF")) return std::nullopt;
      pos_ = 3;
    }
    skip_whitespace();
    if (at() != '{') return std::nullopt;
    ++pos_;
    skip_whitespace();
    if (at() == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (at() != '"') return std::nullopt;
        Match name{names, names.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << names.size()) - 1};
        if (!string(name)) return std::nullopt;
        skip_whitespace();
        if (at() != ':') return std::nullopt;
        ++pos_;
        skip_whitespace();
        const auto which = name.which();
        if (which && at() == '"') {
          const std::size_t start = pos_;
          Count length;
          if (!string(length)) return std::nullopt;
          found[*which] = Found{true, start, length.count};
        } else {
          if (which) found[*which] = Found{};
          if (!value()) return std::nullopt;
        }
        skip_whitespace();
        if (at() == ',') {
          ++pos_;
          skip_whitespace();
          continue;
        }
        if (at() != '}') return std::nullopt;
        ++pos_;
        break;
      }
    }
    // The full reader ends the text at a NUL byte where a token would begin.
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] != '\0') return std::nullopt;

    std::vector<std::string> texts;
    texts.reserve(names.size());
    for (const Found& member : found) {
      if (!member.text) return std::nullopt;
      std::string out;
      out.reserve(member.length);
      pos_ = member.at;
      Append sink{out};
      (void)string(sink);
      texts.push_back(std::move(out));
    }
    return texts;
  }

 private:
  // The byte at the reading position; past the end, a NUL, which no token takes either.
  [[nodiscard]] unsigned char at(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : 0;
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // One whole value at the reading position, whatever it nests, checked and passed over.
  bool value() {
    const std::size_t outer = open_.depth();
    for (;;) {
      const unsigned char c = at();
      if (c == '[' || c == '{') {
        open_.open(pos_);
        ++pos_;
        skip_whitespace();
        if (at() != (c == '[' ? ']' : '}')) {
          if (c == '{' && !member_name()) return false;
          continue;  // to its first value
        }
        ++pos_;
        open_.close();
      } else if (!scalar(c)) {
        return false;
      }
      // After a value: whatever closes here, then a comma and the next value, or the end.
      for (;;) {
        if (open_.depth() == outer) return true;
        skip_whitespace();
        const bool object = open_.innermost_is_object();
        if (at() == ',') {
          ++pos_;
          skip_whitespace();
          if (object && !member_name()) return false;
          break;
        }
        if (at() != (object ? '}' : ']')) return false;
        ++pos_;
        open_.close();
      }
    }
  }

  bool scalar(unsigned char c) {
    if (c == '"') {
      Discard sink;
      return string(sink);
    }
    if (c == '-' || is_digit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return false;
  }

  // A name inside a nested object, its colon and the whitespace up to its value.
  bool member_name() {
    if (at() != '"') return false;
    Discard sink;
    if (!string(sink)) return false;
    skip_whitespace();
    if (at() != ':') return false;
    ++pos_;
    skip_whitespace();
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    Magnitude magnitude;
    if (at() == '-') ++pos_;
    if (at() == '0') {
      ++pos_;
    } else if (is_digit(at())) {
      for (; is_digit(at()); ++pos_) magnitude.digit(static_cast<char>(at()), true);
    } else {
      return false;
    }
    if (at() == '.') {
      ++pos_;
      if (!is_digit(at())) return false;
      for (; is_digit(at()); ++pos_) magnitude.digit(static_cast<char>(at()), false);
    }
    if (at() == 'e' || at() == 'E') {
      ++pos_;
      if (at() == '+' || at() == '-') {
        magnitude.exponent_sign(at() == '-');
        ++pos_;
      }
      if (!is_digit(at())) return false;
      for (; is_digit(at()); ++pos_) magnitude.exponent_digit(static_cast<char>(at()));
    }
    return magnitude.finite();
  }

  // A string at the reading position (its opening quote), checked and decoded into `sink`.
  template <typename Sink>
  bool string(Sink& sink) {
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (run < text_.size() && plain(static_cast<unsigned char>(text_[run]))) ++run;
      if (run > pos_) sink.bytes(text_.data() + pos_, run - pos_);
      pos_ = run;
      const unsigned char c = at();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(sink)) return false;
        continue;
      }
      if (c < 0x80) return false;  // a control character, a NUL, or the end of the text
      const std::size_t length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return false;
      sink.bytes(text_.data() + pos_, length);
      pos_ += length;
    }
  }

  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  template <typename Sink>
  bool escape(Sink& sink) {
    char plain_char = 0;
    switch (at(1)) {
      case '"': plain_char = '"'; break;
      case '\\': plain_char = '\\'; break;
      case '/': plain_char = '/'; break;
      case 'b': plain_char = '\b'; break;
      case 'f': plain_char = '\f'; break;
      case 'n': plain_char = '\n'; break;
      case 'r': plain_char = '\r'; break;
      case 't': plain_char = '\t'; break;
      case 'u': return unicode_escape(sink);
      default: return false;
    }
    sink.bytes(&plain_char, 1);
    pos_ += 2;
    return true;
  }

  // The four hex digits `ahead` bytes on, or -1.
  [[nodiscard]] long hex4(std::size_t ahead) const {
    long unit = 0;
    for (std::size_t k = ahead; k < ahead + 4; ++k) {
      const unsigned char c = at(k);
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        unit |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        unit |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return unit;
  }

  // JSON.stringify writes a lone surrogate as its escape and the full reader refuses it; the
  // envelope of such a message is still read, with U+FFFD for each lone one. A high surrogate
  // pairs only with a low one escaped right after it.
  template <typename Sink>
  bool unicode_escape(Sink& sink) {
    const long unit = hex4(2);
    if (unit < 0) return false;
    unsigned long code = static_cast<unsigned long>(unit);
    std::size_t length = 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = at(6) == '\\' && at(7) == 'u' ? hex4(8) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned long>(next) - 0xDC00);
        length = 12;
      } else {
        code = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    char utf8[4];
    std::size_t n = 0;
    if (code < 0x80) {
      utf8[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | (code >> 6));
      utf8[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8[n++] = static_cast<char>(0xE0 | (code >> 12));
      utf8[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xF0 | (code >> 18));
      utf8[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    sink.bytes(utf8, n);
    pos_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  OpenContainers open_;
};

}  // namespace

std::optional<std::vector<std::string>> top_level_texts(std::string_view text, std::span<const std::string_view> names,
                                                        EnvelopeReadLimits limits) {
  if (names.size() > 64) return std::nullopt;
  return Reader(text, limits).texts_of(names);
}

}  // namespace tarsel::host::gtk
