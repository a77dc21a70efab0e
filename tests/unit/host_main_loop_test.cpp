// Answers from other threads reach WebKit only on the main loop's thread, also at moments when
// no loop is iterating (before the loop runs, after it ended, between steps of a harness).
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include "host/gtk/main_loop.h"

namespace tarsel::host::gtk {
namespace {

TEST(MainLoopTest, WorkFromAnotherThreadWaitsForTheLoopEvenWhenNoLoopRuns) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread poster([&] {
    on_main_loop([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  poster.join();
  EXPECT_FALSE(ran) << "the work ran on the posting thread";
  // Bounded: the work is either queued on the default context or it already ran.
  for (int i = 0; i < 1000 && !ran; ++i) (void)g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopTest, WorkFromTheLoopsOwnThreadRunsAtOnce) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  bool ran = false;
  on_main_loop([&] { ran = true; });
  EXPECT_TRUE(ran);
  g_main_context_release(context);
}

}  // namespace
}  // namespace tarsel::host::gtk
