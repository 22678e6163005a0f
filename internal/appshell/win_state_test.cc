/*
 * Checks that WinState hands the build to one caller and keeps show requests made meanwhile.
 * Shared pointers to int serve as windows, since WinState only compares, copies, moves and tests
 * its handles. One test races eight threads; the other walks a single state through build, use,
 * closing and destruction, so its steps depend on their order.
 */
#include "internal/appshell/win_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::appshell {
namespace {

using State = WinState<std::shared_ptr<int>>;

TEST(WinStateTest, ConcurrentShowsBuildOneWindow) {
  State st;
  std::atomic<int> builds{0}, waits{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto [w, action] = st.Begin(true, "");
      if (action == Action::kBuild) {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        st.Built(std::make_shared<int>(1));
      } else if (action == Action::kWait) {
        ++waits;
      } else {
        // A caller that comes after Built gets the finished window, so the split between waiting
        // and using depends on scheduling while the build count does not.
        EXPECT_TRUE(w);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(st.Current());
}

TEST(WinStateTest, RequestsWhileBuildingOrGoingAreKeptLastPageWins) {
  State st;
  ASSERT_EQ(st.Begin(false, "").second, Action::kBuild);
  EXPECT_EQ(st.Begin(false, "ignored").second, Action::kWait);  // a hidden ensure asks for nothing
  EXPECT_EQ(st.Begin(true, "nodes").second, Action::kWait);
  EXPECT_EQ(st.Begin(true, "rules").second, Action::kWait);
  EXPECT_EQ(st.Begin(true, "").second, Action::kWait);  // no page keeps the earlier one
  auto w = std::make_shared<int>(1);
  Pending p = st.Built(w);
  EXPECT_TRUE(p.pending);
  EXPECT_EQ(p.page, "rules");
  EXPECT_FALSE(st.Built(w).pending);  // taken once

  auto [same, use] = st.Begin(true, "x");
  EXPECT_EQ(use, Action::kUse);
  EXPECT_EQ(same, w);

  st.Closing(std::make_shared<int>(2));  // not the current window: nothing changes
  EXPECT_EQ(st.Begin(true, "").second, Action::kUse);
  st.Closing(w);
  EXPECT_EQ(st.Begin(true, "home").second, Action::kWait);
  Pending gone = st.Destroyed(w);
  EXPECT_TRUE(gone.pending);
  EXPECT_EQ(gone.page, "home");
  // Destroyed cleared both the handle and the closing mark, so the next Begin builds again.
  EXPECT_FALSE(st.Current());
  EXPECT_EQ(st.Begin(true, "").second, Action::kBuild);
}

}  // namespace
}  // namespace ostrel::appshell
