// The envelope of a refused relayed message, read without parsing the rest: the same answer as
// the full JSON reader gives for every input, valid or not, with the open containers' kinds
// kept in bounded memory however deep the message nests.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/gtk/envelope_reader.h"

namespace tarsel::host::gtk {
namespace {

// Texts joined by appending. GCC 12 reports a bogus overlap (-Wrestrict) in an inlined
// `"text" + std::string(...)`, so the tests build their messages with this instead.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

using Json = nlohmann::json;
using Texts = std::optional<std::vector<std::string>>;

constexpr std::array<std::string_view, 4> kNames{"cmd", "callback", "error", "key"};

// The reading this one replaced, kept as the reference: nlohmann's parser over the whole text,
// keeping nothing below the envelope's members, and a second try with each lone surrogate
// escape replaced by \ufffd when the first finds no envelope.
std::string without_lone_surrogate_escapes(std::string_view text) {
  const auto unit_at = [&](std::size_t i, unsigned& unit) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c == '"' || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      continue;
    }
    unsigned unit = 0;
    unsigned next = 0;
    if (!unit_at(i, unit)) {
      out.append(text.substr(i, 2));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdbff && unit_at(i + 6, next) && next >= 0xdc00 && next <= 0xdfff) {
      out.append(text.substr(i, 12));
      i += 11;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(text.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

Texts reference_pass(std::string_view text) {
  const Json::parser_callback_t shallow = [](int depth, Json::parse_event_t event, Json&) {
    return !(depth > 1 && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start));
  };
  const Json message = Json::parse(text, shallow, false);
  if (!message.is_object()) return std::nullopt;
  std::vector<std::string> texts;
  for (std::string_view name : kNames) {
    const auto it = message.find(std::string(name));
    if (it == message.end() || !it->is_string()) return std::nullopt;
    texts.push_back(it->get<std::string>());
  }
  return texts;
}

Texts reference(std::string_view text) {
  if (auto texts = reference_pass(text)) return texts;
  return reference_pass(without_lone_surrogate_escapes(text));
}

// Small blocks, so that a text of a few hundred bytes spans every level of OpenContainers.
constexpr EnvelopeReadLimits kTiny{8, 2};

void expect_same_as_reference(const std::string& text) {
  const Texts expected = reference(text);
  EXPECT_EQ(top_level_texts(text, kNames), expected) << testing::PrintToString(text);
  EXPECT_EQ(top_level_texts(text, kNames, kTiny), expected) << testing::PrintToString(text);
}

std::string envelope(std::string_view before_key, std::string_view payload = R"({"json":{}})") {
  return cat(R"({"cmd":"keccak","callback":"ok-1","error":"err-1",)", before_key, R"("payload":)", payload,
             R"(,"key":"K"})");
}

TEST(EnvelopeReader, DecodesTheEnvelopeAsTheFullReaderDoes) {
  struct Case {
    std::string text;
    Texts texts;
  } cases[] = {
      {envelope(""), std::vector<std::string>{"keccak", "ok-1", "err-1", "K"}},
      {R"({"key":"K","payload":1,"error":"e","callback":"c","cmd":"x"})", std::vector<std::string>{"x", "c", "e", "K"}},
      {R"({"c\u006dd":"\u00e9\ud83d\ude00\n\/","callback":"a\"b","error":"\\","key":"\u0000"})",
       std::vector<std::string>{"\xc3\xa9\xf0\x9f\x98\x80\n/", "a\"b", "\\", std::string(1, '\0')}},
      {R"({"cmd":"\ud800","callback":"a\udc00b","error":"\ud800\ud800\udc00","key":"\ud800\u0041"})",
       std::vector<std::string>{"\xef\xbf\xbd", "a\xef\xbf\xbd" "b", "\xef\xbf\xbd\xf0\x90\x80\x80", "\xef\xbf\xbd" "A"}},
      {R"({"cmd":1,"callback":"c","error":"e","key":"k","cmd":"last"})", std::vector<std::string>{"last", "c", "e", "k"}},
      {R"({"cmd":"first","callback":"c","error":"e","key":"k","cmd":["x"]})", std::nullopt},
      {cat("\xef\xbb\xbf \t\r\n", envelope(""), std::string_view(" \n\0 anything after a NUL", 24)),
       std::vector<std::string>{"keccak", "ok-1", "err-1", "K"}},
      {R"({"cmd\u0000":"x","callback":"c","error":"e","key":"k"})", std::nullopt},
      {R"({"callback":"c","error":"e","key":"k"})", std::nullopt},
      {cat("[", envelope(""), "]"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference(c.text), c.texts) << "the reference itself: " << c.text;
    expect_same_as_reference(c.text);
  }
}

// Each of these is malformed somewhere outside the envelope, or beside it in a way that only a
// full reading finds: the reference finds no envelope, and neither may the scanner.
TEST(EnvelopeReader, AMalformedMessageHasNoEnvelopeWhereverTheFaultIs) {
  const std::string nul(1, '\0');
  const char* payloads[] = {
      "[1}", "{\"a\":1]", "[[[[{\"a\":[1,2}]]]]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1,]", "{\"a\":1,}", "[,1]", "[1 2]",
      "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[1e+]", "[+1]", "[0x10]", "[1e400]", "[-1e400]", "[tru]", "[nulll]", "[True]",
      "[\"\\x\"]", "[\"\\u12g4\"]", "[\"\\u12\"]", "[\"\t\"]", "[\"\x7f\xff\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xe0\x9f\x80\"]", "[\"\xf0\x8f\xbf\xbf\"]", "[\"\xc3\"]", "[\f]", "[\v1]", "[1]]",
      "[[1]", "{\"a\":{\"b\":{\"c\":[]}}}}", "\"unterminated",
  };
  for (const char* payload : payloads) {
    const std::string text = envelope("", payload);
    EXPECT_FALSE(reference(text)) << "the reference took " << text;
    expect_same_as_reference(text);
  }
  const std::string whole = envelope("");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) expect_same_as_reference(whole.substr(0, cut));
  for (const std::string& text : {"\xef\xbb" + whole, "\xef" + whole, " \xef\xbb\xbf" + whole, whole + " x", whole + whole,
                                  nul + whole, whole.substr(0, 10) + nul + whole.substr(10), std::string("{}"), std::string(),
                                  std::string("null")}) {
    expect_same_as_reference(text);
  }
}

// The reader refuses a number that overflows a double, and only those: the boundary is half a
// unit past the largest double, 2^1024 - 2^970 (which itself rounds up to infinity).
TEST(EnvelopeReader, NumbersOverflowExactlyWhereTheFullReaderSaysSo) {
  const std::string boundary =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
      "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
      "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string below = boundary;
  below.back() = '1';
  const std::string numbers[] = {
      boundary, below, boundary + "0", boundary + "1", below + "9999", "-" + boundary, boundary + ".0", below + ".9",
      "0." + boundary + "e309", "0.0" + boundary + "e310", "0.0" + below + "e310", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.797693134862315807e308", "1.797693134862315808e308", "17976931348623157e292",
      "1e308", "9e308", "1e309", "0e99999999999999999999", "0.000e400", "1e-400", "-1e-99999999999999999999",
      "1e00000000000000000000308", "1e00000000000000000000309", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", cat("1", std::string(400, '0')), cat("0.", std::string(400, '0'), "1e400"),
      cat("0.", std::string(400, '0'), "1e710"), "-0", "0", "-0.0e-0",
  };
  for (const std::string& number : numbers) {
    SCOPED_TRACE(number);
    const std::string text = envelope("", "[" + number + "]");
    expect_same_as_reference(text);
  }
  EXPECT_TRUE(reference(envelope("", "[" + below + "]")));
  EXPECT_FALSE(reference(envelope("", "[" + boundary + "]"))) << "the reference rounds the boundary up";
}

// Random messages, many of them damaged, all read by both: the inputs that a hand-written table
// would not think of (where a fault lands relative to a block edge, what a mutation turns a
// string into).
class MessageMaker {
 public:
  explicit MessageMaker(std::uint64_t seed) : rng_(seed) {}

  std::string message() {
    std::vector<std::string> members;
    for (std::string_view name : kNames) {
      if (chance(0.93)) members.push_back(quoted(std::string(name)) + ":" + (chance(0.9) ? text() : value(2)));
    }
    members.push_back(cat(R"("payload":)", pick(8) == 0 ? chain(pick(80)) : value(6)));
    for (std::size_t n = pick(3); n > 0; --n) {
      const std::string name = chance(0.3) ? std::string(kNames[pick(4)]) : word();
      members.push_back(quoted(name) + ":" + (chance(0.5) ? text() : value(4)));
    }
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = chance(0.05) ? "\xef\xbb\xbf" : "";
    out += space() + "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out += ',';
      out += space() + members[i] + space();
    }
    out += '}';
    out += space();
    return chance(0.5) ? damaged(out) : out;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string space() {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return spaces[pick(std::size(spaces))];
  }
  std::string word() {
    static const char* words[] = {"a", "json", "bytes", "cm", "cmdx", "keys", "", "\\u006b\\u0065\\u0079", "e\\u0000"};
    return words[pick(std::size(words))];
  }
  static std::string quoted(const std::string& inner) { return "\"" + inner + "\""; }

  std::string text() {
    static const char* pieces[] = {
        "a", "Z09", " ", "[", "]", "{", "}", ",", ":", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u0041", "\\u00E9",
        "\\ud83d\\ude00", "\\uD800", "\\udc00", "\\ud800\\u0041", "\\uDBFF\\uDFFF", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\\u0000", "\\\\u1234",
    };
    std::string out;
    for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return quoted(out);
  }

  std::string number() {
    static const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "1e5", "2E-3", "-0.0e+0", "1e308", "1.8e308",
                                    "123456789012345678901234567890", "1e-999", "18446744073709551616"};
    return numbers[pick(std::size(numbers))];
  }

  std::string value(int depth) {
    const std::size_t kind = depth > 0 ? pick(8) : pick(5);
    if (kind == 0) return text();
    if (kind == 1) return number();
    if (kind == 2) return chance(0.5) ? "true" : "false";
    if (kind == 3) return "null";
    if (kind == 4) return text();
    const bool object = kind == 5;
    std::string out = object ? "{" : "[";
    const std::size_t count = pick(4);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += ',';
      out += space();
      if (object) out += quoted(word()) + space() + ":" + space();
      out += value(depth - 1) + space();
    }
    return out + (object ? "}" : "]");
  }

  // Containers of random kinds inside each other, with siblings on either side now and then:
  // deep enough to span many blocks at kTiny, so that a closing bracket is often checked
  // against a kind that was put away.
  std::string chain(std::size_t levels) {
    if (levels == 0) return value(1);
    const bool object = chance(0.5);
    const auto member = [&](std::string inner) {
      return object ? cat(quoted(word()), space(), ":", space(), inner) : std::move(inner);
    };
    std::string out = object ? "{" : "[";
    if (chance(0.2)) out += member(value(2)) + ",";
    out += member(chain(levels - 1));
    if (chance(0.2)) out += cat(",", space(), member(value(2)));
    return out + (object ? "}" : "]");
  }

  std::string damaged(std::string text) {
    static const char* inserts[] = {"[", "]", "{", "}", "\"", "\\", ",", ":", "1", "-", ".", "e", " ", "\t", "\f", "t",
                                    "\\ud800", "\\u", "\xff", "\xc3", "\x01", "\0"};
    for (std::size_t n = 1 + pick(2); n > 0 && !text.empty(); --n) {
      const std::size_t at = pick(text.size());
      switch (pick(5)) {
        case 0: text.erase(at, 1); break;
        case 1: {
          const std::string insert = inserts[pick(std::size(inserts))];
          text.insert(at, insert.empty() ? std::string(1, '\0') : insert);
          break;
        }
        case 2: text.resize(at); break;
        case 3: {
          // A bracket swapped for the other kind's.
          static constexpr std::string_view from = "[]{}";
          static constexpr std::string_view to = "{}[]";
          const std::size_t bracket = text.find_first_of(from, at);
          if (bracket != std::string::npos) text[bracket] = to[from.find(text[bracket])];
          break;
        }
        default: text[at] = static_cast<char>(pick(256)); break;
      }
    }
    return text;
  }

  std::mt19937_64 rng_;
};

TEST(EnvelopeReader, RandomMessagesGetTheReferencesAnswer) {
  MessageMaker maker(20240523);
  std::size_t with_envelope = 0;
  constexpr std::size_t rounds = 40'000;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string text = maker.message();
    const Texts expected = reference(text);
    with_envelope += expected.has_value();
    const Texts small = top_level_texts(text, kNames, kTiny);
    const Texts usual = top_level_texts(text, kNames);
    if (small != expected || usual != expected) {
      ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(text);
      break;
    }
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(with_envelope, rounds / 5);
  EXPECT_LT(with_envelope, rounds * 4 / 5);
}

// Reads a bracket text (whose strings may hold brackets and escaped quotes) through
// OpenContainers as the reader does, asking for the innermost kind at each closing bracket and
// after it, and with `ask_often` after each opening one too; each answer is checked against a
// plain stack. Gives the bytes it read again.
std::size_t replay_against_plain_stack(const std::string& text, std::size_t block, std::size_t fanout, bool ask_often) {
  OpenContainers open(text, block, fanout);
  std::vector<bool> model;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      open.open(i);
      model.push_back(c == '{');
    } else if (c == ']' || c == '}') {
      EXPECT_EQ(open.innermost_is_object(), model.back()) << "closing at " << i << " of " << text.size();
      if (open.innermost_is_object() != model.back()) return 0;
      open.close();
      model.pop_back();
    } else {
      continue;
    }
    EXPECT_EQ(open.depth(), model.size());
    if ((ask_often || c == ']' || c == '}') && !model.empty() && open.innermost_is_object() != model.back()) {
      ADD_FAILURE() << "at " << i << " of " << text.size();
      return 0;
    }
  }
  return open.bytes_read_again();
}

// A random walk of brackets (and strings) of `length` bytes, rising with probability
// `push_bias`, closed at the end.
std::string bracket_walk(std::mt19937_64& rng, std::size_t length, double push_bias) {
  std::string text;
  std::vector<bool> kinds;
  while (text.size() < length) {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    if (r < 0.1) {
      text += R"("]}[{\"\\")";
    } else if (kinds.empty() || r < 0.1 + push_bias * 0.9) {
      const bool object = (rng() & 1) != 0;
      text += object ? '{' : '[';
      kinds.push_back(object);
    } else {
      text += kinds.back() ? '}' : ']';
      kinds.pop_back();
    }
  }
  for (; !kinds.empty(); kinds.pop_back()) text += kinds.back() ? '}' : ']';
  return text;
}

// OpenContainers against a plain stack of kinds, with tiny blocks so that every level is put
// away and brought back often.
TEST(OpenContainers, KnowsTheInnermostKindAtEveryDepth) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const double bias = 0.35 + 0.3 * std::uniform_real_distribution<double>(0, 1)(rng);
    replay_against_plain_stack(bracket_walk(rng, 3000, bias), 4 + rng() % 12, 2 + rng() % 4, round % 2 == 0);
  }
  replay_against_plain_stack(bracket_walk(rng, 200'000, 0.7), 8, 2, true);    // deep, then all the way back
  replay_against_plain_stack(bracket_walk(rng, 200'000, 0.5), 16, 3, false);  // up and down across block edges
}

// What lies below the top is found again by reading its block once more, and no more than its
// block, however a string or the nesting runs across block edges: the bytes read again stay a
// few times the text, for shapes made to make them many (counted, not timed).
TEST(OpenContainers, ReadsEachByteAgainOnlyAFewTimes) {
  constexpr std::size_t size = 1 << 20;
  const auto sawtooth_beside = [&](std::string_view sibling, std::size_t height, std::string_view up) {
    std::string text = cat("[", sibling);
    while (text.size() < size) {
      text += ",";
      for (std::size_t i = 0; i < height; ++i) text += up[i % up.size()];
      for (std::size_t i = height; i-- > 0;) text += up[i % up.size()] == '[' ? ']' : '}';
    }
    return text + "]";
  };
  std::mt19937_64 rng(11);
  const struct {
    std::string text;
    const char* what;
  } shapes[] = {
      {sawtooth_beside(cat("\"", std::string(size / 2, 'x'), "\""), 4097, "["), "a long string, then up and down past a block"},
      {sawtooth_beside(cat("\"", std::string(size / 2, 'x'), "\""), 65537, "[{"),
       "a long string, then up and down past a larger one"},
      {sawtooth_beside("0", 4097, "[{"), "up and down past a block"},
      {bracket_walk(rng, size, 0.5), "a random walk"},
      {bracket_walk(rng, size, 0.55), "a random walk that rises"},
      {std::string(size / 2, '[') + std::string(size / 2, ']'), "all the way up and down"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    for (const EnvelopeReadLimits limits : {EnvelopeReadLimits{}, EnvelopeReadLimits{64, 4}}) {
      // Each level of blocks reads a byte again about once; twice that is the allowance.
      std::size_t levels = 1;
      for (std::size_t span = limits.block * limits.fanout; span <= shape.text.size(); span *= limits.fanout) ++levels;
      const std::size_t again = replay_against_plain_stack(shape.text, limits.block, limits.fanout, false);
      EXPECT_LE(again, 2 * levels * shape.text.size()) << "blocks of " << limits.block << ", " << levels << " levels";
    }
  }
}

}  // namespace
}  // namespace tarsel::host::gtk
