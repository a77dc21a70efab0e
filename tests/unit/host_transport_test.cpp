// The two transports' input turned into requests: malformed input is refused, never guessed at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/gtk/transport.h"
#include "host/gtk/web_policy.h"

namespace tarsel::host::gtk {
namespace {

TEST(IpcBody, JsonBytesAndEmptyBodies) {
  auto args = arguments_from_body("application/json", R"({"text":"a"})");
  ASSERT_TRUE(args);
  EXPECT_EQ(std::get<nlohmann::json>(args.value()), nlohmann::json({{"text", "a"}}));

  args = arguments_from_body("application/json", "");
  ASSERT_TRUE(args);
  EXPECT_EQ(std::get<nlohmann::json>(args.value()), nlohmann::json::object()) << "no body: no arguments";

  args = arguments_from_body("application/octet-stream", std::string("\x00\xff{", 3));
  ASSERT_TRUE(args);
  EXPECT_EQ(std::get<RawBytes>(args.value()).bytes, (std::vector<std::uint8_t>{0x00, 0xff, '{'}));

  args = arguments_from_body("application/json", "{\"text\":");
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "the request's arguments are not valid JSON");
}

TEST(RelayMessage, AWellFormedMessage) {
  auto request = parse_relay_message(
      R"({"cmd":"keccak","callback":"1.5","error":"2.6","key":"K","payload":{"json":{"text":""}}})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->refusal);
  EXPECT_EQ(request->request.command, "keccak");
  EXPECT_EQ(request->request.callbacks.success, "1.5");
  EXPECT_EQ(request->request.callbacks.error, "2.6");
  EXPECT_EQ(request->request.invoke_key, "K");
  EXPECT_EQ(std::get<nlohmann::json>(request->request.arguments), nlohmann::json({{"text", ""}}));
  EXPECT_EQ(request->request.origin.kind, RequestOrigin::Kind::local) << "the host, not the message, sets the origin";

  request = parse_relay_message(R"({"cmd":"cpu_info","callback":"a","error":"b","key":"K","payload":{"bytes":[0,7,255]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<RawBytes>(request->request.arguments).bytes, (std::vector<std::uint8_t>{0, 7, 255}));
}

TEST(RelayMessage, MalformedMessagesAreRefused) {
  const char* cases[] = {
      "",                                                                              // not JSON
      "[]",                                                                            // not an object
      R"({"callback":"a","error":"b","key":"K","payload":{"json":{}}})",                // no command
      R"({"cmd":5,"callback":"a","error":"b","key":"K","payload":{"json":{}}})",        // command not a text
      R"({"cmd":"x","error":"b","key":"K","payload":{"json":{}}})",                     // no success callback
      R"({"cmd":"x","callback":"a","error":"b","payload":{"json":{}}})",                // no key
      R"({"cmd":"x","callback":"a","error":"b","key":"K"})",                            // no payload
      R"({"cmd":"x","callback":"a","error":"b","key":"K","payload":{}})",               // empty payload
      R"({"cmd":"x","callback":"a","error":"b","key":"K","payload":{"bytes":[256]}})",  // not a byte
      R"({"cmd":"x","callback":"a","error":"b","key":"K","payload":{"bytes":[-1]}})",   // not a byte
      R"({"cmd":"x","callback":"a","error":"b","key":"K","payload":{"bytes":[1.5]}})",  // not a byte
      R"({"cmd":"x","callback":"a","error":"b","key":"K","payload":{"bytes":"AAA"}})",  // not a list
  };
  for (const char* text : cases) EXPECT_FALSE(parse_relay_message(text)) << text;
}

TEST(RelayAnswer, NamesTheCallbackOfTheOutcomeAndCarriesTheValue) {
  const CallbackIds ids{"ok-7", "err-7"};
  EXPECT_EQ(nlohmann::json::parse(relay_answer(CommandReply::ok("[1,2]"), ids)),
            nlohmann::json({{"callback", "ok-7"}, {"value", {1, 2}}}));
  EXPECT_EQ(nlohmann::json::parse(relay_answer(CommandReply::failure("\"no \\\"way\\\"\""), ids)),
            nlohmann::json({{"callback", "err-7"}, {"value", "no \"way\""}}));
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  std::string text(depth, '[');
  text += inner;
  text.append(depth, ']');
  return text;
}

std::string relay_message_with(std::string_view arguments) {
  return R"({"cmd":"keccak","callback":"ok-9","error":"err-9","payload":{"json":)" + std::string(arguments) +
         R"(},"key":"K"})";
}

// Copying or comparing a parsed value recurses once per level: a deep enough payload would end
// the main thread's stack. Both transports refuse it with one text, and still answer it.
TEST(Nesting, DeepArgumentsAreRefusedOnBothTransports) {
  for (const std::size_t depth : {kMaxArgumentDepth + 1, std::size_t{200'000}}) {
    SCOPED_TRACE(depth);
    const std::string arguments = nested(depth);
    auto body = arguments_from_body("application/json", arguments);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), too_deep_text());

    auto relayed = parse_relay_message(relay_message_with(arguments));
    ASSERT_TRUE(relayed) << "the envelope is still read, so the page gets its answer";
    ASSERT_TRUE(relayed->refusal);
    EXPECT_EQ(*relayed->refusal, too_deep_text());
    EXPECT_EQ(relayed->request.callbacks.error, "err-9");
    EXPECT_EQ(relayed->request.invoke_key, "K");
  }
  // Up to the bound the arguments pass, on both; an object counts like an array.
  const std::string deepest = nested(kMaxArgumentDepth - 1, R"({"a":1})");
  EXPECT_TRUE(arguments_from_body("application/json", deepest));
  auto relayed = parse_relay_message(relay_message_with(deepest));
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->refusal);
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(arguments_from_body("application/json", R"({"text":")" + std::string(100'000, '[') + R"("})"));
}

TEST(Nesting, TheScanSkipsStringsAndEscapes) {
  struct Case {
    const char* text;
    std::size_t limit;
    bool exceeds;
    const char* why;
  } cases[] = {
      {"[[1]]", 2, false, "at the bound"},
      {"[[[1]]]", 2, true, "one past"},
      {R"(["[[[["])", 1, false, "brackets in a text"},
      {R"(["\"[[[["])", 1, false, "an escaped quote does not end the text"},
      {R"(["\\",[[1]]])", 2, true, "an escaped backslash does end it"},
      {"]]]][[1]]", 2, false, "stray closers do not lower the count below zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds) << c.why;
}

// JSON.stringify writes a lone surrogate as its escape, which the parser refuses: the relay
// answers such a message as the ipc scheme answers such a body, instead of dropping it.
TEST(RelayMessage, ALoneSurrogateIsAnsweredLikeTheIpcScheme) {
  for (const char* arguments : {R"({"text":"\ud800"})", R"({"text":"a\udc00b"})", R"({"text":"\ud800\u0041"})"}) {
    SCOPED_TRACE(arguments);
    auto body = arguments_from_body("application/json", arguments);
    ASSERT_FALSE(body);
    auto relayed = parse_relay_message(relay_message_with(arguments));
    ASSERT_TRUE(relayed);
    ASSERT_TRUE(relayed->refusal);
    EXPECT_EQ(*relayed->refusal, body.error());
    EXPECT_EQ(relayed->request.command, "keccak");
    EXPECT_EQ(relayed->request.callbacks.error, "err-9");
  }
  // A proper pair is a character like any other.
  auto relayed = parse_relay_message(relay_message_with(R"({"text":"\ud83d\ude00"})"));
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->refusal);
  EXPECT_EQ(std::get<nlohmann::json>(relayed->request.arguments)["text"], "\xf0\x9f\x98\x80");
}

// Whatever bytes the ids and the reply hold, the relay's answer is valid JSON (the strict
// parser reads it) and nothing throws.
TEST(RelayAnswer, IsValidJsonWhateverBytesItCarries) {
  const CallbackIds ids{"ok-\xff", "err-\xc3"};
  nlohmann::json answer;
  ASSERT_NO_THROW(answer = nlohmann::json::parse(relay_answer(CommandReply::ok("\"a\xff" "b\""), ids)));
  EXPECT_EQ(answer["callback"], "ok-\xef\xbf\xbd");
  EXPECT_EQ(answer["value"], "a\xef\xbf\xbd" "b");
  ASSERT_NO_THROW(answer = nlohmann::json::parse(relay_answer(CommandReply::failure("\"\xed\xa0\x80\""), ids)));
  EXPECT_EQ(answer["callback"], "err-\xef\xbf\xbd");
  EXPECT_EQ(answer["value"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  ASSERT_NO_THROW(answer = nlohmann::json::parse(relay_answer(CommandReply::ok(""), ids)));
  EXPECT_EQ(answer["callback"], "err-\xef\xbf\xbd") << "an answer with no value is a failure";
}

// The JSON reader would stop at a raw NUL and take what came before it as the whole text; a
// NUL is never part of a JSON text, so such a body is refused like any other that is not JSON.
TEST(IpcBody, ARawNulByteIsNotJson) {
  const std::string nul(1, '\0');
  for (const std::string& body : {R"({"text":"a"})" + nul + "garbage", R"({"text":"a"})" + nul,
                                  R"({"text":"a)" + nul + R"("})", nul + R"({"text":"a"})"}) {
    auto args = arguments_from_body("application/json", body);
    ASSERT_FALSE(args) << "a body of " << body.size() << " bytes was taken";
    EXPECT_EQ(args.error(), "the request's arguments are not valid JSON");
  }
  // The same bytes as raw bytes are just bytes.
  auto raw = arguments_from_body("application/octet-stream", R"({"text":"a"})" + nul + "garbage");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<RawBytes>(raw.value()).bytes.size(), 20u);
}

// Arguments both nested past the bound and holding a lone surrogate: the ipc scheme answers
// "nested too deeply", and so must the relay, whose reading of the envelope used to fail on the
// surrogate and leave the request without an answer.
TEST(Nesting, DeepArgumentsWithALoneSurrogateGetTheSameAnswerOnBothTransports) {
  const std::string expected = "the request's arguments are nested too deeply (more than 64 levels)";
  for (const char* inner : {R"("\ud800")", R"({"text":"a\udc00"})", R"("\ud800\ud800")"}) {
    SCOPED_TRACE(inner);
    const std::string arguments = nested(65, inner);
    auto body = arguments_from_body("application/json", arguments);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), expected);

    auto relayed = parse_relay_message(relay_message_with(arguments));
    ASSERT_TRUE(relayed) << "the envelope is still read, so the page gets its answer";
    ASSERT_TRUE(relayed->refusal);
    EXPECT_EQ(*relayed->refusal, expected);
    EXPECT_EQ(relayed->request.callbacks.error, "err-9");
    EXPECT_EQ(relayed->request.invoke_key, "K");
  }
}

// A relayed message of `size` bytes whose arguments are one long text.
std::string relay_message_of_size(std::size_t size) {
  const std::string empty = relay_message_with(R"({"text":""})");
  return relay_message_with(R"({"text":")" + std::string(size - empty.size(), 'a') + R"("})");
}

// The ipc scheme reads at most 64 MiB of a body; the relay takes no larger message, and answers
// one with the ipc scheme's text (the envelope is still found, so the page is answered).
TEST(RelayMessage, AMessageOverTheBodyBoundIsRefusedWithTheIpcText) {
  constexpr std::size_t bound = 64u * 1024u * 1024u;
  const std::string at_bound = relay_message_of_size(bound);
  ASSERT_EQ(at_bound.size(), bound);
  auto relayed = parse_relay_message(at_bound);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->refusal) << "a message of exactly the bound is taken";

  const std::string over = relay_message_of_size(bound + 1);
  relayed = parse_relay_message(over);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(relayed->refusal) << "a message one byte over the bound was parsed";
  EXPECT_EQ(*relayed->refusal, "the request body cannot be read");
  EXPECT_EQ(relayed->request.command, "keccak");
  EXPECT_EQ(relayed->request.callbacks.error, "err-9");
  EXPECT_EQ(relayed->request.invoke_key, "K");
  EXPECT_TRUE(std::holds_alternative<nlohmann::json>(relayed->request.arguments) &&
              std::get<nlohmann::json>(relayed->request.arguments).is_null())
      << "no arguments are kept from a refused message";
}

// A message the host will not parse (the budget of bodies in flight is full) is still answered:
// its envelope is read whatever the payload holds, and nothing of the payload is kept.
TEST(RelayMessage, ARefusalReadsOnlyTheEnvelope) {
  const std::string why = "busy";
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {relay_message_with(R"({"text":"a"})"), "arguments that would pass"},
      {relay_message_with(nested(200'000)), "arguments nested far too deep"},
      {relay_message_with(nested(70, R"("\ud800")")), "deep, with a lone surrogate"},
      {relay_message_with(R"({"text":"\udc00"})"), "a lone surrogate"},
      {relay_message_with(R"({"bytes":[1,2,3]})"), "a payload of any shape"},
  };
  for (const auto& c : cases) {
    auto relayed = relay_refusal(c.text, why);
    ASSERT_TRUE(relayed) << c.what;
    ASSERT_TRUE(relayed->refusal) << c.what;
    EXPECT_EQ(*relayed->refusal, why) << c.what;
    EXPECT_EQ(relayed->request.callbacks.error, "err-9") << c.what;
    EXPECT_EQ(relayed->request.invoke_key, "K") << c.what;
    EXPECT_TRUE(std::get<nlohmann::json>(relayed->request.arguments).is_null()) << c.what;
  }
  EXPECT_FALSE(relay_refusal("[1,2]", why)) << "no envelope, no one to answer";
}

// Over the bound (reduced here) or past the budget, a message is answered from its envelope
// whatever its payload holds and wherever the envelope's members stand; one the reader cannot
// take whole has no envelope and no answer, as when it is parsed.
TEST(RelayMessage, EveryShapeOfRefusedMessageIsAnsweredFromItsEnvelope) {
  constexpr std::size_t bound = 4096;
  const std::string filler(3 * bound, 'a');
  const std::string after_payload = R"({"payload":{"json":[")" + filler +
                                    R"("]},"cmd":"keccak","callback":"ok-9","error":"err-9","key":"K"})";
  const struct {
    std::string text;
    bool answered;
    const char* what;
  } cases[] = {
      {relay_message_with(R"({"text":")" + filler + R"("})"), true, "a long string in the arguments"},
      {R"({"cmd":"keccak","callback":"ok-9","pad":")" + filler + R"(","error":"err-9","payload":{"json":{}},"key":"K"})",
       true, "a long member beside the envelope"},
      {relay_message_with(R"({"text":")" + filler + R"(\ud800)" + filler + R"("})"), true,
       "a lone surrogate inside a long string"},
      {relay_message_with(nested(2 * bound)), true, "arguments nested deeply"},
      {relay_message_with(nested(bound, R"({"a":[)" + nested(bound) + "]}")), true, "deep, of both kinds"},
      {after_payload, true, "the envelope after the payload"},
      {after_payload.substr(0, after_payload.size() - 1), false, "truncated"},
      {relay_message_with(nested(2 * bound).substr(1)), false, "a bracket too many"},
      {relay_message_with("[" + nested(bound) + "}"), false, "an array closed as an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.text.size(), bound);
    const std::pair<std::optional<RelayMessage>, std::string> refusals[] = {
        {parse_relay_message(c.text, bound), "the request body cannot be read"},
        {relay_refusal(c.text, bodies_in_flight_text()), bodies_in_flight_text()},
    };
    for (const auto& [relayed, why] : refusals) {
      ASSERT_EQ(relayed.has_value(), c.answered);
      if (!relayed) continue;
      EXPECT_EQ(relayed->refusal, why);
      EXPECT_EQ(relayed->request.command, "keccak");
      EXPECT_EQ(relayed->request.callbacks.success, "ok-9");
      EXPECT_EQ(relayed->request.callbacks.error, "err-9");
      EXPECT_EQ(relayed->request.invoke_key, "K");
      EXPECT_TRUE(std::get<nlohmann::json>(relayed->request.arguments).is_null());
    }
  }
  // A lone surrogate in the envelope itself is repaired, so the page is still answered.
  auto relayed = relay_refusal(R"({"cmd":"k\udc00","callback":"a","error":"b\ud800","key":"K","payload":{}})", "busy");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->request.command, "k\xef\xbf\xbd");
  EXPECT_EQ(relayed->request.callbacks.error, "b\xef\xbf\xbd");
}

// The relay's texts come from JSON.stringify (which escapes NUL); the parsing rule is the same.
TEST(RelayMessage, ARawNulByteIsNotJson) {
  auto relayed = parse_relay_message(relay_message_with(R"({"text":"a"})") + std::string(1, '\0') + "garbage");
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(relayed->refusal) << "a message followed by a NUL and more bytes was taken";
  EXPECT_EQ(*relayed->refusal, "the request's arguments are not valid JSON");
}

TEST(IpcAddress, TheCommandNameIsDecodedIntoAnyBytes) {
  struct Case {
    const char* path;
    std::optional<std::string> command;
  } cases[] = {
      {"/keccak", "keccak"},
      {"/plugin%3Akeychain%7Cget_token", "plugin:keychain|get_token"},
      {"/keccak%00", std::string("keccak\0", 7)},
      {"/%E2%82%AC%ff", "\xe2\x82\xac\xff"},
      {"/", ""},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"keccak", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_from_ipc_path(c.path), c.command) << c.path;
}

}  // namespace
}  // namespace tarsel::host::gtk
