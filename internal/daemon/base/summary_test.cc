/*
 * Pins down how summaries, reasons and short failure words are built, with the expected results
 * written out in full. The reason test is one sequence: it reuses the same error objects from step
 * to step, so the order of its calls matters.
 */
#include "internal/daemon/base/summary.h"

#include <gtest/gtest.h>

namespace ostrel::daemon {
namespace {

TEST(Summary, SumNoteAndNewGroup) {
  struct Case {
    const char* name;
    Summary got;
    Summary want;
  } cases[] = {
      {"sum without pairs has no arguments", Sum(kCoreStopped), {"core.stopped", "core stopped", {}}},
      {"failover from the table", Sum(kGroupFailover, "group", "G", "from", "F", "to", "T"),
       {"group.failover", "G: F stopped answering; now on T", {{"group", "G"}, {"from", "F"}, {"to", "T"}}}},
      {"integer value by directive and in decimal", Sum("sub.count", "%d nodes, %v left, %q", "count", 42, "left", true, "who", "a\"b"),
       {"sub.count", "42 nodes, true left, \"a\\\"b\"", {{"count", "42"}, {"left", "true"}, {"who", "a\"b"}}}},
      {"note keeps a percent sign", Note("x.y", "90% used"), {"x.y", "90% used", {}}},
      {"note takes pairs, a trailing one ignored", Note("x.y", "t %s", "name", "A", "orphan"),
       {"x.y", "t %s", {{"name", "A"}}}},
      {"new group with an empty name changes nothing", Sum(kSettingsSaved).NewGroup(""),
       {"settings.saved", "settings saved", {}}},
      {"new group quotes the name", Sum(kSysproxyOn, "addr", "127.0.0.1:7890").NewGroup("My \"G\""),
       {"sysproxy.on", "system proxy -> 127.0.0.1:7890 (new group \"My \\\"G\\\"\")",
        {{"addr", "127.0.0.1:7890"}, {"new_group", "My \"G\""}}}},
  };
  // The comparison covers code, text and arguments together, so a row fails when any of them
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // A change without arguments must leave the key out of its JSON altogether, not write an empty
  // object.
  EXPECT_EQ(api::JSON(api::Change{.summary = Sum(kCoreStopped).text}).find("summary_args"), std::string::npos);
}

TEST(Summary, ReasonAndSubReason) {
  api::Error e{.code = "invalid", .message = "m"};
  e = Reason(std::move(e), "a.b", "one", "1", "two", 2);
  // The second call meets what the first one left: the code is replaced, "one" stays, "two" goes
  // from "2" to "II", "three" is new and "dangling" has no value, so it is dropped.
  e = Reason(std::move(e), "c.d", "two", "II", "three", "3", "dangling");
  EXPECT_EQ(e.reason_code, "c.d");
  EXPECT_EQ(e.reason_args, (api::Args{{"one", "1"}, {"two", "II"}, {"three", "3"}}));

  const HTTPStatusError status{503, "503 Service Unavailable"};
  EXPECT_EQ(status.Text(), "HTTP 503 Service Unavailable");
  const FetchError fetch = status.Fetch();
  EXPECT_EQ(fetch.what(), "HTTP 503 Service Unavailable");
  // Wrapping stands for the context callers add on the way up; the code and the status argument
  // must still be found afterwards.
  const failure::Error wrapped = fetch.Err().Wrap("subscription \"s\"");
  api::Error got = SubReason(api::NewError(api::kUnavailable, ""), wrapped);
  EXPECT_EQ(got.reason_code, "sub.http");
  EXPECT_EQ(got.reason_args, (api::Args{{"status", "503"}}));
  EXPECT_EQ(AsFetchError(wrapped)->code, "sub.http");

  // Here got still holds the sub.http reason, so the empty results below prove that it was removed
  // and not merely left unset.
  got = SubReason(std::move(got), failure::Error{"", "dial tcp: refused", {}});
  EXPECT_TRUE(got.reason_code.empty());
  EXPECT_TRUE(got.reason_args.empty());

  // With no arguments the details hold the code alone, and reading them back gives an empty map.
  const FetchError network{"no answer", std::string(kReasonSubNetwork), {}};
  got = SubReason(api::Error{}, network.Err());
  EXPECT_EQ(got.reason_code, "sub.network");
  EXPECT_TRUE(got.reason_args.empty());
}

TEST(Summary, ShortError) {
  // The timeout, refused and dns rows also contain ": ", so they check that known phrases win over
  // the tail. A colon without a blank after it does not split the text.
  const std::pair<const char*, const char*> cases[] = {
      {"Get \"https://x\": net/http: request canceled (Client.Timeout exceeded)", "timeout"},
      {"fetch: context deadline exceeded", "timeout"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", "refused"},
      {"dial tcp: lookup sub.example: no such host", "dns"},
      {"subscription: fetch: tls: bad certificate", "bad certificate"},
      {"plain words", "plain words"},
      {"colon:without blank", "colon:without blank"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ShortError(text), want) << text;
  EXPECT_EQ(ShortError(failure::Error{"", "a: b", {}}), "b");
}

}  // namespace
}  // namespace ostrel::daemon
