/*
 * Tests the error classes, the cache by itself, its file, and the delays route on a service with a
 * fake engine. Times are small whole seconds built by At, so the ages behind each expectation can
 * be worked out by hand. Cache tests read back with a limit of 0 s when they want every entry
 * whatever its age. The route test writes through one service and reads through a second one on
 * the same folder, with a clock it can move.
 */
#include "internal/daemon/groups/delays.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/httpserve/server.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::Instant At(std::int64_t seconds) { return core::Instant(std::chrono::system_clock::time_point(std::chrono::seconds(seconds))); }

core::Delay Ok(std::string name, std::int64_t ms) { return core::Delay{.name = std::move(name), .ms = ms}; }
// The code is fixed whatever the text says: the cache stores the code it is given and does not
// classify the error itself.
core::Delay Bad(std::string name, std::string error) {
  return core::Delay{.name = std::move(name), .error = std::move(error), .error_code = "delay.failed"};
}

// Padding to five digits makes string order equal number order ("n00999" before "n01000"), which
// the trim tests need because equal times are settled by name.
std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%05d", i);
  return buf;
}

TEST(DelayReasonTest, ClassesInOrder) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"dial tcp: lookup nowhere.invalid: no such host", "delay.dns"},
      {"LOOKUP example.com failed", "delay.dns"},
      {"dns: server misbehaving", "delay.dns"},
      // A handshake that timed out is a timeout: that group comes first.
      {"tls handshake timeout", "delay.timeout"},
      {"context deadline exceeded", "delay.timeout"},
      {"read: operation timed out", "delay.timeout"},
      {"dial 127.0.0.1:1: Connection refused", "delay.refused"},
      {"No connection could be made because the target machine actively refused it", "delay.refused"},
      {"tls: bad certificate", "delay.tls"},
      {"x509: certificate signed by unknown authority", "delay.tls"},
      {"handshake failure", "delay.tls"},
      {"unexpected EOF", "delay.closed"},
      {"read: connection reset by peer", "delay.closed"},
      {"write: broken pipe", "delay.closed"},
      {"stream closed", "delay.closed"},
      {"HTTP 503 Service Unavailable", "delay.failed"},
      {"not found", "delay.failed"},
      {"", "delay.failed"},
      // "lookup" without the blank is not a DNS failure.
      {"lookups", "delay.failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(DelayReason(c.text), c.code) << c.text;
}

TEST(DelayCacheTest, LatestResultPerNameAndForgottenNames) {
  TempHome home;
  DelayCache c;
  c.Load(home.path / "delays.json");
  c.Record({Bad("a", "timeout"), Ok("b", 30)}, At(100));
  c.Record({Ok("a", 12)}, At(200));
  auto all = c.Within(At(200), 0s);
  ASSERT_EQ(all.size(), 2u);
  // A success replaces the earlier failure whole.
  EXPECT_EQ(all["a"], (api::NodeDelay{.ms = 12, .at = At(200)}));
  EXPECT_EQ(all["b"].ms, 30);

  // "b" left the profile: it goes at the next test; "c" is tested although
  // it is not among the known names, so it stays.
  const std::set<std::string> known{"a", "DIRECT"};
  // "DIRECT" is known but has no result, and being known creates no entry, so two entries are left
  // rather than three.
  c.Record({Ok("c", 5)}, At(300), &known);
  all = c.Within(At(300), 0s);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("a"));
  EXPECT_TRUE(all.contains("c"));
  EXPECT_FALSE(all.contains("b"));
}

TEST(DelayCacheTest, WithinMaxAge) {
  DelayCache c;  // no path: nothing is written
  c.Record({Ok("old", 1)}, At(0));
  c.Record({Ok("edge", 1)}, At(400));
  c.Record({Ok("new", 1)}, At(990));
  c.Record({Ok("ahead", 1)}, At(5000));  // stamped after now: young
  auto names = [](const std::map<std::string, api::NodeDelay>& m) {
    std::vector<std::string> out;
    for (const auto& [k, _] : m) out.push_back(k);
    return out;
  };
  // At 1000 s the ages are 1000, 600, 10 and -4000 s. "edge" sits exactly on the limit and stays.
  // The names come out in map order, not by age.
  EXPECT_EQ(names(c.Within(At(1000), 600s)), (std::vector<std::string>{"ahead", "edge", "new"}));
  // Now "new" is the one exactly on the limit, and "edge" is out.
  EXPECT_EQ(names(c.Within(At(1000), 10s)), (std::vector<std::string>{"ahead", "new"}));
  EXPECT_EQ(c.Within(At(1000), 0s).size(), 4u);
  EXPECT_EQ(c.Within(At(1000), -5s).size(), 4u);
}

TEST(DelayCacheTest, TrimKeepsTheNewest) {
  DelayCache c;
  std::vector<core::Delay> batch;
  for (int i = 0; i < 2000; ++i) batch.push_back(Ok(Name(i), 1));
  // Exactly 2000 entries, so the cache is full but nothing is trimmed yet.
  c.Record(batch, At(10));
  // n00000 is made the newest; then one more name pushes out the oldest.
  c.Record({Ok(Name(0), 2)}, At(20));
  // This makes 2001 names: one at 30 s, one at 20 s and 1999 at 10 s, so one of those 1999 has to
  // go.
  c.Record({Ok("zz-new", 3)}, At(30));
  auto all = c.Within(At(30), 0s);
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_TRUE(all.contains(Name(0)));
  EXPECT_TRUE(all.contains("zz-new"));
  // Among the equal times of the first batch, the name sorting last went.
  EXPECT_FALSE(all.contains(Name(1999)));
  EXPECT_TRUE(all.contains(Name(1998)));

  // 2001 names at one time into an empty cache: the last by name is dropped.
  DelayCache d;
  batch.clear();
  for (int i = 0; i < 2001; ++i) batch.push_back(Ok(Name(i), 1));
  d.Record(batch, At(10));
  all = d.Within(At(10), 0s);
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_FALSE(all.contains(Name(2000)));
}

TEST(DelayCacheTest, FileRoundTripTrimAndDamage) {
  TempHome home;
  const fs::path path = home.path / "delays.json";
  // Version 7, 3000 entries, one of them damaged: read like version 1,
  // the damaged one skipped, the rest cut to the 2000 newest.
  tree::Tree doc = {{"version", 7}, {"delays", tree::Tree::object()}};
  for (int i = 0; i < 3000; ++i) {
    // Entry i is stamped i seconds, so the 2000 newest of 3000 are n01000 to n02999; the checks
    // below look at both sides of that cut.
    doc["delays"][Name(i)] = {{"ms", 1}, {"at", core::FormatInstant(At(i))}};
  }
  doc["delays"]["broken"] = {{"ms", "fast"}, {"at", "yesterday"}};
  WriteFile(path, tree::WriteJSON(doc));
  DelayCache c;
  c.Load(path);
  // Every stamp lies at or after 0 s, and the zero limit skips the age test anyway, so only the
  // trim in Load decides what is left.
  auto all = c.Within(At(0), 0s);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_TRUE(all.contains(Name(2999)));
  EXPECT_TRUE(all.contains(Name(1000)));
  EXPECT_FALSE(all.contains(Name(999)));
  // Loading does not rewrite the file; the next record does.
  EXPECT_NE(safefile::ReadFile(path)->find("\"version\":7"), std::string::npos);

  // The new name makes 2001 entries, so n01000 falls out and the saved file again holds 2000.
  c.Record({Bad("x", "EOF")}, At(5000));
  auto text = safefile::ReadFile(path);
  ASSERT_TRUE(text);
  auto back = tree::ReadJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["version"], 1);
  EXPECT_EQ((*back)["delays"].size(), 2000u);
  EXPECT_EQ((*back)["delays"]["x"]["error"], "EOF");
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(home.path / "delays.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DelayCache again;
  again.Load(path);
  // Compares whole entries, so the stamps and error texts must survive the trip through the file,
  // not just the names.
  EXPECT_EQ(again.Within(At(5000), 0s), c.Within(At(5000), 0s));

  // Damaged files and documents without "delays" start empty.
  for (const char* bad : {"{not json", "[]", R"({"version":1})", R"({"delays":[1,2]})"}) {
    // The four texts stop Load at different checks: the parse, the root being an object, the
    // search for "delays", and "delays" being an object.
    WriteFile(path, bad);
    DelayCache e;
    e.Load(path);
    EXPECT_TRUE(e.Within(At(0), 0s).empty()) << bad;
  }
}

// --- "GET /v1/delays" on a real service ---

struct Clock {
  // Shared and atomic, so the test can move the time while a running service holds the function
  // made by Fn.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  std::function<core::Instant()> Fn() const {
    // The lambda keeps its own reference to the counter, so it stays usable even after the Clock
    // is gone.
    return [n = now] { return At(n->load()); };
  }
};

// Hands the request straight to the route table and returns what was recorded, so no listening
// socket is involved.
httpserve::Recorder Get(Service& s, const std::string& query) {
  httpserve::Request r;
  r.method = "GET";
  r.path = "/v1/delays";
  r.query = query;
  httpserve::Recorder w;
  RouteMux(s)->Serve(r, w, core::Context());
  return w;
}

TEST(DelaysRouteTest, MaxAgeAndRestart) {
  TempHome home;
  Clock clock;
  std::int64_t t0 = clock.now->load();
  {
    // The inner scope destroys the first service before the second one opens the folder, so the
    // entries seen later can only have come from the file.
    ServiceOptions o = FakeOptions(home.path, std::make_shared<FakeEngine>());
    o.clock = clock.Fn();
    auto s = Service::New(o);
    ASSERT_TRUE(s) << s.error().message;
    (*s)->GroupsSlice().DelayCacheRef().Record({Ok("old", 40)}, At(t0 - 3600));
    (*s)->GroupsSlice().DelayCacheRef().Record({Bad("recent", "connection refused")}, At(t0 - 60));
  }
  // A new service on the same folder reads them back.
  ServiceOptions o = FakeOptions(home.path, std::make_shared<FakeEngine>());
  // The same clock goes on, so both entries keep their ages across the restart.
  o.clock = clock.Fn();
  auto s = Service::New(o);
  ASSERT_TRUE(s) << s.error().message;

  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"recent"}},
      {"max_age=", {"recent"}},
      {"max_age=0", {"old", "recent"}},
      {"max_age=30", {}},
      {"max_age=3600", {"old", "recent"}},
      {"max_age=99999999999999999", {"old", "recent"}},
  };
  // "old" is 3600 s old and "recent" 60 s. Without a value the limit is 600 s, which leaves
  // "recent"; 30 leaves neither; 3600 takes "old" right on the limit. The huge value would not fit
  // in 64 bits as nanoseconds, yet it must still answer both entries rather than wrap around.
  for (const auto& c : cases) {
    auto w = Get(**s, c.query);
    ASSERT_EQ(w.status(), 200) << c.query << ": " << w.body();
    auto t = tree::ReadJSON(w.body());
    ASSERT_TRUE(t && t->contains("delays") && (*t)["delays"].is_object()) << w.body();
    std::vector<std::string> got;
    for (const auto& [k, _] : (*t)["delays"].items()) got.push_back(k);
    EXPECT_EQ(got, c.names) << c.query;
  }
  auto w = Get(**s, "max_age=0");
  auto t = *tree::ReadJSON(w.body());
  EXPECT_EQ(t["delays"]["old"]["ms"], 40);
  EXPECT_EQ(t["delays"]["recent"]["error"], "connection refused");
  // A failed test has no latency, so the key is absent instead of being 0, which would read as a
  // very fast node.
  EXPECT_FALSE(t["delays"]["recent"].contains("ms"));

  // The menu's view is the last ten minutes.
  EXPECT_EQ((*s)->GroupsSlice().Delays().delays.size(), 1u);
  // "recent" is now 660 s old, past the ten minutes, although nothing was recorded or removed.
  clock.now->fetch_add(600);
  EXPECT_TRUE((*s)->GroupsSlice().Delays().delays.empty());

  // A negative number, a fraction, letters and a unit suffix are all refused instead of being
  // rounded or cut to their leading digits.
  for (const char* bad : {"max_age=-1", "max_age=1.5", "max_age=abc", "max_age=10s"}) {
    auto r = Get(**s, bad);
    EXPECT_EQ(r.status(), 400) << bad;
    auto e = tree::ReadJSON(r.body());
    ASSERT_TRUE(e) << r.body();
    EXPECT_EQ((*e)["error"], "bad_request");
    // The first 8 characters are "max_age=", so for "max_age=10s" the message must quote "10s".
    EXPECT_EQ((*e)["message"], std::string("bad max_age \"") + (std::string(bad).substr(8)) + "\"");
    EXPECT_EQ((*e)["suggestion"], "max_age is a number of seconds; 0 for all");
    EXPECT_EQ((*e)["retryable"], false);
  }
}

}  // namespace
}  // namespace ostrel::daemon::groups
