// The start-up thread: its stack size, its name and its join.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "host/gtk/os_thread.h"

namespace tarsel::host::gtk {
namespace {

TEST(OsThread, RunsWithTheRequestedStackAndName) {
  std::size_t stack = 0;
  char name[32] = {};
  Result<OsThread> thread = spawn_os_thread(kStartupStackBytes, "app-context", [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread.value().join());
  EXPECT_FALSE(thread.value().join()) << "a second join has nothing to wait for";
  EXPECT_GE(stack, kStartupStackBytes);
  EXPECT_EQ(std::string(name), "app-context");
}

TEST(OsThread, AnImpossibleStackIsRefusedWithTheSystemsText) {
  // Below PTHREAD_STACK_MIN the system refuses the attribute.
  Result<OsThread> thread = spawn_os_thread(1, "tiny", [] {});
  ASSERT_FALSE(thread);
  EXPECT_FALSE(thread.error().empty());
}

}  // namespace
}  // namespace tarsel::host::gtk
