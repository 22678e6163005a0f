/*
 * Exercises the process logger's line format and its behavior under concurrent writers. The
 * fixture installs an output that collects lines and restores the defaults afterwards, because the
 * logger's state is shared by the whole process. One test pins the clock and looks at prefix and
 * newline, the other tees lines from four threads into two vectors.
 */
#include "internal/proclog/proclog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace ostrel::proclog {
namespace {

class ProclogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetOutput({});
    SetClock({});
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProclogTest, LinesCarryTheDatePrefix) {
  SetClock([] { return std::chrono::system_clock::from_time_t(1767000000); });
  Print("ostreld: hello");
  Printf("tray: %d items, %q", 3, "a b");
  Print("ends with newline\n");
  ASSERT_EQ(lines_.size(), 3u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines_) {
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  // The prefix is 10 characters of date, a space, 8 of time and a space, so the text starts at
  // index 20.
  EXPECT_EQ(lines_[0].substr(20), "ostreld: hello\n");
  EXPECT_EQ(lines_[1].substr(20), "tray: 3 items, \"a b\"\n");
}

TEST_F(ProclogTest, TeeKeepsTheEarlierOutputAndLinesStayWhole) {
  std::vector<std::string> second;
  std::mutex second_mu;
  SetOutput(Tee(CurrentOutput(), [&](std::string_view l) {
    std::lock_guard lock(second_mu);
    second.emplace_back(l);
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("worker %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 800u);
  // Equal order holds because both halves of the tee run under one hold of the logger's lock.
  EXPECT_EQ(second, lines_);
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker \d line \d+\n$)");
  for (const auto& l : lines_) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace ostrel::proclog
