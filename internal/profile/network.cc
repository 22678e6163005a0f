/*
 * Checks the network, network policy and Android settings of a profile, and picks the policy that
 * applies to the current network. CheckNetwork stops at the first problem and returns it with its
 * arguments, while ValidatePolicies and ValidateAndroid collect their problems in a list, in input
 * order. CheckNetwork relies on ParseFakeIPFilter to classify each filter entry and then looks up
 * rule-set names itself. The functions share no state and only read what they are given.
 */
#include "internal/profile/network.h"

#include <algorithm>
#include <set>
#include <string>

#include <re2/re2.h>

#include "internal/profile/choices.h"
#include "internal/profile/dns.h"
#include "internal/profile/resolve.h"
#include "internal/profile/rule.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using strfmt::Errorf;
using strfmt::Sprintf;

// Goes into the error text for a malformed filter entry, so it has to follow the forms
// ParseFakeIPFilter accepts.
constexpr std::string_view kFilterForms =
    "example.com, +.example.com, .example.com, *.example.com, geosite:<category> or "
    "rule-set:<name>";

}  // namespace

// The order of the checks decides which problem is reported: stack, MTU, filter count, then the
// entries one by one. Stack names are compared exactly, so "System" is refused, and an empty name
// counts as not set.
std::optional<NetworkError> CheckNetwork(const Profile& p) {
  if (!p.tun_stack.empty() && p.tun_stack != "system" && p.tun_stack != "userspace" &&
      p.tun_stack != "mixed") {
    return NetworkError{"tun_stack",
                        {{"value", p.tun_stack}},
                        Sprintf("tun_stack %q: want system, userspace or mixed", p.tun_stack)};
  }
  // Zero means not set and passes. Otherwise both limits are allowed values: 1280 and 9000 pass,
  // 1279 and 9001 do not.
  if (p.tun_mtu != 0 && (p.tun_mtu < kMinTunMTU || p.tun_mtu > kMaxTunMTU)) {
    return NetworkError{"tun_mtu",
                        {{"value", std::to_string(p.tun_mtu)},
                         {"min", std::to_string(kMinTunMTU)},
                         {"max", std::to_string(kMaxTunMTU)}},
                        Sprintf("tun_mtu %d: want %d to %d", p.tun_mtu, kMinTunMTU, kMaxTunMTU)};
  }
  if (p.fake_ip_filter.size() > kMaxFakeIPFilter) {
    return NetworkError{"fake_ip_filter",
                        {{"count", std::to_string(p.fake_ip_filter.size())},
                         {"max", std::to_string(kMaxFakeIPFilter)}},
                        Sprintf("fake_ip_filter has %d entries; at most %d",
                                p.fake_ip_filter.size(), kMaxFakeIPFilter)};
  }
  // The views point into p.rule_sets, which outlives this set.
  std::set<std::string_view> sets;
  for (const RuleSet& rs : p.rule_sets) sets.insert(rs.name);
  for (const std::string& entry : p.fake_ip_filter) {
    const FakeIPFilter f = ParseFakeIPFilter(entry);
    if (!f.valid) {
      return NetworkError{"fake_ip_filter",
                          {{"entry", entry}},
                          Sprintf("fake_ip_filter %q: want %s", entry, kFilterForms)};
    }
    // The parser only sees the entry, so whether the rule set exists is tested here. Names match
    // by exact case: "rule-set:ads" does not find a set called Ads.
    if (f.kind == "rule-set" && sets.count(f.value) == 0) {
      return NetworkError{
          "fake_ip_filter",
          {{"entry", entry}, {"name", f.value}},
          Sprintf("fake_ip_filter %q: the profile has no rule set %q", entry, f.value)};
    }
  }
  return std::nullopt;
}

// Works on trimmed text and never fails outright: a bad entry comes back with valid false. A colon
// selects the prefixed forms; without one the entry is a domain pattern, so "+.Corp.test" gives
// kind suffix and value corp.test.
FakeIPFilter ParseFakeIPFilter(std::string_view entry) {
  const std::string_view e = text::TrimSpace(entry);
  FakeIPFilter out;
  if (const std::size_t colon = e.find(':'); colon != std::string_view::npos) {
    const std::string prefix = text::Lower(text::TrimSpace(e.substr(0, colon)));
    const std::string_view rest = text::TrimSpace(e.substr(colon + 1));
    if (prefix == "geosite") {
      out.kind = "geosite";
      out.value = text::Lower(rest);
      out.valid = !out.value.empty() && ValidDomain(out.value);
    } else if (prefix == "rule-set" || prefix == "ruleset") {
      out.kind = "rule-set";
      // Case is kept, unlike for geosite, because the value is compared with the rule set names as
      // written.
      out.value = std::string(rest);
      out.valid = !out.value.empty();
    }
    // An unknown prefix such as "Foo:bar" arrives here with kind and value still empty and valid
    // false.
    return out;
  }
  const std::string lower = text::Lower(e);
  std::string_view v = lower;
  if (v.starts_with("+.")) {
    out.kind = "suffix";
    v.remove_prefix(2);
  } else if (v.starts_with("*.")) {
    out.kind = "one";
    v.remove_prefix(2);
  } else if (v.starts_with(".")) {
    out.kind = "sub";
    v.remove_prefix(1);
  } else {
    // A wildcard elsewhere, as in "a*.corp.test", also lands here and is then refused by
    // ValidDomain.
    out.kind = "exact";
  }
  out.value = std::string(v);
  out.valid = ValidDomain(out.value);
  return out;
}

// An absent value counts as on, so both tests are needed.
bool IPv6Off(const Profile& p) { return p.ipv6.has_value() && !*p.ipv6; }

// One policy can add several errors, since a failed check does not end the checks on that policy.
// The groups must already be resolved, because their type and member list are read here.
std::vector<failure::Error> ValidatePolicies(const std::vector<NetworkPolicy>& policies,
                                             const std::vector<ResolvedGroup>& groups) {
  std::vector<failure::Error> out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < policies.size(); ++i) {
    const NetworkPolicy& np = policies[i];
    // A policy without a name is identified by its zero-based index.
    const std::string label = np.name.empty() ? Sprintf("network_policies[%d]", i)
                                              : Sprintf("network policy %q", np.name);
    if (np.name.empty()) {
      out.push_back(Errorf("%s: needs a name", label));
    } else if (seen.count(np.name) != 0) {
      out.push_back(Errorf("%s: name used twice", label));
    }
    seen.insert(np.name);
    if (np.match.Empty()) {
      out.push_back(Errorf("%s: match needs ssid, router, gateway, cidr or type", label));
    } else if (auto s = np.match.Validate(); !s) {
      out.push_back(Errorf("%s: %w", label, s.error()));
    }
    // An unknown mode gets this message alone; the next branch is for policies that set neither
    // mode nor select.
    if (!np.mode.empty() && std::ranges::find(kModes, np.mode) == kModes.end()) {
      out.push_back(Errorf("%s: mode %q, want rule, global or direct", label, np.mode));
    } else if (np.mode.empty() && np.select.empty()) {
      out.push_back(Errorf("%s: set mode, select or both", label));
    }
    for (const auto& [group, member] : np.select) {
      // The three tests depend on each other: g may be dereferenced only once it is found, and
      // members matter only for a select group.
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const ResolvedGroup& rg) { return rg.name == group; });
      if (g == groups.end()) {
        out.push_back(Errorf("%s: no group %q", label, group));
      } else if (g->type != "select") {
        out.push_back(
            Errorf("%s: group %q is %s; only select groups can be picked", label, group, g->type));
      } else if (std::find(g->members.begin(), g->members.end(), member) == g->members.end()) {
        out.push_back(Errorf("%s: group %q has no member %q", label, group, member));
      }
    }
  }
  return out;
}

// Order in the profile is priority. Any result other than kMatch, an unknown one included, moves
// on to the next policy. The pointer refers into p and is valid only while p.network_policies is
// unchanged.
const NetworkPolicy* PolicyFor(const Profile& p, const netinfo::Snapshot& s) {
  for (const NetworkPolicy& np : p.network_policies) {
    if (np.match.Eval(s) == netinfo::Result::kMatch) return &np;
  }
  return nullptr;
}

std::vector<failure::Error> ValidateAndroid(const std::optional<Android>& android) {
  std::vector<failure::Error> out;
  if (!android) return out;
  const Android& a = *android;
  if (!a.per_app.empty() && a.per_app != "off" && a.per_app != "include" &&
      a.per_app != "exclude") {
    out.push_back(Errorf("android.per_app %q: want off, include or exclude", a.per_app));
  }
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < a.apps.size(); ++i) {
    const std::string& app = a.apps[i];
    // The whole string has to match the pattern, not just a part of it. A malformed name that is
    // repeated gets this message each time, not the duplicate one.
    if (!RE2::FullMatch(app, PackagePattern())) {
      out.push_back(Errorf("android.apps[%d] %q: not a package name (like org.example.app)", i, app));
    } else if (seen.count(app) != 0) {
      out.push_back(Errorf("android.apps[%d] %q: listed twice", i, app));
    }
    seen.insert(app);
  }
  // The comparison is exact, so a misspelt mode such as "Include" gets only the error above.
  if (a.per_app == "include" && a.apps.empty()) {
    out.push_back(
        Errorf("android.per_app include: list at least one app, or no app would use the VPN"));
  }
  return out;
}

}  // namespace ostrel::profile
