#include "internal/cores/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace ostrel::cores {
namespace {

// Pinned to one core, the process counts one, whatever the machine has.
TEST(UsableTest, FollowsTheAffinityMask) {
  cpu_set_t was;
  CPU_ZERO(&was);
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  std::size_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = Usable();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(Usable(), static_cast<std::size_t>(CPU_COUNT(&was)));
}

}  // namespace
}  // namespace ostrel::cores
