/*
 * Checks the queue with spawn functions that store or count tasks, so the test itself decides when
 * a task runs and needs no threads.
 */
#include "cmd/ostrel-app/jump_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::app {
namespace {

TEST(JumpRunnerTest, QueuesFourUntilReadyThenRunsInOrder) {
  std::vector<std::function<void()>> tasks;
  JumpRunner r([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); });
  // Five arrive for four places: the last "global" is dropped, so the run below ends with the
  // second "rule".
  for (const char* m : {"rule", "global", "direct", "rule", "global"}) r.Handle({.kind = "mode", .mode = m});
  EXPECT_TRUE(tasks.empty()) << "nothing runs before the tray exists";

  std::vector<std::string> ran;
  r.Ready([&](const traymenu::Action& a) { ran.push_back(a.kind + ":" + a.mode); });
  ASSERT_EQ(tasks.size(), 1u) << "the waiting actions share one task";
  tasks[0]();
  EXPECT_EQ(ran, (std::vector<std::string>{"mode:rule", "mode:global", "mode:direct", "mode:rule"}));

  // After Ready an action skips the queue and gets a task of its own.
  r.Handle({.kind = "quit"});
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();
  EXPECT_EQ(ran.back(), "quit:");
}

TEST(JumpRunnerTest, ReadyWithNothingWaitingStartsNoTask) {
  int spawned = 0;
  JumpRunner r([&](std::function<void()>) { ++spawned; });
  r.Ready([](const traymenu::Action&) {});
  EXPECT_EQ(spawned, 0);
}

}  // namespace
}  // namespace ostrel::app
