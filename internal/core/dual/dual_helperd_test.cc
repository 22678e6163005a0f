// The switching engine over the in-process engine and a client of the
// stand-in helper running as a real process on a temp socket.

#include <signal.h>

#include <gtest/gtest.h>

#include "internal/core/dual/dual.h"
#include "internal/core/dual/faketime_test.h"
#include "internal/core/inproc/engine.h"
#include "internal/core/remote/client.h"
#include "internal/core/remote/helperd_test.h"

namespace ostrel::dual {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;
using remote::testing::Helperd;
using testing::FakeTime;

// A document with only a mixed inbound on `port`.
std::string Doc(int port) {
  // nlohmann reads a braced list of string-keyed pairs as an object, so the extra brace level
  // around the inbounds and outbounds entries is what makes each value a one-element array.
  nlohmann::json doc = {
      {"log", {{"level", "info"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}}};
  return doc.dump();
}

// Whether this process could bind 127.0.0.1:port now.
bool PortFree(int port) {
  // The probe binds without listening, and the acceptor closes when the function returns, so the
  // probe does not keep the port itself. A failure to open or to bind counts as not free, and the
  // answer holds only for the moment of the call.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  return !ec;
}

// Members are destroyed in reverse order, so the client goes before the helper process, and the
// directory the helper works in goes last.
class DualHelperdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_unique<Helperd>(dir_.path());
    ASSERT_TRUE(helper_->ready()) << helper_->Log();
    local_ = std::make_shared<core::inproc::Core>();
    client_ = remote::Client::Dial(helper_->socket());
  }
  void TearDown() override {
    // The null checks cover a SetUp that failed its assertion before these were made, and a test
    // that reset client_. The results of Stop are ignored because the helper may already be dead.
    if (client_) client_->Stop();
    if (local_) local_->Stop();
  }

  prototest::TempDir dir_;
  std::unique_ptr<Helperd> helper_;
  std::shared_ptr<core::inproc::Core> local_;
  std::shared_ptr<remote::Client> client_;
};

// Both engines get the same port in turn, so a start after a switch can succeed only once the
// engine given up has let go of it.
TEST_F(DualHelperdTest, SwitchingStopsTheEngineGivenUp) {
  Core d(local_, client_);
  const int port = testenv::FreePort();
  ASSERT_TRUE(d.Start(Doc(port)));
  EXPECT_TRUE(local_->Running());
  EXPECT_TRUE(d.HelperReady(core::Context()));
  EXPECT_FALSE(d.HelperRunning());
  EXPECT_FALSE(d.HelperVersion().empty());
  // The helper is asked even while the in-process engine is current.
  EXPECT_EQ(d.NetworkState().value_or("?"), "{}");

  ASSERT_TRUE(d.UseRemote(true));
  EXPECT_FALSE(local_->Running());
  auto s = d.Start(Doc(port));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(d.Running());
  EXPECT_TRUE(client_->Running());
  EXPECT_FALSE(local_->Running());
  EXPECT_EQ(d.Version(), local_->Version());
  EXPECT_FALSE(d.Check("{\"outbounds\":[{\"type\":\"nonsense\",\"tag\":\"x\"}]}"));
  EXPECT_FALSE(d.URLTestAlive("DIRECT").known);
  // The fallback of -1 keeps an error from passing as a count of zero.
  EXPECT_EQ(d.ConnectionCount().value_or(-1), 0);

  ASSERT_TRUE(d.UseRemote(false));
  EXPECT_FALSE(client_->Running());
  ASSERT_TRUE(d.Start(Doc(port)));
  EXPECT_TRUE(local_->Running());
}

TEST_F(DualHelperdTest, StartRetriesWhileThePortIsHeld) {
  if (!prototest::HasProgram("nc")) GTEST_SKIP() << "nc is not installed";
  FakeTime t(std::chrono::system_clock::now());
  Core d(local_, client_, t.clock());
  // The round trip leaves the in-process engine current and sets the switch instant that the retry
  // window is measured from.
  ASSERT_TRUE(d.UseRemote(true));
  ASSERT_TRUE(d.UseRemote(false));
  t.Advance(std::chrono::seconds(10));

  const int port = testenv::FreePort();
  auto holder = std::make_unique<testenv::Child>(
      std::vector<std::string>{"nc", "-lk", "127.0.0.1", std::to_string(port)}, dir_.path() / "nc.log");
  // This waits in real time, since nc needs a moment to bind: up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && PortFree(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(PortFree(port));
  t.on_sleep = [&](int n) {
    if (n == 3) holder.reset();  // freed while the start waits
  };
  // The first attempt comes 10 s after the switch. Three sleeps carry the fake clock to 11.5 s,
  // the third one drops nc, and the fourth attempt can bind.
  auto s = d.Start(Doc(port));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(t.sleeps, 3);
  ASSERT_TRUE(local_->Stop());

  // 46 s after the switch: answered at once.
  t.on_sleep = nullptr;
  t.sleeps = 0;
  // The fake clock stands at 10 s + 3 × 0.5 s = 11.5 s after the switch, so adding 34.5 s lands on
  // 46 s, past the 45 s window.
  t.Advance(std::chrono::seconds(46) - std::chrono::milliseconds(11500));
  holder = std::make_unique<testenv::Child>(std::vector<std::string>{"nc", "-lk", "127.0.0.1", std::to_string(port)},
                                            dir_.path() / "nc2.log");
  for (int i = 0; i < 200 && PortFree(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto busy = d.Start(Doc(port));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("address already in use"), std::string::npos) << busy.error().message;
  EXPECT_EQ(t.sleeps, 0);
}

TEST_F(DualHelperdTest, LogPullsFollowTheHelper) {
  FakeTime t(std::chrono::system_clock::now());
  // Sleeps of the log-pull task now block until Tick, so the test decides when a pull happens.
  t.auto_advance = false;
  auto d = std::make_unique<Core>(local_, client_, t.clock());
  std::mutex mu;
  std::vector<core::LogLine> got;
  auto sink = [&](const core::LogLine& l) {
    std::lock_guard lock(mu);
    got.push_back(l);
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  const int port = testenv::FreePort();
  // Lines from before the switch stay behind.
  ASSERT_TRUE(client_->Start(Doc(port)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Helper lines carry real time while the switch instant comes from the fake clock, so the fake
  // clock is brought up to the present first. The real 20 ms pause before it puts the lines logged
  // so far ahead of the switch.
  t.Advance(std::chrono::system_clock::now() - t.now());
  d->SetLogSink(sink);
  ASSERT_TRUE(d->UseRemote(true));
  const core::Instant switched(t.now());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(d->Start(Doc(port)));  // a reload logs again
  ASSERT_TRUE(t.Tick());
  auto lines = seen();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_GE(l.time, switched) << l.text;
  // Reading from id 0 gives the whole ring; it must hold more than the sink got, which shows that
  // the earlier lines were really there to be held back.
  const auto before = client_->Logs(core::Context(), 0, "");
  ASSERT_TRUE(before);
  EXPECT_GT(before->lines.size(), lines.size());

  // The stand-in restarts: its new ring arrives from the first line.
  EXPECT_EQ(helper_->Kill(SIGTERM), 0);
  // The client is not dialled again, so the new helper has to serve the same directory for the old
  // client to reach it.
  helper_ = std::make_unique<Helperd>(dir_.path());
  ASSERT_TRUE(helper_->ready()) << helper_->Log();
  ASSERT_TRUE(client_->Start(Doc(port)));
  auto fresh = client_->Logs(core::Context(), 0, "");
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->lines.empty());
  EXPECT_NE(fresh->boot, before->boot);
  // Taken before the tick, this count is also the index at which the new ring's first line must
  // appear.
  const auto count = seen().size();
  ASSERT_TRUE(t.Tick());
  auto after = seen();
  ASSERT_GE(after.size(), count + fresh->lines.size());
  EXPECT_EQ(after[count].text, fresh->lines[0].text);
  EXPECT_EQ(after[count].time, fresh->lines[0].time);

  // Clearing the sink ends the task at its next tick.
  d->SetLogSink(nullptr);
  // The task will not go back to sleep, so without this mark Tick would wait out its full 5 s.
  t.Ended();
  t.Tick();
  ASSERT_TRUE(client_->Start(Doc(port)));
  t.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen().size(), after.size());
  // The core is declared before mu and got and would outlive them, so it is destroyed here,
  // joining the task while what the sink captured still exists.
  d.reset();
}

TEST_F(DualHelperdTest, DeadHelperGivesTheEngineBack) {
  Core d(local_, client_);
  ASSERT_TRUE(d.UseRemote(true));
  const int port = testenv::FreePort();
  ASSERT_TRUE(d.Start(Doc(port)));
  EXPECT_EQ(helper_->Kill(SIGKILL), -1);

  // The killed helper cannot answer a stop, and the move back must succeed all the same, or the
  // service would be stuck on a dead engine.
  auto back = d.UseRemote(false);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(d.Remoted());
  auto s = d.Start(Doc(testenv::FreePort()));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(local_->Running());

  auto again = d.UseRemote(true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNoHelper));
  EXPECT_EQ(again.error().message, "the Ostrel Helper is not running");
  auto ns = d.NetworkState();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message.rfind("Ostrel Helper: ", 0), 0u) << ns.error().message;
  // With the fixture's pointer gone, TearDown does not call Stop on the dead helper; d keeps its
  // own reference until the scope ends.
  client_.reset();
}

}  // namespace
}  // namespace ostrel::dual
