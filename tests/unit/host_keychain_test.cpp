// The keychain component over a stand-in storage: what it refuses before the storage sees it,
// and the bound on calls waiting for a storage that does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/gtk/components.h"

namespace tarsel::host::gtk {
namespace {

struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, nlohmann::json>> all;

  void add(const CommandReply& reply) {
    const std::lock_guard lock(mutex);
    all.emplace_back(reply.success, nlohmann::json::parse(reply.json));
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return all.size() >= count; });
  }
};

ComponentCall call_of(const std::string& command, nlohmann::json args, Answers& answers) {
  ComponentCall call;
  call.command = command;
  call.request.command = "plugin:keychain|" + command;
  call.request.arguments = std::move(args);
  call.request.responder = std::make_shared<Responder>(
      [&answers](std::string_view, CommandReply reply, const CallbackIds&) { answers.add(reply); });
  return call;
}

// A storage that keeps what it is given, byte for byte, and can be held up.
struct StandInStorage {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::optional<std::string> stored;
  std::atomic<int> calls{0};

  KeychainBackend backend() {
    return [this](KeychainOperation operation, const std::string& token, void*) -> KeychainOutcome {
      ++calls;
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return !held; });
      if (operation == KeychainOperation::set) stored = token;
      if (operation == KeychainOperation::remove) stored.reset();
      return operation == KeychainOperation::get ? stored : std::nullopt;
    };
  }
  void hold(bool on) {
    {
      const std::lock_guard lock(mutex);
      held = on;
    }
    released.notify_all();
  }
};

TEST(Keychain, TokensThatCannotBeStoredWholeAreRefusedNotCut) {
  StandInStorage storage;
  Answers answers;
  ComponentHandler keychain = make_keychain_component(KeychainOptions{"test", std::chrono::seconds(8), 4, storage.backend()});
  struct Case {
    nlohmann::json args;
    const char* why;
  } cases[] = {
      {{{"token", std::string("abc\0def", 7)}}, "U+0000 inside: the storage would keep \"abc\""},
      {{{"token", std::string(kMaxTokenBytes + 1, 'x')}}, "one byte over the bound"},
      {{{"token", std::string(60u << 20, 'x')}}, "60 MB"},
      {{{"token", ""}}, "empty"},
      {{{"token", 5}}, "not a text"},
      {nlohmann::json::object(), "no token"},
  };
  for (const auto& c : cases) {
    const std::size_t before = answers.all.size();
    keychain(call_of("set_token", c.args, answers));
    ASSERT_TRUE(answers.wait_for(before + 1)) << c.why;
    EXPECT_FALSE(answers.all.back().first) << c.why;
    EXPECT_EQ(answers.all.back().second.get<std::string>().rfind("invalid args `token` for command `set_token`", 0), 0u)
        << c.why;
  }
  EXPECT_EQ(storage.calls, 0) << "nothing refused reaches the storage";

  // At the bound the token is stored whole and read back the same.
  const std::string longest(kMaxTokenBytes, 't');
  keychain(call_of("set_token", {{"token", longest}}, answers));
  keychain(call_of("get_token", nlohmann::json::object(), answers));
  ASSERT_TRUE(answers.wait_for(std::size(cases) + 2));
  EXPECT_TRUE(answers.all.back().first);
  EXPECT_EQ(answers.all.back().second, longest);
}

// One worker: a flood of calls behind a storage that does not answer gets refused at once past
// the bound, instead of starting a thread (and a pipe) per call until the process runs out.
TEST(Keychain, CallsPastTheBoundAreRefusedAtOnce) {
  constexpr std::size_t kBound = 8;
  StandInStorage storage;
  storage.hold(true);
  Answers answers;
  ComponentHandler keychain =
      make_keychain_component(KeychainOptions{"test", std::chrono::seconds(8), kBound, storage.backend()});
  for (int i = 0; i < 2000; ++i) keychain(call_of("get_token", nlohmann::json::object(), answers));
  ASSERT_TRUE(answers.wait_for(2000 - kBound));
  {
    const std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.all.size(), 2000 - kBound) << "the calls within the bound wait for the storage";
    for (const auto& [success, value] : answers.all) {
      EXPECT_FALSE(success);
      EXPECT_NE(value.get<std::string>().find("too many calls"), std::string::npos) << value;
    }
  }
  EXPECT_LE(storage.calls, 1) << "one call at a time reaches the storage";
  storage.hold(false);
  ASSERT_TRUE(answers.wait_for(2000));
  EXPECT_EQ(storage.calls, static_cast<int>(kBound));
  // With the queue drained, calls are taken again.
  keychain(call_of("get_token", nlohmann::json::object(), answers));
  ASSERT_TRUE(answers.wait_for(2001));
  EXPECT_TRUE(answers.all.back().first);
}

}  // namespace
}  // namespace tarsel::host::gtk
