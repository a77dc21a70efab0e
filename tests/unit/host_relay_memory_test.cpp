// What refusing a relayed message costs in memory: this program replaces the global allocator
// with one that counts the bytes it has handed out, so that the most held at once while one
// message is refused can be compared with the message's size, for every shape of message.
#include <gtest/gtest.h>

// The replaced allocator pairs malloc with free itself; g++ cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "host/gtk/transport.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block starts with its size, so that delete can count it back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace tarsel::host::gtk {
namespace {

// The most bytes held at once during `work`, beyond those held before it.
std::size_t peak_during(const std::function<void()>& work) {
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  work();
  return peak_bytes.load() - before;
}

std::string with_arguments(const std::string& arguments) {
  return R"({"cmd":"keccak","callback":"ok-9","error":"err-9","payload":{"json":)" + arguments + R"(},"key":"K"})";
}

// A message of about `size` bytes of each shape that the full reader needed several times the
// text for (long strings are buffered, nesting kept a slot per level), and two that it did not.
std::string message_of_shape(int shape, std::size_t size) {
  switch (shape) {
    case 0: return with_arguments(R"({"text":")" + std::string(size, 'a') + R"("})");
    case 1:
      return R"({"cmd":"keccak","callback":"ok-9","error":"err-9","pad":")" + std::string(size, 'a') +
             R"(","payload":{"json":{}},"key":"K"})";
    case 2: return with_arguments(R"({"text":"\ud800)" + std::string(size, 'a') + R"("})");
    case 3: return with_arguments(std::string(size / 2, '[') + std::string(size / 2, ']'));
    case 4: {
      // Both kinds, so that every level's kind must be known when it closes.
      std::string open;
      std::string close;
      while (open.size() + close.size() < size) {
        open += R"([{"a":)";
        close += "}]";
      }
      return with_arguments(open + "1" + close);
    }
    case 5: {
      std::string values = "[1";
      while (values.size() < size) values += ",1";
      return with_arguments(values + "]");
    }
    default: {
      std::string bytes = R"({"cmd":"keccak","callback":"ok-9","error":"err-9","payload":{"bytes":[7)";
      while (bytes.size() < size) bytes += ",255";
      return bytes + R"(]},"key":"K"})";
    }
  }
}

constexpr const char* kShapeNames[] = {
    "arguments holding one long string", "a long string member beside the envelope",
    "a long string holding a lone surrogate", "arguments nested deeply ([[[...]]])",
    "arguments nested deeply, of both kinds", "many short values", "a raw bytes payload",
};

// The peak must not grow with the message: the same small bound holds for a message of 1 MiB
// and one four times as large, far below what a single copy of either would take.
TEST(RelayMemory, RefusingAMessageTakesFarLessThanTheMessageWhateverItHolds) {
  constexpr std::size_t mib = 1024 * 1024;
  constexpr std::size_t bound = mib / 100;
  for (int shape = 0; shape < static_cast<int>(std::size(kShapeNames)); ++shape) {
    SCOPED_TRACE(kShapeNames[shape]);
    for (const std::size_t size : {mib, 4 * mib}) {
      const std::string text = message_of_shape(shape, size);
      std::optional<RelayMessage> over_bound;
      std::optional<RelayMessage> over_budget;
      const std::size_t peak_over_bound = peak_during([&] { over_bound = parse_relay_message(text, text.size() - 1); });
      const std::size_t peak_over_budget = peak_during([&] { over_budget = relay_refusal(text, bodies_in_flight_text()); });
      EXPECT_LT(peak_over_bound, bound) << size << " bytes";
      EXPECT_LT(peak_over_budget, bound) << size << " bytes";
      ASSERT_TRUE(over_bound && over_budget) << "the shape is a message the relay answers";
      EXPECT_EQ(over_bound->refusal, unreadable_body_text());
      EXPECT_EQ(over_budget->refusal, bodies_in_flight_text());
      EXPECT_EQ(over_bound->request.callbacks.error, "err-9");
    }
  }
}

// The counter sees what the full reader took for the same message, so the bound above is not
// passed only because the allocator is not counting.
TEST(RelayMemory, TheCounterSeesWhatParsingTakes) {
  const std::string text = message_of_shape(0, 1024 * 1024);
  std::optional<RelayMessage> parsed;
  EXPECT_GT(peak_during([&] { parsed = parse_relay_message(text); }), text.size());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->refusal);
}

}  // namespace
}  // namespace tarsel::host::gtk
