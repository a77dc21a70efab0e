// The dispatcher and the nine commands through dispatch_command, with the real engine: name
// matching, the argument error texts of every command, success answers, and exactly one
// answer for every recognised request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/managed_state.h"
#include "host/request.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "pow/miner.h"

namespace tarsel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds one reply as the callback received it. The JSON stays text so tests can compare it
// exactly, including details a parsed value would lose, such as `0.0` against `0` or the order of
// the members.
struct Answer {
  bool success = false;
  std::string json;  // the reply's JSON text
};

// One engine, registered as the host would, and a way to send requests and collect answers.
class CommandHarness {
 public:
  // The engine is created first, then the registered AppState gets a copy of the same shared
  // pointer. Commands that find the engine through state_ therefore work on the very object that
  // the destructor stops.
  CommandHarness() : miner_(pow::Miner::create()) {
    state_.insert_state(std::make_shared<AppState>(AppState{miner_}));
  }
  // Stops the engine before the members go, so a test that started workers and then left early
  // through a fatal assertion still ends them. The result is dropped because nothing here depends
  // on it.
  ~CommandHarness() { (void)pow::Miner::stop(miner_); }

  // What a test can look at after one request. The future is a shared one because its get() works
  // on a const object and more than once, where a plain future gives its value a single time.
  struct Sent {
    bool handled = false;
    std::shared_ptr<host::Responder> responder;
    std::shared_future<Answer> answer;
  };

  // Builds a request whose responder fulfils a promise, hands it to the dispatcher and returns
  // without waiting. A command may still be working at that point; its answer arrives later
  // through `answer`.
  Sent send(std::string name, host::RequestArguments arguments) {
    // The callback and this function both need the promise, and the callback can run after send()
    // has returned, so it is held by a shared pointer captured by value.
    auto promise = std::make_shared<std::promise<Answer>>();
    Sent sent;
    sent.answer = promise->get_future().share();
    // The same responder goes into the request and into Sent. Keeping it here lets a test ask
    // answered() after the request itself has been moved away.
    sent.responder = std::make_shared<host::Responder>(
        [promise](std::string_view, host::CommandReply reply, const host::CallbackIds&) {
          // A promise takes one value only: a second set_value throws std::future_error instead of
          // quietly replacing the first answer.
          promise->set_value({reply.success, reply.json});
        });
    host::CommandRequest request;
    request.command = std::move(name);
    request.arguments = std::move(arguments);
    request.responder = sent.responder;
    request.callbacks = {"11", "12"};
    request.webview_label = "main";
    // A plain pointer into the harness, so the harness must outlive the handling of every request
    // it sends.
    request.state = &state_;
    // The request is moved from here on and must not be read again. A false result means that the
    // dispatcher did not recognise the name.
    sent.handled = dispatch_command(std::move(request));
    return sent;
  }

  // Sends a recognised command and waits for its one answer.
  Answer call(std::string name, host::RequestArguments arguments) {
    // Pass only names the dispatcher recognises. The check below does not end the function, so a
    // declined name would go on to wait the full 120 seconds for an answer that nobody gives. The
    // name is copied, not moved, because the messages still need it.
    const Sent sent = send(name, std::move(arguments));
    EXPECT_TRUE(sent.handled) << name;
    if (sent.answer.wait_for(120s) != std::future_status::ready) {
      // Without an answer there is no value to return, so the whole test program is ended. The
      // failure is recorded first, so that the output names the command.
      ADD_FAILURE() << name << " was never answered";
      std::abort();
    }
    return sent.answer.get();
  }

  const std::shared_ptr<pow::Miner>& miner() { return miner_; }

 private:
  // Declared before state_, so it is ready when the constructor body registers it.
  std::shared_ptr<pow::Miner> miner_;
  host::ManagedState state_;
};

// Failures arrive as a JSON string, so the expected text needs the same quotes and escapes:
// `string "50"` inside a message becomes `string \"50\"` in the reply.
std::string quoted(const std::string& text) { return json(text).dump(); }

// Builds the frame shared by the argument errors. With key `text` and command `keccak`, the reply
// reads "invalid args `text` for command `keccak`: " followed by the reason, all as one JSON
// string.
std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return quoted("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// The key and the command both appear twice in the result, once in the frame and once in the
// reason.
std::string missing(const std::string& key, const std::string& command) {
  return arg_error(key, command, "command " + command + " missing required key " + key);
}

// For a payload of raw bytes no key can be looked up, so the error names the first argument the
// command takes: `challenge` for pow_hash, `threads` for miner_start.
std::string bytes_payload(const std::string& key, const std::string& command) {
  return arg_error(key, command,
                   "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload");
}

// 64 hex digits are 32 bytes, the full width of a challenge; the "too long" row uses 65 digits to
// go just one past it.
const std::string challenge = "0x" + std::string(64, '1');
// 40 hex digits are 20 bytes; the matching "too long" row has 41.
const std::string address = "0x" + std::string(40, '2');

// Rows are filled by position, so the order of these fields must match the table. `why` takes no
// part in the check and only labels a failure.
struct ArgumentCase {
  const char* why;
  const char* command;
  host::RequestArguments arguments;
  std::string expected;  // the failure's JSON text
};

// The byte values do not matter to the expected errors; what counts is that the arguments are of
// the raw kind and not JSON.
host::RequestArguments raw(std::vector<std::uint8_t> bytes = {1, 2, 3}) { return host::RawBytes{std::move(bytes)}; }

// Rows are grouped by command, and several pin which error wins when more than one thing is wrong.
// Arguments are taken in order and before their contents are parsed: for pow_hash with challenge
// "zz" and no nonce, the answer is the missing nonce, not the bad hex. With all three present and
// both challenge and nonce malformed, the challenge is reported.
std::vector<ArgumentCase> argument_cases() {
  const auto ok_challenge = json(challenge);
  // Some rows go through json::parse because the kind the parser gives a number is what they test.
  // 18446744073709551616 is 2^64, one above the largest u64, so the parser stores a double and the
  // error shows 18446744073709552000. In the same way -9223372036854775809 lies one below the
  // smallest signed 64-bit integer and becomes a float, while -1 stays an integer and gets
  // "invalid value" instead of "invalid type".
  return {
      // keccak: "text"
      {"empty object", "keccak", json::object(), missing("text", "keccak")},
      {"raw bytes", "keccak", raw(), bytes_payload("text", "keccak")},
      {"arguments are an array", "keccak", json::array({"text"}), missing("text", "keccak")},
      {"arguments are null", "keccak", json(), missing("text", "keccak")},
      {"arguments are a string", "keccak", json("text"), missing("text", "keccak")},
      {"keys are case-sensitive", "keccak", json{{"Text", "a"}}, missing("text", "keccak")},
      {"null", "keccak", json{{"text", nullptr}}, arg_error("text", "keccak", "invalid type: null, expected a string")},
      {"boolean", "keccak", json{{"text", true}},
       arg_error("text", "keccak", "invalid type: boolean `true`, expected a string")},
      {"integer", "keccak", json{{"text", 5}}, arg_error("text", "keccak", "invalid type: integer `5`, expected a string")},
      {"negative integer", "keccak", json{{"text", -5}},
       arg_error("text", "keccak", "invalid type: integer `-5`, expected a string")},
      {"float", "keccak", json::parse(R"({"text": 2.5})"),
       arg_error("text", "keccak", "invalid type: floating point `2.5`, expected a string")},
      {"array", "keccak", json{{"text", json::array({1})}}, arg_error("text", "keccak", "invalid type: sequence, expected a string")},
      {"object", "keccak", json{{"text", json::object()}}, arg_error("text", "keccak", "invalid type: map, expected a string")},

      // pow_hash: "challenge", "address", "nonce" — all taken before any parsing
      {"first wrong argument only", "pow_hash", json{{"challenge", 1}, {"address", 2}, {"nonce", 3}},
       arg_error("challenge", "pow_hash", "invalid type: integer `1`, expected a string")},
      {"address after a good challenge", "pow_hash", json{{"challenge", ok_challenge}, {"address", false}},
       arg_error("address", "pow_hash", "invalid type: boolean `false`, expected a string")},
      {"a missing nonce wins over a malformed challenge", "pow_hash", json{{"challenge", "zz"}, {"address", "0"}},
       missing("nonce", "pow_hash")},
      {"raw bytes", "pow_hash", raw(), bytes_payload("challenge", "pow_hash")},
      {"challenge and nonce malformed: the challenge's text", "pow_hash",
       json{{"challenge", "0xzz"}, {"address", address}, {"nonce", "x"}}, quoted("esadecimale non valido")},
      {"challenge too long", "pow_hash", json{{"challenge", "0x" + std::string(65, '1')}, {"address", address}, {"nonce", "1"}},
       quoted("valore troppo lungo")},
      {"address malformed", "pow_hash", json{{"challenge", challenge}, {"address", "0xg"}, {"nonce", "1"}},
       quoted("esadecimale non valido")},
      {"nonce above 64 bits", "pow_hash", json{{"challenge", challenge}, {"address", address}, {"nonce", "18446744073709551616"}},
       quoted("nonce non valido (0 .. 18446744073709551615)")},

      // miner_tune: "intensity", "batch"
      {"empty object reports intensity, not batch", "miner_tune", json::object(), missing("intensity", "miner_tune")},
      {"batch missing", "miner_tune", json{{"intensity", 50}}, missing("batch", "miner_tune")},
      {"negative for u64", "miner_tune", json{{"intensity", -1}, {"batch", "x"}},
       arg_error("intensity", "miner_tune", "invalid value: integer `-1`, expected u64")},
      {"2^64 reads as a float", "miner_tune", json::parse(R"({"intensity": 18446744073709551616, "batch": 1})"),
       arg_error("intensity", "miner_tune", "invalid type: floating point `18446744073709552000`, expected u64")},
      {"a whole float is still a float", "miner_tune", json::parse(R"({"intensity": 1.0, "batch": 1})"),
       arg_error("intensity", "miner_tune", "invalid type: floating point `1`, expected u64")},
      {"an exponent makes a float", "miner_tune", json::parse(R"({"intensity": 1, "batch": 1e3})"),
       arg_error("batch", "miner_tune", "invalid type: floating point `1000`, expected u64")},
      {"string for u64", "miner_tune", json{{"intensity", "50"}, {"batch", 1}},
       arg_error("intensity", "miner_tune", "invalid type: string \"50\", expected u64")},
      {"raw bytes", "miner_tune", raw(), bytes_payload("intensity", "miner_tune")},

      // miner_start: "threads", "intensity", "batch"
      {"negative threads", "miner_start", json{{"threads", -1}, {"intensity", 100}, {"batch", 1000}},
       arg_error("threads", "miner_start", "invalid value: integer `-1`, expected usize")},
      {"batch missing", "miner_start", json{{"threads", 1}, {"intensity", 100}}, missing("batch", "miner_start")},
      {"fractional threads", "miner_start", json::parse(R"({"threads": 2.5, "intensity": 100, "batch": 1000})"),
       arg_error("threads", "miner_start", "invalid type: floating point `2.5`, expected usize")},
      {"threads of 2^64", "miner_start", json::parse(R"({"threads": 18446744073709551616, "intensity": 100, "batch": 1000})"),
       arg_error("threads", "miner_start", "invalid type: floating point `18446744073709552000`, expected usize")},
      {"very negative integer reads as a float", "miner_start",
       json::parse(R"({"threads": -9223372036854775809, "intensity": 100, "batch": 1000})"),
       arg_error("threads", "miner_start", "invalid type: floating point `-9223372036854776000`, expected usize")},
      {"null intensity", "miner_start", json{{"threads", 1}, {"intensity", nullptr}, {"batch", 1000}},
       arg_error("intensity", "miner_start", "invalid type: null, expected u64")},
      {"array batch", "miner_start", json{{"threads", 1}, {"intensity", 1}, {"batch", json::array()}},
       arg_error("batch", "miner_start", "invalid type: sequence, expected u64")},
      {"raw bytes", "miner_start", raw(), bytes_payload("threads", "miner_start")},

      // miner_set_job: "challenge", "address", "target"
      {"empty object", "miner_set_job", json::object(), missing("challenge", "miner_set_job")},
      {"target of the wrong kind", "miner_set_job", json{{"challenge", challenge}, {"address", address}, {"target", 5}},
       arg_error("target", "miner_set_job", "invalid type: integer `5`, expected a string")},
      {"address as an object", "miner_set_job", json{{"challenge", challenge}, {"address", json::object()}, {"target", "1"}},
       arg_error("address", "miner_set_job", "invalid type: map, expected a string")},
      {"raw bytes", "miner_set_job", raw(), bytes_payload("challenge", "miner_set_job")},
      {"target not a number", "miner_set_job", json{{"challenge", challenge}, {"address", address}, {"target", "12a"}},
       quoted("numero non valido")},
      {"target above 2^256", "miner_set_job",
       json{{"challenge", challenge}, {"address", address},
            {"target", "115792089237316195423570985008687907853269984665640564039457584007913129639936"}},
       quoted("numero oltre 2^256")},
      {"challenge not hex", "miner_set_job", json{{"challenge", "0xq"}, {"address", address}, {"target", "1"}},
       quoted("esadecimale non valido")},
      {"address too long", "miner_set_job", json{{"challenge", challenge}, {"address", "0x" + std::string(41, '2')}, {"target", "1"}},
       quoted("valore troppo lungo")},

      // miner_benchmark: "threads", "seconds" (taken by the task)
      {"empty object", "miner_benchmark", json::object(), missing("threads", "miner_benchmark")},
      {"seconds is not looked at without threads", "miner_benchmark", json{{"seconds", "x"}}, missing("threads", "miner_benchmark")},
      {"seconds as a text", "miner_benchmark", json{{"threads", 1}, {"seconds", "x"}},
       arg_error("seconds", "miner_benchmark", "invalid type: string \"x\", expected f64")},
      {"seconds null", "miner_benchmark", json{{"threads", 1}, {"seconds", nullptr}},
       arg_error("seconds", "miner_benchmark", "invalid type: null, expected f64")},
      {"seconds missing", "miner_benchmark", json{{"threads", 1}}, missing("seconds", "miner_benchmark")},
      {"negative threads", "miner_benchmark", json{{"threads", -3}, {"seconds", 1}},
       arg_error("threads", "miner_benchmark", "invalid value: integer `-3`, expected usize")},
      {"raw bytes", "miner_benchmark", raw(), bytes_payload("threads", "miner_benchmark")},
  };
}

// All rows share one harness on purpose: the stats read at the end can then show a trace left by
// any of the failed calls.
TEST(CommandArguments, EveryCaseIsAnsweredOnceWithItsExactText) {
  CommandHarness harness;
  for (auto& c : argument_cases()) {
    const Answer answer = harness.call(c.command, c.arguments);
    EXPECT_FALSE(answer.success) << c.command << ": " << c.why;
    EXPECT_EQ(answer.json, c.expected) << c.command << ": " << c.why;
  }
  // None of the failed calls reached the engine.
  const Answer stats = harness.call("miner_stats", json::object());
  // Compared as text, so this also fixes the order of the members and number forms such as `0.0`.
  // Job 0 and threads 0 are the values of an engine that has had neither a job nor a start.
  EXPECT_EQ(stats.json,
            R"({"running":false,"threads":0,"hashes":0,"hashrate":0.0,"per_thread":[],"job":0,"waiting":true,"uptime":0,"found":[]})");
}

TEST(CommandArguments, CommandsWithoutArgumentsAcceptAnything) {
  CommandHarness harness;
  // The kinds that make keccak fail, such as raw bytes, null, an array or a string, must make no
  // difference to a command that reads no arguments.
  const host::RequestArguments anything[] = {json::object(), raw(), json(), json::array({1}), json("x"),
                                             json{{"state", 1}, {"extra", true}}};
  for (const auto& arguments : anything) {
    const Answer cpu = harness.call("cpu_info", arguments);
    EXPECT_TRUE(cpu.success);
    // The version is pinned here, so a change to what cpu_info reports needs a change to this line
    // too.
    EXPECT_EQ(json::parse(cpu.json).at("version"), "1.0.0");
    const Answer stats = harness.call("miner_stats", arguments);
    EXPECT_TRUE(stats.success);
    EXPECT_EQ(json::parse(stats.json).at("running"), false);
    // The engine was never started, so this also shows that stopping an idle engine, even several
    // times over, succeeds with null.
    const Answer stop = harness.call("miner_stop", arguments);
    EXPECT_TRUE(stop.success);
    EXPECT_EQ(stop.json, "null");
  }
}

TEST(CommandArguments, ExtraMembersAndAStateMemberAreIgnored) {
  CommandHarness harness;
  // Keccak-256 pads its input differently from the standardised SHA3-256, so an SHA3-256 function
  // would give another digest for the same text.
  const Answer empty = harness.call("keccak", json{{"text", ""}, {"state", "x"}, {"other", 1}});
  EXPECT_TRUE(empty.success);
  // The published Keccak-256 digest of the empty input.
  EXPECT_EQ(empty.json, "\"0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470\"");

  // A batch of 0 is accepted as an argument. The test checks only the answer, not what the engine
  // makes of the zero.
  const Answer tuned = harness.call("miner_tune", json{{"intensity", 50}, {"batch", 0}, {"state", nullptr}});
  EXPECT_TRUE(tuned.success);
  EXPECT_EQ(tuned.json, "null");
}

// The names are near misses: other case, a space at either end, one letter more or fewer, and a
// wrong name of the right length (`miner_statz`). A lookup by prefix, length or case-folded text
// would accept at least one of them.
TEST(CommandDispatch, NamesAreMatchedExactly) {
  CommandHarness harness;
  // The last name needs its explicit length of 7. Without it the string would end at the zero byte
  // and become plain `keccak`, which is recognised.
  const std::string declined[] = {"Keccak",      "keccak ",         " keccak",          "miner_pause", "miner_statz",
                                  "cpu_infos",   "",                "x",                "MINER_STOP",  "miner_benchmarks",
                                  "miner_set_jo", std::string(100, 'k'), std::string("keccak\0", 7)};
  for (const auto& name : declined) {
    // Uses send() because call() would wait for an answer that never comes. The arguments would
    // suit keccak, so only the name can be the reason for declining.
    const auto sent = harness.send(name, json{{"text", "a"}});
    EXPECT_FALSE(sent.handled) << name;
    EXPECT_FALSE(sent.responder->answered()) << name << ": a declined request is left to the host";
  }
}

// Looks at the responder straight after send(), with no wait in between, so an answer given later
// from another thread can fail the check. miner_start, miner_stop and miner_benchmark are not in
// the list; add a command only if it must answer within the dispatch call.
TEST(CommandDispatch, SynchronousCommandsAnswerBeforeDispatchReturns) {
  CommandHarness harness;
  const std::pair<const char*, json> calls[] = {
      {"keccak", json{{"text", "abc"}}},
      {"cpu_info", json::object()},
      {"pow_hash", json{{"challenge", challenge}, {"address", address}, {"nonce", "7"}}},
      {"miner_tune", json{{"intensity", 100}, {"batch", 20000}}},
      {"miner_stats", json::object()},
      {"miner_set_job", json{{"challenge", challenge}, {"address", address}, {"target", "1"}}},
  };
  for (const auto& [name, arguments] : calls) {
    const auto sent = harness.send(name, arguments);
    EXPECT_TRUE(sent.handled);
    EXPECT_TRUE(sent.responder->answered()) << name;
    // Reached even if the check above failed, and get() has no time limit, unlike call().
    EXPECT_TRUE(sent.answer.get().success) << name << ": " << sent.answer.get().json;
  }
}

// Ids count from 1 in a new engine, which leaves 0 for "no job yet" in the stats. Sending the same
// three values again keeps id 1, and a changed target moves on to 2. The numbers hold only because
// each test has its own harness.
TEST(CommandResults, SetJobAnswersTheSameIdForTheSameJob) {
  CommandHarness harness;
  const json job{{"challenge", challenge}, {"address", address}, {"target", "1000"}};
  EXPECT_EQ(harness.call("miner_set_job", job).json, "1");
  EXPECT_EQ(harness.call("miner_set_job", job).json, "1");
  json other = job;
  // One unit of difference in the target, with the same challenge and address, is enough to make a
  // new job.
  other["target"] = "1001";
  EXPECT_EQ(harness.call("miner_set_job", other).json, "2");
  EXPECT_EQ(json::parse(harness.call("miner_stats", json::object()).json).at("job"), 2);
}

TEST(CommandResults, KeccakOfUtf8Text) {
  CommandHarness harness;
  // Published Keccak-256 digest of "abc".
  EXPECT_EQ(harness.call("keccak", json{{"text", "abc"}}).json,
            "\"0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45\"");
}

// call() waits for each answer, so the stats are read only after the start or stop before them has
// been answered.
TEST(CommandResults, StartStopAndStartWithTheEngine) {
  CommandHarness harness;
  const Answer start = harness.call("miner_start", json{{"threads", 2}, {"intensity", 100}, {"batch", 1000}});
  EXPECT_TRUE(start.success);
  EXPECT_EQ(start.json, "null");
  const json running = json::parse(harness.call("miner_stats", json::object()).json);
  EXPECT_EQ(running.at("running"), true);
  EXPECT_EQ(running.at("threads"), 2);
  // One entry for each of the two threads asked for.
  EXPECT_EQ(running.at("per_thread").size(), 2u);
  EXPECT_EQ(harness.call("miner_stop", json::object()).json, "null");
  const json stopped = json::parse(harness.call("miner_stats", json::object()).json);
  EXPECT_EQ(stopped.at("running"), false);
  EXPECT_EQ(stopped.at("uptime"), 0);
  // Stopping sets the uptime back to 0 but keeps the last thread count, so a stopped engine does
  // not report the same as a new one, whose count is 0.
  EXPECT_EQ(stopped.at("threads"), 2);
}

// Both arguments are integer zeros: seconds must take an integer where a float is expected, and
// zero threads for zero seconds must still give a rate above zero.
TEST(CommandResults, BenchmarkAcceptsAnIntegerForSeconds) {
  CommandHarness harness;
  const Answer answer = harness.call("miner_benchmark", json{{"threads", 0}, {"seconds", 0}});
  // Fatal, unlike most checks here: a failure's JSON is a string, and reading it as a double below
  // would throw.
  ASSERT_TRUE(answer.success) << answer.json;
  const json rate = json::parse(answer.json);
  // The parser calls a number a float only if its text has a decimal point or an exponent, so a
  // whole rate must be written like `5.0`, not `5`.
  EXPECT_TRUE(rate.is_number_float()) << answer.json;
  EXPECT_GT(rate.get<double>(), 0.0);
}

}  // namespace
}  // namespace tarsel::app
