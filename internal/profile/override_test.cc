/*
 * Feeds valid and broken overrides to CheckOverrides and compares the failures, then covers the
 * field list, the value checks for a patch, the choice of active overrides and the JSON form of a
 * warning. Lines turns a failure into one string, so the matchers fix code, wording and order
 * together. Several profiles break more than one rule at a time, to pin down which failure hides
 * another. Limits are tested one past the allowed size.
 */
#include "internal/profile/override.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/profile/profile.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ASSERT can't be used in a function that returns a value, so a failed parse is recorded and the
// test goes on with an empty Profile.
Profile FromYAML(const std::string& yaml) {
  auto p = Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? *p : Profile{};
}

// The failures as "code | text" lines.
std::vector<std::string> Lines(const std::vector<OverrideError>& errs) {
  std::vector<std::string> out;
  for (const OverrideError& e : errs) out.push_back(e.code + " | " + e.Text());
  return out;
}

// The fields as the message for an unknown field lists them. A new patch field changes this text
// and the count in SortedByteOrder.
constexpr const char* kFieldList =
    "congestion, down_mbps, heartbeat, hop_interval, idle_session_check_interval, "
    "idle_session_timeout, min_idle_session, ports, tls.alpn, tls.fingerprint, tls.insecure, "
    "tls.sni, transport.headers, transport.host, transport.path, udp_relay_mode, up_mbps, zero_rtt";

TEST(PatchFieldsTest, SortedByteOrder) {
  const std::vector<std::string>& f = PatchFields();
  ASSERT_EQ(f.size(), 18u);
  EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
  EXPECT_EQ(f.front(), "congestion");
  EXPECT_EQ(f.back(), "zero_rtt");
}

TEST(CheckOverridesTest, MoreThanFiftyIsOneFailure) {
  Profile p;
  for (int i = 0; i < 51; ++i) {
    // Broken in every way: no name, bad scope, bad pattern.
    p.overrides.push_back(Override{.scope = "x", .nodes = OverrideNodes{.remove = {"("}}});
  }
  // The count is checked ahead of the content, so none of the 51 broken overrides is reported by
  // itself; the failure concerns the list and carries no name.
  EXPECT_THAT(Lines(CheckOverrides(p)),
              ElementsAre("override.too_large | override \"\": 51 overrides, at most 50"));
  p.overrides.resize(50);
  // 50 is within the limit, so now the content is read. A missing name ends the check of that
  // override, which hides its bad scope and pattern.
  EXPECT_EQ(CheckOverrides(p).size(), 50u);  // one "needs a name" each
}

TEST(CheckOverridesTest, NamesAndScopes) {
  const std::string long_name(65, 'n');
  Profile p = FromYAML(R"(
overrides:
    - {name: a, scope: all}
    - {name: a, scope: all}
    - {name: a, scope: "subscription:"}
    - {name: )" + long_name + R"(, scope: All}
    - {name: )" + long_name + R"(, scope: ""}
    - {name: "", scope: bad, nodes: {remove: ["("]}}
    - {name: b, scope: "subscription:nowhere"}
)");
  const std::string q = "override \"" + long_name + "\": ";
  // The first a is accepted and both repeats are reported. A name that is too long doesn't stop
  // the scope check, but its second use isn't reported as a repeat; an empty name does stop the
  // rest. The unknown subscription of b is no failure here, as such an override simply waits.
  EXPECT_THAT(
      Lines(CheckOverrides(p)),
      ElementsAre("override.invalid | override \"a\": name used twice",
                  "override.invalid | override \"a\": name used twice",
                  "override.invalid | override \"a\": scope \"subscription:\": want all or "
                  "subscription:<name>",
                  "override.invalid | " + q + "name longer than 64 bytes",
                  "override.invalid | " + q + "scope \"All\": want all or subscription:<name>",
                  "override.invalid | " + q + "name longer than 64 bytes",
                  "override.invalid | " + q + "scope \"\": want all or subscription:<name>",
                  "override.invalid | override \"\": an override needs a name"));
}

TEST(CheckOverridesTest, OperationLimitHidesContentProblems) {
  Override o{.name = "big", .scope = "all", .nodes = OverrideNodes{}};
  o.nodes->remove.assign(1000, "(");  // 1000 bad patterns
  o.rules = OverrideRules{.prepend = {"MATCH,DIRECT"}};
  Profile p;
  p.overrides.push_back(o);
  // 1000 patterns and one rule make 1001. Neither the bad patterns nor the MATCH rule is reported
  // once the limit is passed.
  EXPECT_THAT(Lines(CheckOverrides(p)),
              ElementsAre("override.too_large | override \"big\": 1001 operations, at most 1000"));
  EXPECT_EQ(Operations(o), 1001);

  // Counting: node entries, set keys, member edits (1 + entries), rules.
  Override c = FromYAML(R"(
overrides:
    - name: c
      scope: all
      nodes:
          remove: [a, b]
          patch: [{match: x, set: {tls.sni: s, tls.insecure: true}}]
          via: {n: m}
      groups:
          delete: [g]
          members: {G: {prepend: [a], delete: [b, c]}}
      rules: {append: ["DOMAIN,x,DIRECT"]}
)").overrides.at(0);
  // Two removes, the patch entry, its two set keys, the via entry, one group delete, G with its
  // three member edits, and one rule: 12.
  EXPECT_EQ(Operations(c), 2 + 1 + 2 + 1 + 1 + (1 + 3) + 1);
}

TEST(CheckOverridesTest, NodePart) {
  const std::string long_pattern(513, 'x');
  Profile p = FromYAML(R"(
overrides:
    - name: n
      scope: all
      nodes:
          remove: ["(", ")" + long_pattern + R"("]
          patch:
              - {match: "[", set: {tls.sni: 5}}
              - {match: ok, servers: [a.example]}
              - {match: ok, set: {Password: x, TLS.SNI: y, tls.fingerprint: Chrome}}
              - {match: ok, set: {tls.fingerprint: "", up_mbps: 100.5}, via: DIRECT}
              - {match: ok, set: {up_mbps: -1, down_mbps: 100.0, min_idle_session: 7}}
          add:
              - {uri: "trojan://pw@t.example:443#Added"}
          via: {Added: DIRECT, SubNode: Relay}
)");
  const std::string list = kFieldList;
  // Accepted values leave no line: the empty fingerprint in patch[3], and 100.0 and 7 in patch[4].
  // Field names are matched with their case, so TLS.SNI is unknown, while Password is refused as a
  // secret even with a capital. Added is the name after # in the URI, so just its target DIRECT is
  // at fault; SubNode isn't added by this override.
  EXPECT_THAT(
      Lines(CheckOverrides(p)),
      ElementsAre(
          "override.invalid | override \"n\": nodes.remove \"(\": missing ): (",
          "override.too_large | override \"n\": nodes.remove: pattern of 513 bytes, at most 512",
          "override.invalid | override \"n\": nodes.patch[0].match \"[\": missing ]: [",
          "override.invalid | override \"n\": nodes.patch[0]: tls.sni: wrong type of value (int)",
          "override.invalid | override \"n\": nodes.patch[1]: nothing to set",
          "override.invalid | override \"n\": nodes.patch[2]: Password cannot be changed by an "
          "override (secrets, the server and the protocol come from the subscription)",
          "override.invalid | override \"n\": nodes.patch[2]: unknown field \"TLS.SNI\" (fields: " +
              list + ")",
          "override.invalid | override \"n\": nodes.patch[2]: tls.fingerprint \"Chrome\": want one "
          "of chrome, firefox, edge, safari, 360, qq, ios, android, random, randomized",
          "override.invalid | override \"n\": nodes.patch[3]: up_mbps: wrong type of value "
          "(float64)",
          "override.invalid | override \"n\": nodes.patch[3].via: DIRECT is not a proxy",
          "override.invalid | override \"n\": nodes.patch[4]: up_mbps: wrong type of value (int)",
          "override.invalid | override \"n\": nodes.via \"Added\": \"DIRECT\" is not a proxy",
          "override.invalid | override \"n\": nodes.via \"SubNode\": not a node this override "
          "adds"));
}

TEST(CheckOverridesTest, GroupAndRuleParts) {
  // Main is the main group: the first of type select, with Auto passed over for its type. That
  // leaves Other free to be deleted.
  Profile p = FromYAML(R"(
groups:
    - {name: Auto, type: url-test}
    - {name: Main, type: select}
    - {name: Other, type: select}
overrides:
    - name: g
      scope: all
      groups:
          delete: [Other, Main, Main]
          prepend: [{name: First, type: select}, {name: Fast, type: url-test}]
          append: [{name: Last, type: select}]
      rules:
          prepend: ["MATCH,DIRECT", "DOMAIN,a"]
          append: ["final,Proxy"]
          delete: ["DOMAIN,x,DIRECT", "USER-AGENT,x,DIRECT"]
)");
  const auto lines = Lines(CheckOverrides(p));
  // Main is listed twice under delete but reported once. ASSERT, since the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "override.main_group | override \"g\": groups.delete \"Main\": the main group cannot "
            "be deleted or replaced by an override; change its members instead");
  // Fast in the same list passes, as it isn't a select group; Last is one but passes because it is
  // appended.
  EXPECT_EQ(lines[1],
            "override.main_group | override \"g\": groups.prepend \"First\": a select group put "
            "first would become the main group; append it instead");
  EXPECT_EQ(lines[2],
            "override.invalid | override \"g\": rules.prepend \"MATCH,DIRECT\": the final MATCH "
            "rule cannot be changed by an override");
  EXPECT_EQ(lines[3],
            "override.invalid | override \"g\": rules.prepend \"DOMAIN,a\": want TYPE,VALUE,POLICY");
  // final is another spelling of MATCH and is refused alike.
  EXPECT_EQ(lines[4],
            "override.invalid | override \"g\": rules.append \"final,Proxy\": the final MATCH rule "
            "cannot be changed by an override");
  EXPECT_THAT(lines[5], ::testing::StartsWith(
                            "override.invalid | override \"g\": rules.delete \"USER-AGENT,x,DIRECT\": "
                            "USER-AGENT is unsupported"));

  // Without a select group any delete is fine.
  p.groups[1].type = "fallback";
  p.groups[2].type = "fallback";
  // The other failing parts go, so that the deletes, Main twice among them, are what is tested.
  p.overrides[0].groups->prepend.clear();
  p.overrides[0].rules.reset();
  EXPECT_THAT(CheckOverrides(p), IsEmpty());
}

TEST(CheckPatchValueTest, Kinds) {
  struct Case {
    std::string field;
    tree::Tree value;
    std::string want;  // empty: accepted
  };
  // The value's type has to fit, not its look: the string "true" is no bool, and one number in a
  // list or map of strings spoils the whole. A float passes as an integer if it is whole and in
  // range, so 100.0 is accepted and 1e300 isn't; 1 << 63 is one past the largest signed 64-bit
  // value.
  const std::vector<Case> cases = {
      {"tls.insecure", true, ""},
      {"tls.insecure", "true", "tls.insecure: wrong type of value (string)"},
      {"zero_rtt", nullptr, "zero_rtt: wrong type of value (null)"},
      {"tls.alpn", tree::Tree::array(), ""},
      {"tls.alpn", tree::Tree{"h2", 3}, "tls.alpn: wrong type of value (list)"},
      {"ports", tree::Tree{"443", "1000-2000"}, ""},
      {"up_mbps", 100, ""},
      {"up_mbps", 100.0, ""},
      {"up_mbps", std::uint64_t{1} << 63, "up_mbps: wrong type of value (int)"},
      {"down_mbps", 1e300, "down_mbps: wrong type of value (float64)"},
      {"min_idle_session", -1, "min_idle_session: wrong type of value (int)"},
      {"transport.headers", tree::Tree::object(), ""},
      {"transport.headers", tree::Tree{{"Host", "a"}, {"X", 1}},
       "transport.headers: wrong type of value (map)"},
      {"tls.fingerprint", "", ""},
      {"tls.fingerprint", "randomized", ""},
      {"heartbeat", "10s", ""},
      {"heartbeat", 10, "heartbeat: wrong type of value (int)"},
  };
  for (const Case& c : cases) {
    auto s = CheckPatchValue(c.field, c.value);
    EXPECT_EQ(s ? "" : s.error().message, c.want) << c.field << " " << c.value.dump();
  }
}

TEST(ActiveOverridesTest, SwitchedOffAndWaiting) {
  Profile p = FromYAML(R"(
subscriptions: [{name: S, url: "https://s.example"}]
overrides:
    - {name: off, scope: all, enabled: false}
    - {name: on, scope: all, enabled: true}
    - {name: sub, scope: "subscription:S"}
    - {name: wait, scope: "subscription:T"}
)");
  std::vector<OverrideWarning> warnings;
  const auto active = ActiveOverrides(p, [&](OverrideWarning w) { warnings.push_back(w); });
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].name, "on");
  EXPECT_EQ(active[1].name, "sub");
  // One warning, for wait: an override that is switched off is left out without a word.
  EXPECT_THAT(warnings, ElementsAre(OverrideWarning{
                            "wait", "override.scope_missing",
                            "no subscription \"T\": the override waits until there is one", ""}));
  EXPECT_EQ(ScopeSubscription(p.overrides[3]), "T");
  // A scope without the subscription prefix comes back unchanged, so the result alone doesn't tell
  // the scope all from a subscription named all.
  EXPECT_EQ(ScopeSubscription(Override{.scope = "all"}), "all");
}

TEST(OverrideWarningTest, JSONLeavesOutEmptyNode) {
  EXPECT_EQ(tree::WriteJSON(tree::Encode(OverrideWarning{"o", "c", "t", ""}, tree::Form::kJSON)),
            R"({"override":"o","code":"c","text":"t"})");
}

}  // namespace
}  // namespace ostrel::profile
