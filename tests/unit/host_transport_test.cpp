// The two transports' input turned into requests: malformed input is refused, never guessed at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/gtk/transport.h"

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
  EXPECT_EQ(request->command, "keccak");
  EXPECT_EQ(request->callbacks.success, "1.5");
  EXPECT_EQ(request->callbacks.error, "2.6");
  EXPECT_EQ(request->invoke_key, "K");
  EXPECT_EQ(std::get<nlohmann::json>(request->arguments), nlohmann::json({{"text", ""}}));
  EXPECT_EQ(request->origin.kind, RequestOrigin::Kind::local) << "the host, not the message, sets the origin";

  request = parse_relay_message(R"({"cmd":"cpu_info","callback":"a","error":"b","key":"K","payload":{"bytes":[0,7,255]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<RawBytes>(request->arguments).bytes, (std::vector<std::uint8_t>{0, 7, 255}));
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

}  // namespace
}  // namespace tarsel::host::gtk
