/*
 * Checks the request history from its single functions up to the slice. The first tests feed
 * hand-made connections to the log, the parser, the matcher and the list; the last one runs polls
 * and listings through a service with the fake engine. Conn gives its connections the same port
 * and process, so a test varies just the id, host, start and chain it cares about.
 */
#include "internal/daemon/observe/requests.h"

#include "internal/daemon/observe/fake_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::daemon::observe {
namespace {

// A larger start_s is a newer connection, which is what the newest-first order is checked against.
core::Connection Conn(std::string id, std::string host, int start_s, std::vector<std::string> chain = {"DIRECT"}) {
  core::Connection c;
  c.id = std::move(id);
  c.host = std::move(host);
  c.network = "tcp";
  c.dest_port = "443";
  c.process = "/usr/bin/curl";
  c.chain = std::move(chain);
  c.start = core::Instant(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + start_s)));
  return c;
}

TEST(RequestLogTest, KeepsTheNewestThousandAndForgetsTheDroppedIds) {
  RequestLog log;
  std::vector<core::Connection> batch;
  // The loop includes its bound, giving c0 to c1000, one more than the log keeps.
  for (int i = 0; i <= static_cast<int>(kClosedKept); ++i) batch.push_back(Conn("c" + std::to_string(i), "h", i));
  batch.push_back(Conn("", "no-id", 0));
  // The entry without an id is not counted, while c0 is: it is answered as new although the log
  // does not keep it.
  EXPECT_EQ(log.Add(batch).size(), kClosedKept + 1);
  auto closed = log.Closed();
  ASSERT_EQ(closed.size(), kClosedKept);
  EXPECT_EQ(closed.front().id, "c1");
  // The same batch again adds only the dropped one back, as new.
  auto again = log.Add({Conn("c0", "h", 0), Conn("c5", "h", 5)});
  // c5 is still stored and so counts as seen.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, "c0");
}

TEST(RequestLogTest, LayerOfARuleIsKeptById) {
  RequestLog log;
  auto a = Conn("a", "x", 1);
  a.rule = "DOMAIN,x";
  // The second connection has no rule text, so the callback answers empty and no layer is stored
  // for it.
  log.Add({a, Conn("b", "y", 2)}, [](std::string_view rule) { return rule == "DOMAIN,x" ? "module:ads" : ""; });
  EXPECT_EQ(log.Layer("a"), "module:ads");
  EXPECT_EQ(log.Layer("b"), "");
}

TEST(ToRequestTest, ViaAppAndFailureCode) {
  struct Case {
    std::vector<std::string> chain;
    std::string code;
    std::string via;
    std::string want_code;
  };
  // The last chain entry decides, so Proxy followed by DIRECT is direct. An unlisted code becomes
  // the catch-all, but an empty one stays empty.
  const Case cases[] = {
      {{"Proxy", "DIRECT"}, "conn.tls", "direct", "conn.tls"},
      {{"direct"}, "weird", "proxy", "conn.failed"},
      {{"REJECT"}, "", "reject", ""},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    auto conn = Conn("1", "h", 0, c.chain);
    conn.error_code = c.code;
    api::Request r = ToRequest(conn, true);
    EXPECT_EQ(r.via, c.via);
    EXPECT_EQ(r.conn.error_code, c.want_code);
    EXPECT_EQ(r.app, "curl");
    EXPECT_TRUE(r.active);
  }
}

TEST(ParseQueryTest, Terms) {
  EXPECT_EQ(ParseQuery("GitHub -\"raw content\""),
            (std::vector<QueryTerm>{{"github", false}, {"raw content", true}}));
  EXPECT_TRUE(ParseQuery("-").empty());
  EXPECT_TRUE(ParseQuery("\"\"").empty());
  // The quote inside a"b belongs to the word, while the one before c opens a phrase; its closing
  // quote ends the term, leaving e on its own.
  EXPECT_EQ(ParseQuery("a\"b \"c d\"e"), (std::vector<QueryTerm>{{"a\"b", false}, {"c d", false}, {"e", false}}));
  EXPECT_EQ(ParseQuery("\"open end"), (std::vector<QueryTerm>{{"open end", false}}));
}

TEST(MatchQueryTest, EveryPlainTermAndNoNegatedOne) {
  auto r = ToRequest(Conn("1", "raw.githubusercontent.com", 0, {"Proxy", "Tokyo"}), false);
  // The terms may hit different fields: github is in the host, tokyo in the chain.
  EXPECT_TRUE(MatchQuery(ParseQuery("github tokyo"), r));
  EXPECT_FALSE(MatchQuery(ParseQuery("github -tokyo"), r));
  // The phrase is searched with its blank, which the host does not contain, so the negated term
  // does not refuse.
  EXPECT_TRUE(MatchQuery(ParseQuery("github -\"raw content\""), r));
  EXPECT_FALSE(MatchQuery(ParseQuery("gitlab"), r));
}

TEST(ParseRequestFilterTest, Refusals) {
  struct Case {
    std::string query;
    std::string message;  // empty: accepted
    std::int64_t limit;
  };
  // The limit column is read only for accepted queries; 5000 is accepted and lowered to 1000, and
  // a query without a limit gets 200.
  const Case cases[] = {
      {"limit=0", "bad limit \"0\"", 0},
      {"limit=-3", "bad limit \"-3\"", 0},
      {"limit=x", "bad limit \"x\"", 0},
      {"limit=5000", "", 1000},
      {"", "", 200},
      {"collapse=yes", "bad collapse \"yes\"", 0},
      {"collapse=True", "", 200},
      {"via=tunnel", "unknown via \"tunnel\"", 0},
      {"state=gone", "unknown state \"gone\"", 0},
  };
  for (const Case& c : cases) {
    auto f = ParseRequestFilter(Query(c.query));
    if (c.message.empty()) {
      ASSERT_TRUE(f) << c.query;
      EXPECT_EQ(f->limit, c.limit) << c.query;
    } else {
      ASSERT_FALSE(f) << c.query;
      EXPECT_EQ(f.error().message, c.message);
      EXPECT_TRUE(f.error().Is(api::kBadRequest));
    }
  }
}

TEST(CollapseTest, OnlyNeighboursFold) {
  // Each line has its own id and start time, which must not keep equal requests from folding.
  auto line = [](std::string host, int s) { return ToRequest(Conn(host + std::to_string(s), host, s), false); };
  auto out = CollapseRequests({line("a", 1), line("b", 2), line("a", 3)});
  EXPECT_EQ(out.size(), 3u);
  out = CollapseRequests({line("a", 1), line("a", 2), line("a", 3), line("b", 4)});
  ASSERT_EQ(out.size(), 2u);
  // The second repeat sets the count to 2 and the third raises it to 3; the single b line keeps 0.
  EXPECT_EQ(out[0].count, 3);
  EXPECT_EQ(out[1].count, 0);
}

TEST(ListRequestsTest, ClosedRecordReplacingALiveLineIsFilteredAgain) {
  // The connection was live a moment ago and has closed since: with
  // state=active its closed record must not come back.
  auto live = ToRequest(Conn("x", "example.com", 5), true);
  auto closed = ToRequest(Conn("x", "example.com", 5), false);
  // Marks the closed record, so the check below can tell which of the two was listed.
  closed.conn.upload = 10;
  auto f = ParseRequestFilter(Query("state=active"));
  ASSERT_TRUE(f);
  auto list = ListRequests({live}, {closed}, *f);
  EXPECT_TRUE(list.requests.empty());
  EXPECT_EQ(list.total, 0);
  // Without a state the closed record stands in for the live one.
  f = ParseRequestFilter(Query(""));
  list = ListRequests({live}, {closed}, *f);
  ASSERT_EQ(list.requests.size(), 1u);
  EXPECT_FALSE(list.requests[0].active);
  EXPECT_EQ(list.requests[0].conn.upload, 10);
  // state=closed: the live line fails, the closed record is kept as new.
  f = ParseRequestFilter(Query("state=closed"));
  list = ListRequests({live}, {closed}, *f);
  // The refused live line must not block the later record with the same id.
  ASSERT_EQ(list.requests.size(), 1u);
}

TEST(ListRequestsTest, NewestFirstTotalCountsFoldedLinesBeforeTheLimit) {
  std::vector<api::Request> closed;
  for (int i = 0; i < 3; ++i) closed.push_back(ToRequest(Conn("a" + std::to_string(i), "a.com", i), false));
  closed.push_back(ToRequest(Conn("b", "b.com", 10), false));
  auto f = ParseRequestFilter(Query("collapse=1&limit=1"));
  ASSERT_TRUE(f);
  auto list = ListRequests({}, closed, *f);
  // Sorted, the lines are b, a2, a1, a0; the three a lines fold into one, which makes 2. The limit
  // then leaves b, the newest.
  EXPECT_EQ(list.total, 2);
  ASSERT_EQ(list.requests.size(), 1u);
  EXPECT_EQ(list.requests[0].conn.host, "b.com");
}

TEST(ListRequestsTest, FailedStateKeepsOnlyLinesWithAnError) {
  auto bad = ToRequest(Conn("f", "x", 1), false);
  bad.conn.error = "Tokyo: timed out";
  auto f = ParseRequestFilter(Query("state=failed"));
  // Neither the live line nor the closed g carries an error text, so f alone passes.
  auto list = ListRequests({ToRequest(Conn("l", "y", 2), true)}, {bad, ToRequest(Conn("g", "z", 3), false)}, *f);
  ASSERT_EQ(list.requests.size(), 1u);
  EXPECT_EQ(list.requests[0].conn.id, "f");
}

TEST_F(ObserveTest, PollsFollowTheEngineCursorAndListingJoinsLiveAndClosed) {
  Open();
  engine_->running = true;
  engine_->closed = {Conn("c1", "one.example", 1), Conn("c2", "two.example", 2)};
  EXPECT_EQ(slice_->PollClosed().size(), 2u);
  EXPECT_TRUE(slice_->PollClosed().empty());
  engine_->closed.push_back(Conn("c3", "three.example", 3));
  auto fresh = slice_->PollClosed();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].id, "c3");
  // The first poll asks from 0 and is told 2 as the next cursor. The second finds nothing and
  // stays at 2, and from there the third gets just c3.
  EXPECT_EQ(engine_->cursors, (std::vector<std::uint64_t>{0, 2, 2}));

  // c3 is live a moment before it closes; the listing shows it once.
  engine_->live = {Conn("c3", "three.example", 3), Conn("c4", "four.example", 4)};
  auto list = slice_->Requests(Query("host=example"));
  ASSERT_TRUE(list) << list.error().message;
  // c1 and c2 come from the history, c4 from the live list, and c3 from both but under one id.
  ASSERT_EQ(list->requests.size(), 4u);
  EXPECT_EQ(list->requests[0].conn.id, "c4");
  EXPECT_TRUE(list->requests[0].active);
  EXPECT_EQ(list->requests[1].conn.id, "c3");
  EXPECT_FALSE(list->requests[1].active);
  list = slice_->Requests(Query("state=active"));
  ASSERT_TRUE(list);
  // c3 is missing although the engine still reports it live: its closed record is in the history
  // and fails the filter.
  ASSERT_EQ(list->requests.size(), 1u);
  EXPECT_EQ(list->requests[0].conn.id, "c4");
  // Stopped, the history alone answers.
  engine_->running = false;
  list = slice_->Requests(Query(""));
  ASSERT_TRUE(list);
  // The engine's live list still holds c4, so a total of 3 shows that it is left out once the
  // engine stops.
  EXPECT_EQ(list->total, 3);
  auto bad = slice_->Requests(Query("limit=x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().suggestion, "pass a positive number");
}

}  // namespace
}  // namespace ostrel::daemon::observe
