// tarsel-driver: the command layer without a window. Reads one request per line from standard
// input, sends each through the real dispatch_command with the real engine and runtime, and
// writes one JSON line per answer as it arrives. The thread that runs main() plays the host's
// main thread: every request is dispatched there, and answers given on runtime threads are
// posted back to its queue, as the window host posts them to its main loop.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "host/managed_state.h"
#include "host/request.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "main/json_writer.h"
#include "pow/miner.h"
#include "pow/os_thread.h"

namespace {

using nlohmann::json;

constexpr std::string_view usage_text =
    R"(usage: tarsel-driver [--fail-thread-spawn[=N]] [--help]

Runs the page's commands without a window, through the real dispatcher, engine and runtime.

Standard input, one JSON object per line (blank lines are ignored):
  {"cmd": "<name>", "args": <any JSON value>}   the value is the command's arguments
  {"cmd": "<name>", "bytes": "<Base64>"}        raw bytes are the arguments instead
  {"cmd": "<name>"}                             the arguments are an empty object
  {"wait": <milliseconds>}                      pause reading for that long (mining goes on)

Standard output, one JSON object per answer, in the order the answers arrive:
  {"id": <n>, "ok": true|false, "value": <the answer's JSON value>}
where n is the 0-based index of the request among the non-blank lines that are not "wait"
lines. A name the dispatcher declines is answered as the host answers it: ok false with
"Command <name> not found". A line that is not one of the objects above is answered with ok
false and a text saying why, and reading goes on. The driver exits 0 once standard input has
ended and every request has been answered; 1 if a request was answered wrongly (a declined
request that the dispatcher answered anyway); 2 on a usage error.

Options:
  --fail-thread-spawn[=N]  the engine's thread starts (mining workers and benchmark threads)
                           succeed N times (default 0) and are then refused by the simulated
                           system with EAGAIN ("Resource temporarily unavailable").
  --help                   this text.
)";

// The simulated system that refuses threads after a number of successful starts.
class RefusingThreadSpawner final : public tarsel::pow::ThreadSpawner {
 public:
  explicit RefusingThreadSpawner(std::uint64_t allowed) : allowed_(allowed) {}

  [[nodiscard]] int spawn(std::size_t stack_size, std::function<void()> body,
                          tarsel::pow::OsThread& thread) const override {
    // fetch_add returns the count before this start: with allowed_ at 2, the calls that see 0 and
    // 1 go through and the third gets EAGAIN. Refused calls count as well, so the refusal lasts.
    if (starts_.fetch_add(1) >= allowed_) return EAGAIN;
    return tarsel::pow::system_thread_spawner()->spawn(stack_size, std::move(body), thread);
  }

 private:
  std::uint64_t allowed_;
  // Mutable because spawn() is const, and atomic so that starts made at the same time still take
  // different numbers.
  mutable std::atomic<std::uint64_t> starts_{0};
};

// The main thread's work queue: input lines from the reader thread, answers from any thread.
class MainQueue {
 public:
  struct Line {
    std::string text;
  };
  // The reader posts this last, and the queue is first in, first out, so the lines before it have
  // been handled by the time it is taken.
  struct EndOfInput {};
  using Item = std::variant<Line, EndOfInput, std::function<void()>>;

  // Notifies under the lock: once the main thread has taken the last answer it may end and
  // destroy the queue, so a poster must not touch it after unlocking.
  void post(Item item) {
    const std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_one();
  }

  // Blocks until there is an item. The predicate covers both an item posted before the wait began
  // and a spurious wake-up.
  Item take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
};

// A valid {"wait": <non-negative integer>} object, or nothing.
std::optional<std::uint64_t> wait_milliseconds(const json& line) {
  // The size check keeps {"wait": 5, "cmd": "x"} from counting as a pause; it goes on to
  // handle_line(), which answers it with a failure.
  if (!line.is_object() || line.size() != 1 || !line.contains("wait")) return std::nullopt;
  const json& value = line.at("wait");
  // The parser stores 250 as unsigned but -0 as a signed zero, which the next check accepts. -5
  // and 250.0 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Turns the parser's exception into an empty result. The reader thread uses it to spot pauses, and
// handle_line() parses the text again to answer it.
std::optional<json> parse_line(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// '\r' counts as blank so that empty lines of CRLF input are skipped too; getline has already
// removed the '\n'.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

// Reads standard input on its own thread, so that answers are written while it waits for
// input, and carries out the "wait" lines there: they pause reading, not answering.
void read_input(MainQueue& queue) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (is_blank(text)) continue;
    // Text that does not parse, or a malformed wait, is still posted below, so that it takes an id
    // and gets its failure answer in order.
    if (const auto line = parse_line(text)) {
      if (const auto ms = wait_milliseconds(*line)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
        continue;
      }
    }
    // The moved-from string can be reused because getline clears it before reading.
    queue.post(MainQueue::Line{std::move(text)});
  }
  queue.post(MainQueue::EndOfInput{});
}

// Ids, the pending count and standard output belong to the main thread, so they need no lock;
// other threads reach them only by posting to queue_.
class Driver {
 public:
  // Records the constructing thread as the main one, so run() must be called on that same thread
  // for answers to be recognised as given there.
  explicit Driver(std::shared_ptr<tarsel::pow::Miner> miner) : main_thread_(std::this_thread::get_id()) {
    state_.insert_state(std::make_shared<tarsel::app::AppState>(tarsel::app::AppState{std::move(miner)}));
  }

  int run() {
    std::thread reader([this] { read_input(queue_); });
    bool input_ended = false;
    // End of input alone is not enough: answers from runtime threads may still be on their way,
    // and their closures use this object. Each dispatched request holds the loop open until
    // answered() runs.
    while (!input_ended || pending_ > 0) {
      auto item = queue_.take();
      if (auto* line = std::get_if<MainQueue::Line>(&item)) {
        // The id is taken here, before the line is checked, so a rejected line uses up a number as
        // well.
        handle_line(line->text, next_id_++);
      } else if (std::holds_alternative<MainQueue::EndOfInput>(item)) {
        input_ended = true;
      } else {
        std::get<std::function<void()>>(item)();
      }
    }
    // The loop cannot end before EndOfInput was taken, which is the reader's last post, so this
    // does not wait for more input.
    reader.join();
    return faulty_ ? 1 : 0;
  }

 private:
  // value_json is inserted as it stands, so it must already be valid JSON; plain text goes through
  // write_failure(), which quotes it first.
  void write_answer(std::uint64_t id, bool ok, std::string_view value_json) {
    std::string out = "{\"id\":";
    tarsel::app::write_json_u64(out, id);
    out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
    out += value_json;
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Without the flush, answers sent to a pipe could sit in the buffer while the driver waits for
    // more input.
    std::fflush(stdout);
  }

  // For lines rejected before dispatch: they were not added to pending_, so this bypasses
  // answered(), which would lower it.
  void write_failure(std::uint64_t id, std::string_view text) {
    std::string value;
    tarsel::app::write_json_string(value, text);
    write_answer(id, false, value);
  }

  void handle_line(const std::string& text, std::uint64_t id) {
    const auto line = parse_line(text);
    if (!line) return write_failure(id, "line is not JSON");
    if (!line->is_object()) return write_failure(id, "line is not a JSON object");
    // The reader has already consumed the valid pauses, so a "wait" member seen here is malformed
    // or has company.
    if (line->contains("wait")) {
      return write_failure(id, "\"wait\" needs a non-negative integer of milliseconds and no other member");
    }
    const auto cmd = line->find("cmd");
    if (cmd == line->end() || !cmd->is_string()) return write_failure(id, "line has no \"cmd\" text");
    const bool has_args = line->contains("args");
    const bool has_bytes = line->contains("bytes");
    if (has_args && has_bytes) return write_failure(id, "line has both \"args\" and \"bytes\"");
    // "cmd" is known to be present, so a larger size means a foreign member: {"cmd": "a", "args":
    // 1, "x": 2} has 3 members where 2 are expected.
    if (line->size() != 1 + (has_args ? 1u : 0u) + (has_bytes ? 1u : 0u)) {
      return write_failure(id, "line has members other than \"cmd\", \"args\" and \"bytes\"");
    }

    tarsel::host::RequestArguments arguments = json::object();
    // An explicit null is passed on as null; only a missing "args" leaves the empty object.
    if (has_args) arguments = line->at("args");
    if (has_bytes) {
      const json& encoded = line->at("bytes");
      if (!encoded.is_string()) return write_failure(id, "\"bytes\" is not a Base64 text");
      auto bytes = tarsel::driver::decode_base64(encoded.get_ref<const std::string&>());
      if (!bytes) return write_failure(id, "\"bytes\" is not a Base64 text");
      arguments = tarsel::host::RawBytes{std::move(*bytes)};
    }
    dispatch(cmd->get<std::string>(), std::move(arguments), id);
  }

  void dispatch(std::string name, tarsel::host::RequestArguments arguments, std::uint64_t id) {
    auto responder = std::make_shared<tarsel::host::Responder>(
        [this, id](std::string_view, tarsel::host::CommandReply reply, const tarsel::host::CallbackIds&) {
          // An answer given during dispatch_command() is written at once, ahead of anything
          // queued. One from another thread is posted, keeping output and pending_ on the main
          // thread.
          if (std::this_thread::get_id() == main_thread_) {
            answered(id, reply);
          } else {
            queue_.post([this, id, reply = std::move(reply)] { answered(id, reply); });
          }
        });
    // Raised before dispatching because the answer may come inside dispatch_command(); lowering
    // the unsigned count from 0 would wrap it and keep run() from ending.
    ++pending_;
    tarsel::host::CommandRequest request;
    // Copied rather than moved, since the not-found answer below needs the name after the request
    // has been moved away.
    request.command = name;
    request.arguments = std::move(arguments);
    request.responder = responder;
    // Two distinct ids per request, so request 3 gets "6" and "7". The responder above ignores
    // them and matches answers by id.
    request.callbacks = {std::to_string(2 * id), std::to_string(2 * id + 1)};
    request.webview_label = "main";
    request.state = &state_;
    if (!tarsel::app::dispatch_command(std::move(request))) {
      // The host's own answer for a name that no one handles.
      std::string text;
      tarsel::app::write_json_string(text, "Command " + name + " not found");
      // Goes through the same responder, so this answer is also written and counted by answered().
      // A false result is taken as a sign that the declined request already had an answer.
      if (!responder->respond(name, tarsel::host::CommandReply::failure(std::move(text)), {})) {
        std::fprintf(stderr, "tarsel-driver: request %llu was declined but answered\n",
                     static_cast<unsigned long long>(id));
        faulty_ = true;
      }
    }
  }

  // Main thread only. Balances the increment in dispatch(), once per answer.
  void answered(std::uint64_t id, const tarsel::host::CommandReply& reply) {
    write_answer(id, reply.success, reply.json);
    --pending_;
  }

  std::thread::id main_thread_;
  tarsel::host::ManagedState state_;
  MainQueue queue_;
  std::uint64_t next_id_ = 0;
  std::uint64_t pending_ = 0;  // main thread only
  // Only changes the exit status; the remaining requests are still handled.
  bool faulty_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Empty means the real system starts threads, whereas 0 means that even the first start is
  // refused. If the option is repeated, the last one counts.
  std::optional<std::uint64_t> allowed_spawns;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
      return 0;
    }
    if (option == "--fail-thread-spawn") {
      allowed_spawns = 0;
      continue;
    }
    constexpr std::string_view with_count = "--fail-thread-spawn=";
    if (option.starts_with(with_count)) {
      try {
        std::size_t used = 0;
        const std::string count(option.substr(with_count.size()));
        allowed_spawns = std::stoull(count, &used);
        // stoull stops at the first non-digit, so "3x" gives 3 with used at 1 of 2 characters. It
        // also accepts "-1" and wraps it to a huge count, hence the sign check.
        if (used != count.size() || count.empty() || count[0] == '-') throw std::invalid_argument(count);
        continue;
      } catch (const std::exception&) {
      }
    }
    std::fprintf(stderr, "tarsel-driver: unknown option %s (see --help)\n", argv[i]);
    return 2;
  }

  auto miner = allowed_spawns ? tarsel::pow::Miner::create(std::make_shared<RefusingThreadSpawner>(*allowed_spawns))
                              : tarsel::pow::Miner::create();
  Driver driver(std::move(miner));
  return driver.run();
}
