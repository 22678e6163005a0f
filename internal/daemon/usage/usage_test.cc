// The usage routes on a real service over an engine whose connections and
// closed history the test sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/daemon/service_fake_test.h"
#include "internal/daemon/usage/usage.h"

namespace ostrel::daemon::usage {
namespace {

// Stands in for the engine beneath a real service, so the usage routes can be checked against
// traffic the tests choose. A test fills the live connections and the closed history, the slice's
// sampler reads them through the engine interfaces, and the routes then answer from what was
// counted. The engine's mutex covers both lists, as the service may read them from threads of its
// own. The history is read by cursor: a page holds the records from `since` on and returns the
// list's size as the next cursor, so with two records closed a first read from 0 gives both and
// next 2, and a read from 2 gives none.
class HistoryEngine : public FakeEngine, public core::Stats, public core::History {
 public:
  failure::Status CloseConnection(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::Connection>> Connections() override {
    std::lock_guard lock(mu);
    return live;
  }
  failure::Result<core::Traffic> Totals() override { return core::Traffic{}; }
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override {
    std::lock_guard lock(mu);
    if (history_fails) return std::unexpected(failure::Error{.message = "history went away"});
    core::ClosedPage page{.next = closed.size()};
    for (std::size_t i = since; i < closed.size(); ++i) page.connections.push_back(closed[i]);
    return page;
  }
  std::vector<core::Connection> live;
  std::vector<core::Connection> closed;
  bool history_fails = false;
};

// Process, chain and source are the same for every connection made here, so two ids add up under
// one application, one line and one device.
core::Connection Conn(std::string id, std::int64_t up, std::int64_t down) {
  core::Connection c;
  c.id = std::move(id);
  c.process = "/usr/bin/curl";
  c.chain = {"Auto", "JP 01"};
  c.inbound = "mixed/mixed-in";
  c.source_ip = "192.168.77.5";
  c.upload = up;
  c.download = down;
  return c;
}

struct UsageFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<HistoryEngine> engine = std::make_shared<HistoryEngine>();
  std::unique_ptr<Service> s;

  // The service needs a profile in its home before it is made; this one sends everything to
  // DIRECT.
  void SetUp() override {
    WriteFile(home.path / "profile.yaml", "mode: rule\nrules: [\"MATCH,DIRECT\"]\n");
    auto made = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
    engine->running = true;
  }
};

TEST_F(UsageFixture, RefusesBadQueries) {
  struct Case {
    std::string path, query, message, suggestion;
  };
  // The last case has two bad parameters and expects the message for "by", which fixes the order
  // in which they are checked.
  const Case cases[] = {
      {"/v1/stats", "days=0", "bad days \"0\"", "pass a number of days, 1 to 90"},
      {"/v1/stats", "days=-3", "bad days \"-3\"", "pass a number of days, 1 to 90"},
      {"/v1/stats", "days=abc", "bad days \"abc\"", "pass a number of days, 1 to 90"},
      {"/v1/stats/series", "by=host", "unknown dimension \"host\"", "by is app, line or device"},
      {"/v1/stats/series", "range=1d", "unknown range \"1d\"", "range is today, 7d or 30d"},
      {"/v1/stats/series", "top=51", "bad top \"51\"", "top is 1 to 50"},
      {"/v1/stats/series", "top=0", "bad top \"0\"", "top is 1 to 50"},
      {"/v1/stats/series", "by=host&range=1d", "unknown dimension \"host\"", "by is app, line or device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    auto [status, body] = ServeRoute(*s, "GET", c.path, c.query);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"], "bad_request");
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["suggestion"], c.suggestion);
    EXPECT_EQ(body["retryable"], false);
  }
  // A day count above the range is not refused: days=500 is answered with 200, as is a query
  // without "days".
  for (const char* ok : {"days=500", "days=1", ""}) {
    EXPECT_EQ(ServeRoute(*s, "GET", "/v1/stats", ok).first, 200) << ok;
  }
  EXPECT_EQ(ServeRoute(*s, "GET", "/v1/stats/series", "top=50&range=today&by=line").first, 200);
}

TEST_F(UsageFixture, CountsLiveAndClosedConnectionsOnce) {
  // One instant serves all four samples, so the counts fall into the same day.
  const core::Instant now = core::Instant::Now();
  engine->live = {Conn("a", 1000, 4000)};
  s->UsageSlice().SampleUsage(now);
  {
    std::lock_guard lock(engine->mu);
    engine->live.clear();
    engine->closed = {Conn("a", 1500, 9000), Conn("b", 10, 20)};
    engine->history_fails = true;
  }
  s->UsageSlice().SampleUsage(now);  // the poll fails: "a" waits for its record
  engine->history_fails = false;
  // Now both records arrive. "a" adds what it gained since its live sample, 1500-1000=500 up and
  // 9000-4000=5000 down, and "b" adds all of its 10 and 20. The totals are 1000+500+10=1510 and
  // 4000+5000+20=9020.
  s->UsageSlice().SampleUsage(now);
  // With nothing new in the history, another sample must add nothing.
  s->UsageSlice().SampleUsage(now);
  auto [status, body] = ServeRoute(*s, "GET", "/v1/stats", "days=1");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["days"].size(), 1u);
  const auto& day = body["days"][0];
  EXPECT_EQ(day["up"], 1510);
  EXPECT_EQ(day["down"], 9020);
  // The name is the last part of the process path; the line below it is the last entry of the
  // chain, "JP 01" and not the group "Auto".
  EXPECT_EQ(tree::WriteJSON(day["apps"]), R"([{"name":"curl","up":1510,"down":9020}])");
  EXPECT_EQ(tree::WriteJSON(day["vias"]), R"([{"name":"JP 01","up":1510,"down":9020}])");
  EXPECT_EQ(tree::WriteJSON(day["devices"]), R"([{"name":"192.168.77.5","up":1510,"down":9020}])");

  // A shut-down writes it; a new service reads it back.
  s->UsageSlice().SaveUsage();
  s.reset();
  // With the history empty, the totals the second service reports can come only from what the
  // first one saved.
  engine->closed.clear();  // a new engine's history
  auto again = Service::New(FakeOptions(home.path, engine));
  ASSERT_TRUE(again.has_value());
  auto [st2, series] = ServeRoute(**again, "GET", "/v1/stats/series", "by=app&range=today");
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(series["up"], 1510);
  EXPECT_EQ(series["items"][0]["name"], "curl");
  EXPECT_EQ(series["buckets"].size(), 24u);
}

}  // namespace
}  // namespace ostrel::daemon::usage
