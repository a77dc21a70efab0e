// The host's request handling without a window: invoke key, origin, permission check, routing
// to components and to the command callback, and the answers of each path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/gtk/components.h"
#include "host/gtk/request_gate.h"
#include "manifest/permission_table.h"

namespace tarsel::host::gtk {
namespace {

// Sends requests through a RequestGate and checks three things: the answer, the returned outcome
// and which stub was reached. `send` builds the request, passes it to a new gate and returns what
// the responder captured, or nothing if it was not called. The stubs write to the fixture's
// vectors, which outlive each gate, so a loop that counts entries per case has to clear them
// first. Everything runs on the test's own thread, and the answer is read as soon as `handle`
// returns, so a stub has to answer before it returns.
constexpr const char* kKey = "0123456789abcdefghij";

// One reply as the page would receive it. The text is parsed, so comparisons do not depend on
// spacing or key order.
struct Answer {
  bool success = false;
  nlohmann::json value;
  CallbackIds callbacks;
};

class GateTest : public ::testing::Test {
 protected:
  // The table comes from the manifest code and not from a stub, so changing a grant there can
  // change the results expected below.
  GateTest() : permissions_(manifest::build_permission_table()) {}

  // Builds a new gate on each call because the component map is moved into it. The callbacks
  // capture `this`, so a gate must not outlive the fixture.
  RequestGate make_gate() {
    ComponentMap components;
    components.emplace("opener", make_opener_component(
                                     permissions_,
                                     [this](std::string url, std::function<void(Status)> done) {
                                       // Records the address instead of opening it. The `Done`
                                       // that follows reaches the page as a successful null.
                                       launched_.push_back(url);
                                       done(Done{});
                                     },
                                     [](std::vector<std::string>, std::function<void(Status)> done) { done(Done{}); }));
    components.emplace("app", make_app_component(AppIdentity{"Tarsel Miner", "1.0.0", "ch.tarsel.miner", "1.0.0"}));
    components.emplace("window", make_window_component([] { return std::string("Tarsel Miner"); }));
    return RequestGate(
        kKey, permissions_, state_,
        [this](CommandRequest request) {
          // Recorded before the name is looked at, so declined names are listed too. An empty
          // `dispatched_` therefore proves that the gate stopped the request before this callback.
          dispatched_.push_back(request.command);
          // Returning false declines the command, and the gate then answers "not found" itself.
          if (request.command != "cpu_info") return false;
          (void)send_reply(request, CommandReply::ok("{\"threads\":1}"));
          return true;
        },
        std::move(components), [this](std::string_view line) { notices_.emplace_back(line); });
  }

  // Sends one request and returns its answer, if it got one.
  std::optional<Answer> send(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                             RequestOrigin origin = RequestOrigin::local(), std::string key = kKey,
                             std::string window = "main") {
    std::optional<Answer> answer;
    IncomingRequest request;
    request.command = command;
    request.arguments = std::move(args);
    request.callbacks = CallbackIds{"ok-1", "err-1"};
    request.invoke_key = std::move(key);
    request.origin = std::move(origin);
    request.window_label = window;
    request.webview_label = window;
    // Writes into a local of `send` by reference, so the responder has to run before `send`
    // returns. `answer` stays empty if it is not called, which is how a dropped request shows.
    request.responder = std::make_shared<Responder>([&answer](std::string_view, CommandReply reply, const CallbackIds& ids) {
      answer = Answer{reply.success, nlohmann::json::parse(reply.json), ids};
    });
    // The outcome goes into a member because the return value is taken by the answer. The
    // temporary gate is gone after this statement.
    last_outcome_ = make_gate().handle(std::move(request));
    return answer;
  }

  manifest::PermissionTable permissions_;
  ManagedState state_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> launched_;
  std::vector<std::string> notices_;
  GateOutcome last_outcome_ = GateOutcome::taken;
};

TEST_F(GateTest, WrongInvokeKeyRunsNothingAnswersNothingAndNamesNoKey) {
  // In order: no key, the right length with only the last letter's case changed, the right key
  // with one character more, and a single character.
  for (const std::string key : {"", "0123456789abcdefghiJ", "0123456789abcdefghij0", "x"}) {
    SCOPED_TRACE(key);
    notices_.clear();
    EXPECT_FALSE(send("cpu_info", {}, RequestOrigin::local(), key).has_value());
    EXPECT_EQ(last_outcome_, GateOutcome::dropped);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].find(kKey), std::string::npos);
    // An empty text is found in every string, so the check below would fail for the empty key. For
    // the key "x" it means that the notice may not contain that letter at all.
    if (!key.empty()) {
      EXPECT_EQ(notices_[0].find(key), std::string::npos);
    }
  }
  EXPECT_TRUE(dispatched_.empty());
}

TEST_F(GateTest, LocalApplicationCommandsReachTheDispatcherWithTheirCallbacks) {
  const auto answer = send("cpu_info");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->value, nlohmann::json::parse("{\"threads\":1}"));
  // The ids set in `send` must come back with the reply, since they pair it with the page's call.
  EXPECT_EQ(answer->callbacks.success, "ok-1");
  EXPECT_EQ(answer->callbacks.error, "err-1");
  EXPECT_EQ(dispatched_, std::vector<std::string>{"cpu_info"});
}

TEST_F(GateTest, DeclinedNamesAreAnsweredNotFoundAsSent) {
  for (const std::string name : {"miner_pause", "Keccak", "keccak ", ""}) {
    const auto answer = send(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->success);
    // The name is put in unchanged: "keccak " keeps its trailing space, and the empty name leaves
    // two spaces in a row.
    EXPECT_EQ(answer->value, "Command " + name + " not found");
  }
}

// A command name decoded from an ipc address can hold any bytes; the answer still carries the
// name (with U+FFFD for what is not UTF-8), not an internal error about the encoding.
TEST_F(GateTest, NamesThatAreNotUtf8AreStillAnsweredWithTheirOwnText) {
  const std::string replacement = "\xEF\xBF\xBD";
  // 0xFF occurs nowhere in UTF-8. The 0xC3 further down is a lead byte whose second byte is
  // missing. Each gives exactly one replacement character.
  auto answer = send("miner_\xFF");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->value, "Command miner_" + replacement + " not found");

  answer = send("plugin:window|\xC3");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->value, "plugin:window|" + replacement + " not allowed");
}

// The key is right and the same command succeeds for a local page, so the origin alone causes the
// refusal.
TEST_F(GateTest, RemotePagesAreRefusedEvenTheNineCommands) {
  const auto answer = send("cpu_info", {}, RequestOrigin::remote("http://127.0.0.1:8000/"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_TRUE(dispatched_.empty());
}

// `why` only labels a failing case in the trace.
struct PermissionCase {
  const char* command;
  bool allowed;
  const char* why;
};

TEST_F(GateTest, ComponentCommandsFollowTheGrantTable) {
  const PermissionCase cases[] = {
      {"plugin:window|title", true, "granted query"},
      {"plugin:app|name", true, "granted query"},
      {"plugin:window|set_title", false, "in the catalogue but not granted"},
      {"plugin:window|close", false, "the page cannot close its window"},
      {"plugin:app|exit", false, "the page cannot end the application"},
      {"plugin:opener|open_path", false, "not granted"},
      {"plugin:webview|create_webview_window", false, "no other window"},
      {"plugin:window", false, "empty command name"},
      {"plugin:shell|execute", false, "unregistered component: refused before routing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.why);
    const auto answer = send(c.command);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->success, c.allowed);
    if (!c.allowed) {
      // The wording matters: "not allowed" shows that the permission check refused, not the
      // routing or the component.
      EXPECT_NE(answer->value.get<std::string>().find("not allowed"), std::string::npos);
    }
  }
  // Names with a component prefix never fall through to the command callback, whether granted or
  // refused.
  EXPECT_TRUE(dispatched_.empty());
}

// Both commands are granted to the local "main" window. Each request changes one condition, first
// the window label and then the origin.
TEST_F(GateTest, OtherWindowsAndRemotePagesGetNoComponentCommand) {
  auto answer = send("plugin:window|title", {}, RequestOrigin::local(), kKey, "second");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  answer = send("plugin:app|name", {}, RequestOrigin::remote("https://example.com/"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
}

TEST_F(GateTest, AppQueriesAnswerTheIdentity) {
  EXPECT_EQ(send("plugin:app|name")->value, "Tarsel Miner");
  EXPECT_EQ(send("plugin:app|version")->value, "1.0.0");
  EXPECT_EQ(send("plugin:app|identifier")->value, "ch.tarsel.miner");
  EXPECT_EQ(send("plugin:window|title")->value, "Tarsel Miner");
  // This one passes the permission check and is turned down by the component itself, hence the
  // different text.
  const auto unsupported = send("plugin:app|supports_multiple_windows");
  EXPECT_FALSE(unsupported->success);
  EXPECT_NE(unsupported->value.get<std::string>().find("not available in this host"), std::string::npos);
}

// `opens` stands for two expectations: a successful answer and exactly one launch.
struct OpenCase {
  nlohmann::json args;
  bool opens;
  const char* why;
};

// Names with control characters are unknown names, component prefix or not, and their answer
// spells them out (escaped), as for any other unknown name.
TEST_F(GateTest, NamesWithControlCharactersAreNotFound) {
  // The explicit lengths keep the trailing NUL, which a plain C string would lose: 6 + 1 = 7 bytes
  // and 22 + 1 = 23.
  const std::string names[] = {std::string("keccak\0", 7), std::string("plugin:opener|open_url\0", 23),
                               "miner_stats\n", "plugin:app|name\x1f", "cpu_info\x7f", "cpu_info\xc2\x80"};
  for (const std::string& name : names) {
    const auto answer = send(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->success);
    // "plugin:app|name\x1f" also gets "not found" and not "not allowed", so control characters are
    // caught before the permission check.
    EXPECT_EQ(answer->value, "Command " + name + " not found");
  }
  // Other unknown names are offered to the callback and declined there; these do not get that far.
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(GateTest, OpenUrlOpensOnlyAddressesOfTheScopeWithTheDefaultHandler) {
  const OpenCase cases[] = {
      {{{"url", "https://example.com/a?b=1"}}, true, "https"},
      {{{"url", "http://example.com/"}}, true, "http"},
      {{{"url", "mailto:someone@example.com"}}, true, "mailto"},
      {{{"url", "tel:+41000000"}}, true, "tel"},
      {{{"url", "https://example.com/"}, {"with", nullptr}}, true, "a null application is none"},
      {{{"url", "file:///etc/passwd"}}, false, "file address"},
      {{{"url", "ftp://example.com/"}}, false, "ftp address"},
      {{{"url", "HTTPS://example.com/"}}, false, "scheme in capitals"},
      {{{"url", "https://example.com/"}, {"with", "firefox"}}, false, "names an application"},
      {{{"url", 5}}, false, "not a text"},
      {nlohmann::json::object(), false, "no address"},
      // The launcher reads a C string: with the NUL the scope check would see the whole text
      // and the launcher only "http://a".
      {{{"url", std::string("http://a\0file:///etc/passwd", 27)}}, false, "NUL inside"},
      {{{"url", "https://example.com/\n"}}, false, "line feed"},
      {{{"url", "https://example.com/\x7f"}}, false, "DEL"},
      {{{"url", "https://example.com/\xc2\x85"}}, false, "C1 control U+0085"},
      {{{"url", "https://example.com/caf\xc3\xa9"}}, true, "other non-ASCII text is fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared for each case, so the count below belongs to this address alone.
    launched_.clear();
    const auto answer = send("plugin:opener|open_url", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->success, c.opens);
    // A refusal has to stop the launch as well, not just report failure.
    EXPECT_EQ(launched_.size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_TRUE(answer->value.is_null());
    }
  }
}

// Needs a gate of its own, because the fixture's stubs do not throw.
TEST_F(GateTest, AFaultInAHandlerBecomesTheAnswer) {
  ComponentMap components;
  components.emplace("app", [](ComponentCall) { throw std::runtime_error("boom"); });
  // The lambda only throws, so without `-> bool` its return type would be void and it would not
  // fit the callback.
  RequestGate gate(kKey, permissions_, state_, [](CommandRequest) -> bool { throw std::runtime_error("bang"); },
                   std::move(components), [](std::string_view) {});
  // The first name is granted and reaches the throwing component; the second has no prefix and
  // reaches the throwing callback.
  for (const char* command : {"plugin:app|name", "cpu_info"}) {
    std::optional<Answer> answer;
    IncomingRequest request;
    request.command = command;
    request.arguments = nlohmann::json::object();
    request.invoke_key = kKey;
    request.window_label = request.webview_label = "main";
    request.responder = std::make_shared<Responder>([&answer](std::string_view, CommandReply reply, const CallbackIds& ids) {
      answer = Answer{reply.success, nlohmann::json::parse(reply.json), ids};
    });
    // An exception that escaped `handle` would fail the test here, before any answer is checked.
    gate.handle(std::move(request));
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->success);
    EXPECT_NE(answer->value.get<std::string>().find("internal error"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarsel::host::gtk
