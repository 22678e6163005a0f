#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proclog/proclog.h"

namespace ostrel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Captures the process log for the life of the object.
class LogCapture {
 public:
  LogCapture() : old_(proclog::CurrentOutput()) {
    proclog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { proclog::SetOutput(old_); }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  proclog::Output old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Service::New(FakeOptions(home_.path, std::make_shared<FakeEngine>()));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  void TearDown() override {
    release_->store(true);
    // Tasks released above leave the group before the service goes.
    while (running_->load() > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    svc_.reset();
  }

  // A task that honours its context, or one that runs until released.
  void Go(const core::Context& ctx, bool honours) {
    running_->fetch_add(1);
    svc_->GoBackground(ctx, [honours, release = release_, running = running_](const core::Context& c) {
      while (!release->load() && !(honours && c.Done())) std::this_thread::sleep_for(1ms);
      running->fetch_sub(1);
    });
  }

  TempHome home_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(BackgroundTest, StopWaitsForTasksThatHonourTheirContext) {
  LogCapture log;
  for (int i = 0; i < 5; ++i) Go(core::Context(), true);
  auto t0 = Clock::now();
  svc_->StopBackground();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(running_->load(), 0);
  EXPECT_EQ(log.Text().find("still running"), std::string::npos);
}

TEST_F(BackgroundTest, StopGivesUpOnATaskThatIgnoresItsContext) {
  LogCapture log;
  Go(core::Context(), false);
  auto t0 = Clock::now();
  svc_->StopBackgroundWithin(300ms);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(running_->load(), 1);
  EXPECT_THAT(log.Text(),
              testing::HasSubstr("ostreld: background work still running after 300ms; shutting down anyway"));
  // The abandoned task is not waited for a second time (Shutdown stops the
  // group again).
  t0 = Clock::now();
  svc_->StopBackground();
  EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST_F(BackgroundTest, StopOfAnUnusedGroupReturnsAtOnce) {
  auto t0 = Clock::now();
  svc_->StopBackground();
  EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST_F(BackgroundTest, TaskContexts) {
  // The caller's context ends a task without stopping the group.
  auto caller = core::Context().WithCancel();
  std::atomic<bool> ended{false};
  svc_->GoBackground(caller, [&ended](const core::Context& c) {
    while (!c.Done()) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  caller.Cancel();
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
  // After the group stopped, a new task starts with an ended context.
  svc_->StopBackground();
  std::atomic<int> saw{-1};
  svc_->GoBackground(core::Context(), [&saw](const core::Context& c) { saw = c.Done() ? 1 : 0; });
  for (int i = 0; i < 1000 && saw < 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(saw.load(), 1);
  svc_->StopBackground();
}

}  // namespace
}  // namespace ostrel::daemon
