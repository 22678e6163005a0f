/*
 * Runs FilterNodeList over a fixed list of five nodes from three sources. One table holds accepted
 * queries with the expected names, total and truncation, another holds refusals with their exact
 * error text, and a last test covers a profile without subscriptions. The callbacks stand in for
 * the service's subscription list, so no service or profile is needed.
 */
#include "internal/daemon/nodes/nodefilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::daemon::nodes {
namespace {

// Only the name and the source matter to the filter; the other fields are the same for each node.
api::NodeInfo Info(std::string name, std::string source) {
  api::NodeInfo n;
  n.node.name = std::move(name);
  n.node.type = "socks";
  n.node.server = "127.0.0.1";
  n.node.port = 1080;
  n.source = std::move(source);
  return n;
}

// The two profile nodes differ in case, and "Hong Kong HKBN" contains "hk" only in its last word,
// so a search for "hk" finds three nodes across two sources. Tests that expect names rely on this
// order.
api::NodeList Five() {
  api::NodeList l;
  l.nodes = {Info("HK 1", "profile"), Info("hk 2", "profile"), Info("Tokyo", "subscription:Work"),
             Info("Hong Kong HKBN", "subscription:Work"), Info("Paris", "subscription:Home Fibre")};
  return l;
}

std::vector<std::string> Names(const api::NodeList& l) {
  std::vector<std::string> out;
  for (const auto& n : l.nodes) out.push_back(n.node.name);
  return out;
}

// Queries are written as they appear in a URL, so %20 stands for a blank. In "q=hk&limit=1" three
// names match but one is returned, which gives total 3 and truncated.
TEST(FilterNodeList, Table) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
    std::int64_t total;
    bool truncated;
  } cases[] = {
      {"", {"HK 1", "hk 2", "Tokyo", "Hong Kong HKBN", "Paris"}, 5, false},
      {"limit=0", {"HK 1", "hk 2", "Tokyo", "Hong Kong HKBN", "Paris"}, 5, false},
      {"limit=", {"HK 1", "hk 2", "Tokyo", "Hong Kong HKBN", "Paris"}, 5, false},
      {"limit=2", {"HK 1", "hk 2"}, 5, true},
      {"limit=5", {"HK 1", "hk 2", "Tokyo", "Hong Kong HKBN", "Paris"}, 5, false},
      // Blanks around q are trimmed; case does not count.
      {"q=%20HK%20", {"HK 1", "hk 2", "Hong Kong HKBN"}, 3, false},
      {"q=hk&limit=1", {"HK 1"}, 3, true},
      {"source=profile", {"HK 1", "hk 2"}, 2, false},
      {"source=subscription:Work&q=tok", {"Tokyo"}, 1, false},
      {"source=subscription:Home%20Fibre", {"Paris"}, 1, false},
      // Only the first value of a key counts.
      {"q=paris&q=hk", {"Paris"}, 1, false},
      {"q=nothing", {}, 0, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // Counts its calls through the captured reference, so the check below can tell whether the
    // sources were asked for.
    auto got = FilterNodeList(Five(), Query(c.query), [&] {
      ++asked;
      return std::vector<std::string>{"subscription:Work", "subscription:Home Fibre"};
    });
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(Names(*got), c.names) << c.query;
    EXPECT_EQ(got->total, c.total) << c.query;
    EXPECT_EQ(got->truncated, c.truncated) << c.query;
    // Finding the subscription sources is extra work that an empty source or "profile" does not
    // need, so the callback must stay unused for these queries.
    if (!std::string_view(c.query).contains("source=subscription")) EXPECT_EQ(asked, 0) << c.query;
  }
}

// Pins code, message and suggestion word for word. The known sources are listed after "profile" in
// the order the callback gives them.
TEST(FilterNodeList, Refusals) {
  struct Case {
    const char* query;
    const char* code;
    const char* message;
    const char* suggestion;
  } cases[] = {
      {"limit=-1", "bad_request", R"(limit "-1")", "limit is a whole number; 0 means no limit"},
      {"limit=abc", "bad_request", R"(limit "abc")", "limit is a whole number; 0 means no limit"},
      {"limit=two", "bad_request", R"(limit "two")", "limit is a whole number; 0 means no limit"},
      {"limit=1.5", "bad_request", R"(limit "1.5")", "limit is a whole number; 0 means no limit"},
      // The limit is checked before the source.
      {"limit=abc&source=nowhere", "bad_request", R"(limit "abc")", "limit is a whole number; 0 means no limit"},
      {"source=subscription:Home", "not_found", R"(no source "subscription:Home")",
       "sources: profile, subscription:Work, subscription:Home Fibre"},
      // The subscription name is compared exactly.
      {"source=subscription:work", "not_found", R"(no source "subscription:work")",
       "sources: profile, subscription:Work, subscription:Home Fibre"},
      {"source=Work", "not_found", R"(no source "Work")",
       "sources: profile, subscription:Work, subscription:Home Fibre"},
  };
  for (const auto& c : cases) {
    // Has the same two sources as the accepted queries, so "subscription:Home" is refused although
    // "subscription:Home Fibre" begins with it: a source must match in full.
    auto got = FilterNodeList(Five(), Query(c.query), [] {
      return std::vector<std::string>{"subscription:Work", "subscription:Home Fibre"};
    });
    ASSERT_FALSE(got) << c.query;
    EXPECT_EQ(got.error().code, c.code) << c.query;
    EXPECT_EQ(got.error().message, c.message) << c.query;
    EXPECT_EQ(got.error().suggestion, c.suggestion) << c.query;
    EXPECT_FALSE(got.error().retryable) << c.query;
  }
}

TEST(FilterNodeList, UnknownSourceWithoutSubscriptions) {
  auto got = FilterNodeList(Five(), Query("source=subscription:x"), [] { return std::vector<std::string>{}; });
  ASSERT_FALSE(got);
  // With an empty list the hint ends after "profile", without a trailing comma.
  EXPECT_EQ(got.error().suggestion, "sources: profile");
  // "profile" needs no subscription at all.
  EXPECT_TRUE(FilterNodeList(Five(), Query("source=profile"), [] { return std::vector<std::string>{}; }));
}

}  // namespace
}  // namespace ostrel::daemon::nodes
