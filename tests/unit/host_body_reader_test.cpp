// The bytes of request bodies held at once are bounded: a body past the per-request bound or
// arriving while the budget is full is refused at once, every request gets exactly one answer,
// and the budget is back at zero once the requests are done.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/gtk/body_reader.h"
#include "host/gtk/transport.h"

namespace tarsel::host::gtk {
namespace {

GInputStream* stream_of(const std::string& bytes) {
  return g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()), static_cast<gssize>(bytes.size()),
                                             g_free);
}

// Runs the default main context until `finished` holds (the reader answers there).
template <typename Done>
void run_until(Done finished) {
  for (int turns = 0; !finished() && turns < 1'000'000; ++turns) g_main_context_iteration(nullptr, TRUE);
}

TEST(BodyBudget, CountsLeasesUpToItsLimitAndTellsWhenItDrained) {
  int drained = 0;
  BodyBudget budget(100, [&] { ++drained; }, 50);
  BodyBudget::Lease first = budget.lease();
  BodyBudget::Lease second = budget.lease();
  EXPECT_TRUE(first.grow(60));
  EXPECT_FALSE(second.grow(41)) << "one byte past the limit";
  EXPECT_EQ(second.bytes(), 0u) << "a refused growth counts nothing";
  EXPECT_TRUE(second.grow(40)) << "exactly up to the limit";
  EXPECT_EQ(budget.in_flight(), 100u);
  EXPECT_FALSE(first.grow(1));

  BodyBudget::Lease moved = std::move(first);
  EXPECT_EQ(budget.in_flight(), 100u) << "a moved lease still holds its bytes once";
  moved = BodyBudget::Lease();
  EXPECT_EQ(budget.in_flight(), 40u);
  EXPECT_EQ(drained, 0);
  second = BodyBudget::Lease();
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_EQ(drained, 1) << "back to zero after a lease held more than the threshold";

  BodyBudget::Lease small = budget.lease();
  EXPECT_TRUE(small.grow(10));
  small = BodyBudget::Lease();
  EXPECT_EQ(drained, 1) << "small leases alone are not worth handing memory back for";
}

TEST(BodyReader, ReadsABodyWholeAndHoldsItsBytesUntilTheLeaseGoes) {
  BodyBudget budget(1u << 20);
  const std::string bytes(200'000, 'x');
  std::optional<Result<RequestBody>> got;
  read_request_body(stream_of(bytes), budget, 200'000, [&](Result<RequestBody> body) { got.emplace(std::move(body)); });
  run_until([&] { return got.has_value(); });
  ASSERT_TRUE(got && *got) << (got ? got->error() : "no answer");
  EXPECT_EQ(got->value().bytes, bytes) << "a body of exactly the bound is read whole";
  EXPECT_EQ(budget.in_flight(), bytes.size());
  got.reset();
  EXPECT_EQ(budget.in_flight(), 0u);

  read_request_body(stream_of(bytes + "y"), budget, 200'000, [&](Result<RequestBody> body) { got.emplace(std::move(body)); });
  run_until([&] { return got.has_value(); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got) << "one byte past the bound was read";
  EXPECT_EQ(got->error(), "the request body cannot be read");
  EXPECT_EQ(budget.in_flight(), 0u) << "a refused body gives its bytes back";

  got.reset();
  read_request_body(nullptr, budget, 200'000, [&](Result<RequestBody> body) { got.emplace(std::move(body)); });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value().bytes, "") << "no stream is an empty body";
}

// Twenty-four bodies of 1 MiB arrive together against a budget of 8 MiB: those that find it
// full are refused at once with the budget's text, the others are read whole, and not one is
// left without an answer or answered twice.
TEST(BodyReader, AFloodPastTheBudgetIsRefusedAndEveryRequestAnswered) {
  constexpr std::size_t kBodies = 24;
  constexpr std::size_t kSize = 1u << 20;
  int drained = 0;
  BodyBudget budget(8 * kSize, [&] { ++drained; }, kSize / 2);
  std::vector<std::optional<Result<RequestBody>>> answers(kBodies);
  std::vector<int> calls(kBodies, 0);
  for (std::size_t i = 0; i < kBodies; ++i) {
    read_request_body(stream_of(std::string(kSize, static_cast<char>('a' + i))), budget, kSize,
                      [&, i](Result<RequestBody> body) {
                        ++calls[i];
                        answers[i].emplace(std::move(body));
                      });
  }
  std::size_t answered = 0;
  run_until([&] {
    answered = 0;
    for (const auto& a : answers) answered += a.has_value() ? 1u : 0u;
    return answered == kBodies;
  });
  ASSERT_EQ(answered, kBodies);
  std::size_t read = 0, refused = 0;
  for (std::size_t i = 0; i < kBodies; ++i) {
    EXPECT_EQ(calls[i], 1) << "body " << i;
    if (*answers[i]) {
      ++read;
      EXPECT_EQ(answers[i]->value().bytes, std::string(kSize, static_cast<char>('a' + i)));
    } else {
      ++refused;
      EXPECT_EQ(answers[i]->error(), bodies_in_flight_text());
    }
  }
  EXPECT_GE(read, 1u);
  EXPECT_LE(read, 8u) << "no more bodies held at once than the budget has room for";
  EXPECT_GE(refused, kBodies - 8u);
  EXPECT_LE(budget.in_flight(), 8 * kSize);
  answers.clear();
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_EQ(drained, 1);
}

}  // namespace
}  // namespace tarsel::host::gtk
