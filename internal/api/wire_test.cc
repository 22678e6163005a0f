/*
 * Pins the JSON of API records by comparing whole strings, so a changed key order, a newly omitted
 * key or a different escape fails. The first test only writes, the second reads present, null and
 * missing keys, and the third takes times through both directions. At builds the expected instants
 * from seconds and nanoseconds.
 */
#include "internal/api/api.h"

#include <gtest/gtest.h>

#include "internal/api/wire_testing.h"

namespace ostrel::api {
namespace {

using wiretest::At;
using wiretest::FromJSON;

TEST(WireForm, RecordsKeepKeyOrderAndOmitRules) {
  Error bare;
  bare.code = "invalid";
  bare.message = "m <x>";

  Change change;

  Change full;
  full.dry_run = true;
  full.revision = "abc";
  full.summary = "s";
  full.summary_code = "core.started";
  full.summary_args = {{"listen", "127.0.0.1:7890"}};
  full.changes = {{"add", "node", "n"}};
  full.changes_more = 2;
  full.backup_id = "b";
  // Half a second, 500000000 ns, is written as ".5": trailing zeros of the fraction are dropped.
  full.backup_at = At(1767000000, 500000000);

  LogList empty_logs;

  Event plain;
  plain.time = At(1767000000);
  plain.kind = "start";
  plain.text = "t";
  // Copied from plain, so the two events differ in one key; the args left empty must not appear.
  Event coded = plain;
  coded.code = "helper.lost";

  Notifications notes;
  notes.settings = {{"failover", false}};

  Settings settings;
  // Set but empty: these four must be written as [] or {}, whereas optionals left unset, such as
  // tun_mtu, give no key.
  settings.fake_ip_filter = std::vector<std::string>{};
  settings.dns_remote = std::vector<std::string>{};
  settings.dns_hosts = std::map<std::string, profile::HostValue>{};
  settings.dns_policy = std::vector<profile::DNSPolicy>{};

  StartIssue issue;
  issue.reason = "port_in_use";
  issue.listen = "127.0.0.1:7890";
  // The issue's setting stays empty yet is written as "" inside start_issue; without an issue the
  // whole key is gone, as the bare case shows.
  Error with_issue = bare;
  with_issue.start_issue = issue;

  RuleDataState rule_data;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"error with code and message only", JSON(bare),
       R"({"error":"invalid","message":"m \u003cx\u003e","retryable":false})"},
      {"error with start issue", JSON(with_issue),
       R"({"error":"invalid","message":"m \u003cx\u003e","retryable":false,"start_issue":{"reason":"port_in_use","setting":"","listen":"127.0.0.1:7890"}})"},
      {"empty change keeps the six keys", JSON(change),
       R"({"dry_run":false,"applied":false,"revision":"","reloaded":false,"changed":false,"summary":""})"},
      {"full change", JSON(full),
       R"({"dry_run":true,"applied":false,"revision":"abc","reloaded":false,"changed":false,"summary":"s","summary_code":"core.started","summary_args":{"listen":"127.0.0.1:7890"},"changes":[{"action":"add","kind":"node","name":"n"}],"changes_more":2,"backup_id":"b","backup_at":"2025-12-29T09:20:00.5Z"})"},
      {"log list of an empty ring", JSON(empty_logs), R"({"logs":[],"next":0,"level":"","boot":""})"},
      {"event without code", JSON(plain), R"({"time":"2025-12-29T09:20:00Z","kind":"start","text":"t"})"},
      {"event with code and empty args", JSON(coded),
       R"({"time":"2025-12-29T09:20:00Z","kind":"start","text":"t","code":"helper.lost"})"},
      {"notifications with no recent ones", JSON(notes), R"({"settings":{"failover":false},"recent":[]})"},
      {"empty event list", JSON(EventList{}), R"({"events":[]})"},
      {"rule data pending is always a list", JSON(rule_data), R"({"pending":[]})"},
      {"no temporary rules is an empty list", JSON(TempRules{}), R"({"rules":[]})"},
      {"settings lists and maps never null", JSON(settings),
       R"({"listen":"","allow_lan":false,"browser_listen":"","fake_ip_filter":[],"test_url":"","dns_remote":[],"dns_hosts":{},"dns_policy":[],"launch_at_login_supported":false})"},
      {"log query", JSON(LogQuery{0, "warn", "", "", 0}), R"({"level":"warn"})"},
      {"system proxy request writes enabled", JSON(SystemProxyRequest{}), R"({"enabled":false})"},
      {"app show without args", JSON(AppShowRequest{}), R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireForm, OptionalSettingsTellAbsentFromPresent) {
  // One text covers the cases: an empty string, false and an empty list are present values, null
  // and a missing key such as http_listen are not, and listen is a plain string.
  auto s = FromJSON<Settings>(
      R"({"socks_listen":"","ipv6":false,"dns_remote":null,"fake_ip_filter":[],"tun_mtu":null,"listen":"x"})");
  ASSERT_TRUE(s.socks_listen.has_value());
  EXPECT_EQ(*s.socks_listen, "");
  ASSERT_TRUE(s.ipv6.has_value());
  EXPECT_FALSE(*s.ipv6);
  EXPECT_FALSE(s.dns_remote.has_value()) << "null counts as absent";
  ASSERT_TRUE(s.fake_ip_filter.has_value());
  EXPECT_TRUE(s.fake_ip_filter->empty());
  EXPECT_FALSE(s.tun_mtu.has_value());
  EXPECT_FALSE(s.http_listen.has_value());
  EXPECT_EQ(s.listen, "x");

  auto p = FromJSON<SettingsPatch>(R"({"allow_lan":false,"listen":null,"dns_hosts":{"a.lan":"10.0.0.1"}})");
  ASSERT_TRUE(p.allow_lan.has_value());
  EXPECT_FALSE(*p.allow_lan);
  EXPECT_FALSE(p.listen.has_value());
  EXPECT_FALSE(p.log_level.has_value());
  ASSERT_TRUE(p.dns_hosts.has_value());
  // A single string is accepted for a host and becomes a list of one. Writing gives the list form,
  // so this text does not return unchanged.
  EXPECT_EQ(p.dns_hosts->at("a.lan").values, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(JSON(p), R"({"allow_lan":false,"dns_hosts":{"a.lan":["10.0.0.1"]}})");
}

TEST(WireForm, TimesReadBackWithTheirFraction) {
  Notification n;
  n.id = 7;
  n.time = At(1767000000, 120000000);
  n.category = "failover";
  n.code = "group.failover";
  n.args = {{"group", "G"}};
  n.text = "G: a stopped answering; now on b";
  n.page = "locations";
  const std::string text = JSON(n);
  EXPECT_EQ(text,
            R"({"id":7,"time":"2025-12-29T09:20:00.12Z","category":"failover","code":"group.failover","args":{"group":"G"},"text":"G: a stopped answering; now on b","page":"locations"})");
  // Equality covers the 120000000 ns too: they are written as ".12" and must read back in full.
  EXPECT_EQ(FromJSON<Notification>(text), n);

  auto e = FromJSON<Event>(R"({"time":"2025-12-29T10:20:00.000000001+01:00","kind":"k","text":"t"})");
  // 10:20 at +01:00 is 09:20 UTC, the same second as above, plus 1 ns from the ninth digit of the
  // fraction.
  EXPECT_EQ(e.time, At(1767000000, 1));
}

}  // namespace
}  // namespace ostrel::api
