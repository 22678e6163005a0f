// Many operations at once from many threads: nothing deadlocks and the
// saved profile is the one the revision names.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

using namespace std::chrono_literals;

// Sixteen threads run 125 operations each, 2000 in total, against one service with a fake engine.
// The threads mix reads, profile writes, starts and stops, and the saved files are compared with
// memory once they have ended.
TEST(ServiceConcurrencyTest, SixteenThreadsTwoThousandOperations) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  engine->groups = {core::GroupState{.name = "Proxy", .type = "select", .members = {"DIRECT"}, .selected = "DIRECT"}};
  auto made = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  Service& s = **made;

  constexpr int kThreads = 16;
  constexpr int kPerThread = 125;
  std::atomic<int> done{0}, failed{0};
  auto work = [&](int t) {
    // `done` goes up in the loop header, after the switch has finished, so an operation that hangs
    // is never counted.
    for (int i = 0; i < kPerThread; ++i, ++done) {
      // Adding the thread number shifts each thread's cycle: at i = 0 thread 3 begins with a check
      // while thread 5 begins with a start.
      switch ((t + i) % 10) {
        case 0: (void)s.Status(); break;
        case 1: (void)s.GetProfile(i % 2 == 0); break;
        case 2: {
          profile::Profile p = s.CurrentProfile();
          // The thread and step numbers make each written URL different, so the comparison at the
          // end can tell one write from another.
          p.test_url = "https://check.example/" + std::to_string(t) + "/" + std::to_string(i);
          auto yaml = p.Marshal();
          api::Profile req;
          req.yaml = yaml ? *yaml : "";
          if (!s.PutProfile(req)) ++failed;
          break;
        }
        case 3: if (!s.CheckProfile("")) ++failed; break;
        case 4: (void)s.StopPreview(); break;
        case 5: if (!s.Start(false, i % 3 == 0)) ++failed; break;
        case 6: (void)s.Stop(); break;
        case 7: if (!s.Compiled(false)) ++failed; break;
        case 8: (void)s.HelperState(); (void)s.RecordsSlice().Events(10); break;
        case 9: (void)s.RecordsSlice().Logs(0, "", "", "", 10); (void)s.StateCopy(); break;
      }
    }
  };
  auto all = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
  });
  // Waiting on a future puts a time limit on the joins. Returning from the test would not help
  // after a deadlock, because the destructor of a std::async future waits for its task.
  if (all.wait_for(240s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %d of %d operations done\n", done.load(), kThreads * kPerThread);
    std::abort();  // the threads cannot be joined
  }
  EXPECT_EQ(done.load(), kThreads * kPerThread);
  EXPECT_EQ(failed.load(), 0);

  // All threads have been joined here, so no writer can slip in between reading the file and
  // asking the service.
  auto saved = profile::Load(home.path / "profile.yaml");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(Revision(*saved), s.CurrentRevision());
  EXPECT_EQ(saved->test_url, s.CurrentProfile().test_url);
  auto state = tree::ReadJSON(proxycore::testenv::ReadFile(home.path / "state.json"));
  EXPECT_TRUE(state.has_value());
}

// An engine whose next start (a reload) waits until the test lets it go.
class HeldReload : public FakeEngine {
 public:
  failure::Status Start(std::string_view config) override {
    // The exchange makes the hold work once: a second `set_value` on the same promise would throw.
    // While `hold` is false, starts pass straight through.
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return FakeEngine::Start(config);
  }
  std::atomic<bool> hold{false};
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay declared after `release`, since members are initialised in order and this one takes
  // its future from that promise.
  std::shared_future<void> released = release.get_future().share();
};

// A change holds the service lock through its reload; status answers
// meanwhile, with the revision the change has already committed.
TEST(ServiceConcurrencyTest, StatusAnswersWhileAChangeReloads) {
  TempHome home;
  auto engine = std::make_shared<HeldReload>();
  auto made = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  Service& s = **made;
  ASSERT_TRUE(s.Start(false, false));
  const std::string before = s.Status().revision;

  // Set only after the first start, which would otherwise block this thread with nobody left to
  // release it.
  engine->hold = true;
  auto entered = engine->entered.get_future();
  profile::Profile p = s.CurrentProfile();
  p.test_url = "https://check.example/committed";
  api::Profile req;
  req.yaml = p.Marshal().value_or("");
  auto put = std::async(std::launch::async, [&] { return s.PutProfile(req); });
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);
  auto status = std::async(std::launch::async, [&] { return s.Status(); });
  // The answer is noted but asserted only after the release; leaving the test earlier would block
  // on the futures of threads that still wait.
  const bool answered = status.wait_for(10s) == std::future_status::ready;
  engine->release.set_value();
  ASSERT_TRUE(put.get().has_value());
  ASSERT_TRUE(answered) << "status waited for the change's reload";
  const api::Status during = status.get();
  EXPECT_TRUE(during.running);
  // The new revision is visible although the reload has not finished, so the commit comes before
  // the engine start.
  EXPECT_NE(during.revision, before);
  EXPECT_EQ(during.revision, s.CurrentRevision());
}

}  // namespace
}  // namespace ostrel::daemon
