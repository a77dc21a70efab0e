// The command layer end to end through the headless driver: the real dispatcher, engine and
// runtime in a separate process, fed line by line. Mining with an easy target, solutions
// delivered once, stop after the workers ended, overlapping benchmarks, refused thread starts,
// and exactly one answer per request whatever the input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef TARSEL_DRIVER_PATH
#error "TARSEL_DRIVER_PATH must name the tarsel-driver executable"
#endif

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only a hung driver takes this long, even on a loaded machine under a sanitizer.
constexpr auto answer_timeout = 120s;

// One running driver with pipes to its standard input and output.
class DriverProcess {
 public:
  // Builds two pipes, forks, and runs the driver with its standard input and output on the child's
  // ends; standard error stays shared with the test. The options follow the program path as
  // separate arguments.
  explicit DriverProcess(std::vector<std::string> options = {}) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child closes all four original descriptors after the dup2 calls. If it kept to_child[1],
    // it would hold its own input open and never see the end of it. A failed execv ends in status
    // 127, which finish() then reports.
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      // execv wants mutable char pointers with a null pointer at the end. The pointers refer into
      // path and options, so both must stay alive and unchanged until the exec.
      std::vector<char*> argv;
      std::string path = TARSEL_DRIVER_PATH;
      argv.push_back(path.data());
      for (auto& option : options) argv.push_back(option.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has just given up the child's ends. While it held from_child[1] itself,
    // read_line() could not reach the end of output after the driver's exit.
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }

  // Covers tests that leave early through an ASSERT: the driver is killed and then reaped, so no
  // zombie stays behind. After finish() the process is already reaped and its number may be
  // reused, so no signal is sent.
  ~DriverProcess() {
    close_input();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may accept only part of a long line, so the loop goes on from the first byte not yet
    // written.
    while (written < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + written, text.size() - written);
      if (n <= 0) throw std::runtime_error("write to driver failed");
      written += static_cast<std::size_t>(n);
    }
  }
  // A string literal converts equally well to std::string and to json, so without this overload
  // such a call would be ambiguous.
  void send(const char* line) { send(std::string(line)); }
  // dump() without an indent puts everything on one line and escapes line breaks inside texts, so
  // one request is exactly one input line.
  void send(const json& request) { send(request.dump()); }

  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    // The -1 makes a second call harmless: finish() closes the input first, and the destructor
    // calls this again.
    stdin_ = -1;
  }

  // The next output line, or nothing at the end of output or after the timeout.
  std::optional<std::string> read_line() {
    // One deadline holds for the whole call, so output that trickles in without a newline cannot
    // extend the wait.
    const auto deadline = Clock::now() + answer_timeout;
    while (true) {
      // The buffer is searched before any reading because one read can bring several lines. From
      // "a\nb\n" this call returns "a" and leaves "b\n" for the next, which then needs no poll at
      // all.
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than one millisecond left already counts as the timeout.
      if (left <= 0ms) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline alone decides
      // whether to give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // Zero is the end of output. Bytes after the last newline stay in buffer_ and are not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next answer, parsed; fails the test when none comes.
  json read_answer() {
    const auto line = read_line();
    if (!line) {
      ADD_FAILURE() << "the driver gave no answer";
      return json{{"id", -1}, {"ok", false}, {"value", nullptr}};
    }
    return json::parse(*line);
  }

  // Sends one request and returns its answer, which must be the next line.
  json call(const std::string& cmd, const json& args, int id) {
    send(json{{"cmd", cmd}, {"args", args}});
    json answer = read_answer();
    // The request carries no id: the driver numbers the requests itself, from 0 in input order.
    // The caller therefore keeps its own count and passes the number it expects.
    EXPECT_EQ(answer.at("id"), id) << answer.dump();
    return answer;
  }

  // Closes the input, reads every remaining line and returns the exit status.
  int finish(std::vector<json>* rest = nullptr) {
    // The input must be closed before the reading loop, since the driver goes on waiting for lines
    // until its input ends, and its output ends only with it.
    close_input();
    while (const auto line = read_line()) {
      if (rest != nullptr) rest->push_back(json::parse(*line));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the process is reaped and must be neither signalled nor waited for
    // again.
    exited_ = true;
    // A death by signal becomes 128 plus the signal number, as shells report it: SIGKILL, 9, gives
    // 137, so a crash cannot pass for the expected 0 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  // Bytes already read from the pipe but not yet returned as lines; it can hold several lines or
  // part of one.
  std::string buffer_;
};

// Digits only, no leading zero except for zero itself.
bool is_decimal_text(const std::string& text) {
  // 20 digits is the length of 18446744073709551615, the largest 64-bit value. Only the length is
  // limited, so a larger number of 20 digits would pass too.
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  return text.find_first_not_of("0123456789") == std::string::npos;
}

bool is_hex_digest(const std::string& text) {
  // 66 characters are the "0x" prefix and 64 digits for 32 bytes. The search starts at index 2 to
  // skip the "x", and upper-case digits are refused.
  return text.size() == 66 && text.starts_with("0x") && text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

const std::string challenge = "0x" + std::string(63, '0') + "7";
const std::string address = "0x00000000000000000000000000000000000000aa";
// 2^255: half of all digests are below it.
const std::string easy_target = "57896044618658097711785492504343953926634992332820282019728792003956564819968";

TEST(Driver, MinesASolutionThatIsDeliveredOnceAndChecksOut) {
  DriverProcess driver;
  int id = 0;
  const json job{{"challenge", challenge}, {"address", address}, {"target", easy_target}};
  // Setting a job answers its number, counted from 1. The same number returns in the statistics
  // and in the solution, and the second job further down gets 2.
  EXPECT_EQ(driver.call("miner_set_job", job, id++).at("value"), 1);
  const json started = driver.call("miner_start", {{"threads", 2}, {"intensity", 100}, {"batch", 1000}}, id++);
  EXPECT_EQ(started.at("ok"), true);
  EXPECT_EQ(started.at("value"), nullptr);

  std::vector<json> found;
  const auto deadline = Clock::now() + answer_timeout;
  // Workers find the solution in their own time, so the test polls. Each entry is delivered in one
  // reading only, which is why the loop collects entries instead of looking at the last reading.
  while (found.empty() && Clock::now() < deadline) {
    const json stats = driver.call("miner_stats", json::object(), id++).at("value");
    for (const auto& entry : stats.at("found")) found.push_back(entry);
    if (found.empty()) std::this_thread::sleep_for(20ms);
  }
  // This has to be an ASSERT: front() on an empty vector would be undefined.
  ASSERT_EQ(found.size(), 1u) << "one solution for the one job";
  const json solution = found.front();
  EXPECT_EQ(solution.at("job"), 1);
  ASSERT_TRUE(solution.at("nonce").is_string());
  ASSERT_TRUE(solution.at("hash").is_string());
  EXPECT_TRUE(is_decimal_text(solution.at("nonce")));
  const std::string hash = solution.at("hash");
  EXPECT_TRUE(is_hex_digest(hash)) << hash;
  // Below 2^255 the top bit is clear, so the first digit after "0x" is 0 to 7. Comparing
  // characters is enough, because the letters a to f sort after '8' as well.
  EXPECT_LT(hash[2], '8') << "below 2^255";

  // The same job is solved: later readings deliver nothing more, and the engine waits.
  for (int i = 0; i < 3; ++i) {
    const json stats = driver.call("miner_stats", json::object(), id++).at("value");
    EXPECT_TRUE(stats.at("found").empty());
    EXPECT_EQ(stats.at("waiting"), true);
    EXPECT_EQ(stats.at("job"), 1);
  }

  // Hashes the found nonce again through a separate command; the digest must equal the one the
  // miner reported.
  const json again = driver.call("pow_hash", {{"challenge", challenge}, {"address", address}, {"nonce", solution.at("nonce")}}, id++);
  EXPECT_EQ(again.at("ok"), true);
  EXPECT_EQ(again.at("value"), hash);

  // A job no digest can solve keeps the workers hashing until the stop.
  EXPECT_EQ(driver.call("miner_set_job", {{"challenge", challenge}, {"address", address}, {"target", "0"}}, id++).at("value"), 2);
  const json stopped = driver.call("miner_stop", json::object(), id++);
  EXPECT_EQ(stopped.at("ok"), true);
  EXPECT_EQ(stopped.at("value"), nullptr);
  const json after = driver.call("miner_stats", json::object(), id++).at("value");
  EXPECT_EQ(after.at("running"), false);
  // Stopping sets the uptime back to 0 but keeps the thread count of the last start.
  EXPECT_EQ(after.at("uptime"), 0);
  EXPECT_EQ(after.at("threads"), 2);
  // Gives a worker that had outlived the stop time to add to the counter, which the comparison
  // below would then show.
  std::this_thread::sleep_for(100ms);
  const json later = driver.call("miner_stats", json::object(), id++).at("value");
  EXPECT_EQ(later.at("hashes"), after.at("hashes")) << "no worker counts after the stop has answered";

  EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, TwoBenchmarksRunSideBySideAndLaterCommandsAreNotHeldUp) {
  DriverProcess driver;
  // All three requests go out before any answer is read, so they overlap; their ids are 0, 1 and
  // 2.
  driver.send(json{{"cmd", "miner_benchmark"}, {"args", {{"threads", 1}, {"seconds", 0}}}});
  driver.send(json{{"cmd", "miner_benchmark"}, {"args", {{"threads", 2}, {"seconds", 1}}}});
  driver.send(json{{"cmd", "cpu_info"}, {"args", json::object()}});
  std::vector<json> answers;
  // The input ends while the benchmarks may still run, so this also checks that the driver
  // delivers pending answers before it exits.
  ASSERT_EQ(driver.finish(&answers), 0);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].at("id"), 2) << "the synchronous answer comes before both benchmarks";
  std::map<int, json> benchmarks;
  // Either benchmark may finish first, so the answers are looked up by id; two entries in the map
  // prove two different ids.
  for (std::size_t i = 1; i < answers.size(); ++i) benchmarks[answers[i].at("id").get<int>()] = answers[i];
  ASSERT_EQ(benchmarks.size(), 2u);
  for (const auto& [id, answer] : benchmarks) {
    EXPECT_EQ(answer.at("ok"), true) << answer.dump();
    // A whole rate must still be written as a float: 1000000.0 passes, while 1000000 would parse
    // as an integer and fail.
    EXPECT_TRUE(answer.at("value").is_number_float()) << answer.dump();
    EXPECT_GT(answer.at("value").get<double>(), 0.0);
  }
}

TEST(Driver, OverlappingStopsBothAnswerNullAndARestartMinesAgain) {
  DriverProcess driver;
  // Target 0 cannot be met, so the workers are still hashing when the stops arrive. The five
  // requests have ids 0 to 4, and the restart is sent without waiting for either stop's answer.
  driver.send(json{{"cmd", "miner_set_job"}, {"args", {{"challenge", challenge}, {"address", address}, {"target", "0"}}}});
  driver.send(json{{"cmd", "miner_start"}, {"args", {{"threads", 3}, {"intensity", 100}, {"batch", 1000}}}});
  driver.send(json{{"cmd", "miner_stop"}});
  driver.send(json{{"cmd", "miner_stop"}});
  driver.send(json{{"cmd", "miner_start"}, {"args", {{"threads", 1}, {"intensity", 100}, {"batch", 1000}}}});
  std::map<int, json> answers;
  // The order of the five answers is left open; only their ids are used.
  for (int i = 0; i < 5; ++i) {
    const json answer = driver.read_answer();
    answers[answer.at("id").get<int>()] = answer;
  }
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& [id, answer] : answers) EXPECT_EQ(answer.at("ok"), true) << answer.dump();
  EXPECT_EQ(answers[2].at("value"), nullptr);
  EXPECT_EQ(answers[3].at("value"), nullptr);
  EXPECT_EQ(driver.call("miner_stop", json::object(), 5).at("value"), nullptr);
  const json stats = driver.call("miner_stats", json::object(), 6).at("value");
  EXPECT_EQ(stats.at("running"), false);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, RefusedThreadStartsBecomeTheTaskPanicText) {
  // None allowed, then one allowed: the benchmark fails on its first and on its second thread.
  for (const char* option : {"--fail-thread-spawn", "--fail-thread-spawn=1"}) {
    DriverProcess driver({option});
    const json answer = driver.call("miner_benchmark", {{"threads", 3}, {"seconds", 1}}, 0);
    EXPECT_EQ(answer.at("ok"), false);
    const std::string text = answer.at("value");
    const std::string prefix = "task ";
    const std::string suffix = R"( panicked with message "failed to spawn thread: Resource temporarily unavailable")";
    // The number between prefix and suffix varies, so only the fixed ends are compared. Requiring
    // a longer text ensures at least one character between them and keeps the substr lengths below
    // from wrapping around.
    ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << option << ": " << text;
    const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // For "task 7 panicked ..." the part cut out is "7"; zero is not accepted as a task number.
    EXPECT_TRUE(is_decimal_text(number) && number != "0") << text;
    EXPECT_EQ(driver.finish(), 0);
  }
}

TEST(Driver, RefusedWorkerStartRejectsTheStartAndLeavesTheEngineStopped) {
  DriverProcess driver({"--fail-thread-spawn=1"});
  const json started = driver.call("miner_start", {{"threads", 4}, {"intensity", 100}, {"batch", 1000}}, 0);
  EXPECT_EQ(started.at("ok"), false);
  EXPECT_TRUE(started.at("value").is_string());
  EXPECT_NE(started.at("value").get<std::string>().find("Resource temporarily unavailable"), std::string::npos)
      << started.dump();
  // The first of the four workers could start and the second was refused; the engine must not stay
  // running with a part of its workers.
  const json stats = driver.call("miner_stats", json::object(), 1).at("value");
  EXPECT_EQ(stats.at("running"), false);
  EXPECT_EQ(driver.call("miner_stop", json::object(), 2).at("value"), nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, EveryRequestIsAnsweredExactlyOnceWhateverItsArguments) {
  const std::vector<std::string> names = {"keccak",      "cpu_info",    "pow_hash",      "miner_tune",     "miner_stop",
                                          "miner_start", "miner_stats", "miner_set_job", "miner_benchmark", "miner_pause"};
  // Seven shapes: an empty object, null, an array, a text, a number, and two objects whose members
  // have wrong types or values.
  const std::vector<json> arguments = {json::object(), json(), json::array({1, 2}), json("text"), json(-1),
                                       json{{"threads", -1}, {"seconds", "x"}, {"text", 5}, {"intensity", 2.5}},
                                       json{{"challenge", "zz"}, {"address", json::array()}, {"nonce", nullptr}, {"target", true}}};
  DriverProcess driver;
  int sent = 0;
  for (const auto& name : names) {
    for (const auto& args : arguments) {
      driver.send(json{{"cmd", name}, {"args", args}});
      ++sent;
    }
    // One more request per name, with a bytes payload in place of args. That makes 10 names times
    // 8 requests, 80 in all, with ids 0 to 79.
    driver.send(json{{"cmd", name}, {"bytes", "AAEC/w=="}});
    ++sent;
  }
  std::vector<json> answers;
  ASSERT_EQ(driver.finish(&answers), 0);
  std::map<int, int> count;
  for (const auto& answer : answers) {
    ++count[answer.at("id").get<int>()];
    // Relies on miner_pause being last in names: its 8 requests have the ids from 80 - 7 - 1 = 72
    // on. A name added after it would break this check.
    const bool declined = answer.at("id").get<int>() >= sent - static_cast<int>(arguments.size()) - 1;
    if (declined) {
      EXPECT_EQ(answer.at("value"), "Command miner_pause not found");
    }
  }
  // As many different ids as requests means none went unanswered; the loop below then rules out
  // second answers.
  ASSERT_EQ(count.size(), static_cast<std::size_t>(sent));
  for (const auto& [id, n] : count) EXPECT_EQ(n, 1) << "request " << id;
}

TEST(Driver, MalformedLinesAreAnsweredAndReadingGoesOn) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"not json", "line is not JSON"},
      {"[1,2]", "line is not a JSON object"},
      {R"({"args":{}})", "line has no \"cmd\" text"},
      {R"({"cmd":5})", "line has no \"cmd\" text"},
      {R"({"cmd":"keccak","args":{},"bytes":""})", "line has both \"args\" and \"bytes\""},
      {R"({"cmd":"keccak","argz":{}})", "line has members other than \"cmd\", \"args\" and \"bytes\""},
      {R"({"cmd":"keccak","bytes":"a=b"})", "\"bytes\" is not a Base64 text"},
      {R"({"cmd":"keccak","bytes":5})", "\"bytes\" is not a Base64 text"},
      {R"({"wait":-1})", "\"wait\" needs a non-negative integer of milliseconds and no other member"},
      {R"({"wait":"1"})", "\"wait\" needs a non-negative integer of milliseconds and no other member"},
  };
  DriverProcess driver;
  int id = 0;
  for (const auto& c : cases) {
    driver.send(c.line);
    const json answer = driver.read_answer();
    // A refused line uses up an id like any other request, so the count advances with every case.
    EXPECT_EQ(answer.at("id"), id++) << c.line;
    EXPECT_EQ(answer.at("ok"), false) << c.line;
    EXPECT_EQ(answer.at("value"), c.text) << c.line;
  }
  // Blank lines and waits take no id; the next request still gets answered.
  driver.send("");
  driver.send("   ");
  driver.send(R"({"wait":10})");
  // After the ten cases id is 10, and call() fails if a blank line or the wait had taken a number.
  const json answer = driver.call("keccak", {{"text", ""}}, id);
  EXPECT_EQ(answer.at("value"), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  driver.send(R"({"cmd":"keccak","bytes":""})");
  EXPECT_EQ(driver.read_answer().at("value"),
            "invalid args `text` for command `keccak`: command keccak expected a value for key text but the IPC call used a bytes payload");
  EXPECT_EQ(driver.finish(), 0);
}

// Every output line stays valid JSON (strict UTF-8 included) whatever bytes the input holds:
// ill-formed input is never copied into an answer, and non-ASCII names come back intact.
TEST(Driver, BytesThatAreNotUtf8NeverMakeAnAnswerInvalid) {
  struct Case {
    std::string line;
    std::string text;
  };
  // In order: a byte that never occurs in UTF-8, an overlong form, an encoded surrogate, an
  // escaped lone surrogate, and a code point above U+10FFFF. The last case is well-formed and must
  // come back unchanged inside the answer.
  const Case cases[] = {
      {"{\"cmd\":\"\xFF\"}", "line is not JSON"},
      {"{\"cmd\":\"keccak\",\"args\":{\"text\":\"\xC0\xAF\"}}", "line is not JSON"},
      {"{\"cmd\":\"\xED\xA0\x80\"}", "line is not JSON"},
      {R"({"cmd":"\ud800"})", "line is not JSON"},
      {"\xF4\x90\x80\x80", "line is not JSON"},
      {"{\"cmd\":\"ke\xC3\xA9\"}", "Command ke\xC3\xA9 not found"},
  };
  DriverProcess driver;
  int id = 0;
  for (const auto& c : cases) {
    driver.send(c.line);
    // Reads the raw line instead of using read_answer(), so that invalid JSON shows up as a failed
    // check with the line printed, not as a parse exception.
    const auto line = driver.read_line();
    ASSERT_TRUE(line.has_value()) << c.text;
    ASSERT_TRUE(json::accept(*line)) << "not valid JSON: " << *line;
    const json answer = json::parse(*line);
    EXPECT_EQ(answer.at("id"), id++);
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(answer.at("value"), c.text);
  }
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, HelpDocumentsTheSpawnFailureOptionAndBadOptionsAreRefused) {
  {
    // With --help the driver prints its text and exits without waiting for input, so the loop can
    // read to the end of output while the input is still open.
    DriverProcess driver({"--help"});
    std::string text;
    while (const auto line = driver.read_line()) text += *line + "\n";
    EXPECT_NE(text.find("--fail-thread-spawn"), std::string::npos);
    EXPECT_NE(text.find("{\"wait\": <milliseconds>}"), std::string::npos);
    EXPECT_EQ(driver.finish(), 0);
  }
  // A value that is not a number, a negative one, and an unknown option; each must end in status
  // 2, distinct from the 127 of a failed exec.
  for (const char* bad : {"--fail-thread-spawn=x", "--fail-thread-spawn=-1", "--frobnicate"}) {
    DriverProcess driver({bad});
    EXPECT_EQ(driver.finish(), 2) << bad;
  }
}

}  // namespace
