/*
 * Tests the rule list from JSON text to match result: conditions, actions, printed texts, refused
 * documents and where rule sets come from. Most tests are tables whose cases each build their own
 * RuleList and, where matching matters, ask MatchFrom with metadata made by BaseMetadata and then
 * edited. Small fakes stand in for sets that a document names but does not hold inline. The last
 * test uses a real manager and a file on disk to show that a built list sees sets that are loaded
 * later.
 */
#include "internal/proxycore/route/rules.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxycore/ruleset/manager.h"
#include "internal/safefile/safefile.h"

namespace ostrel::proxycore::route {

using adapter::Metadata;
using adapter::Network;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferences the parse result without a check, so the text has to be a valid address; an empty
// string must not get here.
netaddr::Addr IP(const char* s) { return *netaddr::Addr::Parse(s); }

tree::Tree JSON(const std::string& s) { return tree::Tree::parse(s); }

// A TCP connection from 127.0.0.1:50000 on "mixed-in" to www.example.com:443.
Metadata BaseMetadata() {
  Metadata md;
  md.inbound_type = "mixed";
  md.inbound_tag = "mixed-in";
  md.network = Network::kTCP;
  md.source = IP("127.0.0.1");
  md.source_port = 50000;
  md.domain = "www.example.com";
  md.port = 443;
  return md;
}

// Inline sets the cases may name.
constexpr const char* kSets = R"([
  {"type": "inline", "tag": "ads", "rules": [{"domain_suffix": ["ads.test", "tracker.test"]}]},
  {"tag": "geoip-lan", "rules": [{"ip_cidr": ["10.0.0.0/8", "192.168.0.0/16"]}]},
  {"type": "inline", "tag": "mixed", "rules": [
     {"domain": "exact.test"},
     {"type": "logical", "mode": "and", "rules": [{"domain_suffix": "games.test"}, {"network": "udp"}]},
     {"port": 8443}]},
  {"type": "local", "tag": "later", "format": "binary", "path": "/nonexistent"}
])";

// One row of the condition table: a rule is built from `condition`, `edit` changes a fresh copy of
// the base metadata, and `match` says whether that single rule should be the one found.
struct MatchCase {
  const char* name;
  const char* condition;  // rule object without its action
  // Must hold a function, since the loop calls it without asking and calling an empty
  // std::function throws. Rows that change nothing pass Nothing.
  std::function<void(Metadata&)> edit;
  bool match;
};

// Overrides only Match. A caller that uses MatchIn still gets here, because the base class
// forwards it and drops the host and record type.
class FakeSet : public RuleSetMatcher {
 public:
  bool Match(const Metadata& md) const override { return md.Host() == "provided.test"; }
};

// Answers for "later", which kSets declares as a local set. Build with a provider reads only the
// inline sets itself, so that tag is not found there and the lookup falls through to this class.
class FakeProvider : public RuleSetProvider {
 public:
  const RuleSetMatcher* Find(std::string_view tag) const override { return tag == "later" ? &set_ : nullptr; }

 private:
  // Find hands out a pointer to this member, so the provider has to outlive the lists built with
  // it.
  FakeSet set_;
};

// Wraps one condition into a complete route object with the shared sets, so that a row needs to
// give only the part it tests. Returns nullptr after reporting a failure, and the caller has to
// check for that.
std::unique_ptr<RuleList> BuildOne(const std::string& condition, const RuleSetProvider* provider) {
  tree::Tree rule = JSON(condition);
  // The action keys are added to the same object the condition keys are in, which is how a
  // document writes a rule.
  rule["action"] = "route";
  rule["outbound"] = "hit";
  tree::Tree route;
  route["rules"] = tree::Tree::array({rule});
  route["rule_set"] = JSON(kSets);
  // Not what a miss returns: MatchFrom reports index -1 and leaves it to the caller to ask for
  // Final().
  route["final"] = "DIRECT";
  auto r = RuleList::Build(route, provider);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
  // returns one.
  EXPECT_TRUE(r.has_value()) << condition << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

// The edit for rows that use the base connection as it is.
void Nothing(Metadata&) {}

// Checks each condition key by itself first, then how keys combine, then invert, empty and logical
// rules. With one rule per list the answer is either index 0 or -1.
TEST(RuleListTest, ConditionTable) {
  const std::vector<MatchCase> cases = {
      // domain
      {"domain exact", R"({"domain": "www.example.com"})", Nothing, true},
      {"domain case and final dot", R"({"domain": ["a.test", "WWW.Example.COM"]})",
       [](Metadata& m) { m.domain = "www.example.com."; }, true},
      {"domain is not a suffix", R"({"domain": "example.com"})", Nothing, false},
      {"domain without a name", R"({"domain": "www.example.com"})",
       [](Metadata& m) {
         // With the name cleared and only an address set, a domain condition has nothing to
         // compare with and misses.
         m.domain = "";
         m.destination = IP("93.184.216.34");
       },
       false},
      // domain_suffix
      {"suffix itself", R"({"domain_suffix": "example.com"})", [](Metadata& m) { m.domain = "example.com"; }, true},
      {"suffix below", R"({"domain_suffix": "example.com"})", Nothing, true},
      {"suffix not inside a label", R"({"domain_suffix": "example.com"})",
       [](Metadata& m) { m.domain = "badexample.com"; }, false},
      {"dot suffix skips the name", R"({"domain_suffix": ".example.com"})",
       [](Metadata& m) { m.domain = "example.com"; }, false},
      {"dot suffix takes names below", R"({"domain_suffix": ".example.com"})", Nothing, true},
      {"sniffed name wins", R"({"domain_suffix": "sniffed.test"})",
       [](Metadata& m) {
         // The connection has just an address here, and the suffix is tried on the name found by
         // sniffing: a.sniffed.test lies below sniffed.test.
         m.domain = "";
         m.destination = IP("1.2.3.4");
         m.sniffed_domain = "a.sniffed.test";
       },
       true},
      // domain_keyword, domain_regex
      {"keyword", R"({"domain_keyword": "AMPL"})", Nothing, true},
      {"keyword miss", R"({"domain_keyword": "zzz"})", Nothing, false},
      {"regex", R"({"domain_regex": "^www\\.exa"})", Nothing, true},
      {"regex unanchored miss", R"({"domain_regex": "^exa"})", Nothing, false},
      // ip_cidr
      {"cidr v4", R"({"ip_cidr": "10.0.0.0/8"})", [](Metadata& m) { m.destination = IP("10.1.2.3"); }, true},
      {"cidr v4 miss", R"({"ip_cidr": "10.0.0.0/8"})", [](Metadata& m) { m.destination = IP("11.0.0.1"); }, false},
      {"cidr without an address", R"({"ip_cidr": "0.0.0.0/0"})", Nothing, false},
      {"cidr on resolved addresses", R"({"ip_cidr": ["192.0.2.0/24", "10.0.0.0/8"]})",
       [](Metadata& m) { m.resolved = {IP("8.8.8.8"), IP("10.0.0.9")}; }, true},
      {"cidr v6", R"({"ip_cidr": "2001:db8::/32"})", [](Metadata& m) { m.destination = IP("2001:db8::1"); }, true},
      {"cidr v6 prefix vs v4 address", R"({"ip_cidr": "::/0"})", [](Metadata& m) { m.destination = IP("1.2.3.4"); },
       false},
      {"cidr bare address", R"({"ip_cidr": "1.2.3.4"})", [](Metadata& m) { m.destination = IP("1.2.3.4"); }, true},
      {"not an address: name only", R"({"ip_cidr": ["0.0.0.0/0", "::/0"], "invert": true})", Nothing, true},
      {"not an address: has one", R"({"ip_cidr": ["0.0.0.0/0", "::/0"], "invert": true})",
       [](Metadata& m) { m.destination = IP("2001:db8::2"); }, false},
      // source
      {"source cidr", R"({"source_ip_cidr": "192.168.0.0/16"})", [](Metadata& m) { m.source = IP("192.168.1.2"); },
       true},
      {"source cidr miss", R"({"source_ip_cidr": ["192.168.0.0/16"]})", Nothing, false},
      {"source port", R"({"source_port": [1, 50000]})", Nothing, true},
      {"source port range", R"({"source_port_range": "49152:65535"})", Nothing, true},
      {"source port range miss", R"({"source_port_range": ":1024"})", Nothing, false},
      {"source mac", R"({"source_mac_address": ["AA:BB:CC:DD:EE:FF"]})",
       [](Metadata& m) { m.source_mac = "aa:bb:cc:dd:ee:ff"; }, true},
      {"source mac unknown", R"({"source_mac_address": "aa-bb-cc-dd-ee-ff"})", Nothing, false},
      // port
      {"port", R"({"port": 443})", Nothing, true},
      {"port list miss", R"({"port": [80, 8080]})", Nothing, false},
      {"port range", R"({"port_range": "400:500"})", Nothing, true},
      {"port range open start", R"({"port_range": ":442"})", Nothing, false},
      {"port range open end", R"({"port_range": ["444:", "443:"]})", Nothing, true},
      {"port or port range", R"({"port": 80, "port_range": "440:450"})", Nothing, true},
      // network, protocol, user, inbound
      {"network", R"({"network": "udp"})", Nothing, false},
      {"network list", R"({"network": ["tcp", "udp", "icmp"]})", Nothing, true},
      {"network list inverted", R"({"network": ["tcp", "udp", "icmp"], "invert": true})", Nothing, false},
      {"network udp", R"({"network": ["udp"]})", [](Metadata& m) { m.network = Network::kUDP; }, true},
      {"protocol", R"({"protocol": "tls"})", [](Metadata& m) { m.protocol = "tls"; }, true},
      {"protocol unsniffed", R"({"protocol": ["tls", "http"]})", Nothing, false},
      {"auth user", R"({"auth_user": "alice"})", [](Metadata& m) { m.user = "alice"; }, true},
      {"auth user missing", R"({"auth_user": ["alice"]})", Nothing, false},
      {"inbound", R"({"inbound": "mixed-in"})", Nothing, true},
      {"inbound miss", R"({"inbound": ["dns-in", "tun-in"]})", Nothing, false},
      // ip_version, ip_is_private
      {"ip version 4", R"({"ip_version": 4})", [](Metadata& m) { m.destination = IP("1.2.3.4"); }, true},
      {"ip version 6 of a v4", R"({"ip_version": 6})", [](Metadata& m) { m.destination = IP("1.2.3.4"); }, false},
      {"ip version of a name", R"({"ip_version": 4})", Nothing, false},
      {"private", R"({"ip_is_private": true})", [](Metadata& m) { m.destination = IP("192.168.1.1"); }, true},
      {"private loopback", R"({"ip_is_private": true})", [](Metadata& m) { m.destination = IP("127.0.0.1"); },
       true},
      {"private link-local v6", R"({"ip_is_private": true})", [](Metadata& m) { m.destination = IP("fe80::1"); },
       true},
      {"public", R"({"ip_is_private": true})", [](Metadata& m) { m.destination = IP("8.8.8.8"); }, false},
      {"private false is no condition", R"({"ip_is_private": false})", Nothing, true},
      // process
      {"process name", R"({"process_name": ["firefox", "curl"]})", [](Metadata& m) { m.process_name = "curl"; },
       true},
      {"process name is exact", R"({"process_name": "Curl"})", [](Metadata& m) { m.process_name = "curl"; },
       false},
      {"process path", R"({"process_path": "/usr/bin/curl"})", [](Metadata& m) { m.process_path = "/usr/bin/curl"; },
       true},
      // rule sets
      {"set by name", R"({"rule_set": "ads"})", [](Metadata& m) { m.domain = "x.ads.test"; }, true},
      {"set by name miss", R"({"rule_set": ["ads"]})", Nothing, false},
      {"set by address", R"({"rule_set": "geoip-lan"})", [](Metadata& m) { m.destination = IP("10.9.9.9"); },
       true},
      {"set by resolved address", R"({"rule_set": "geoip-lan"})",
       [](Metadata& m) { m.resolved = {IP("192.168.3.4")}; }, true},
      {"set of names without a name", R"({"rule_set": "ads"})",
       [](Metadata& m) {
         // The "ads" set lists only name suffixes, so a connection known by address alone cannot
         // match it.
         m.domain = "";
         m.destination = IP("10.0.0.1");
       },
       false},
      {"set rule with logical", R"({"rule_set": "mixed"})",
       [](Metadata& m) {
         // Both halves of the "and" rule in the "mixed" set hold: the name is below games.test and
         // the network is UDP. The next row keeps the base connection's TCP and misses with the
         // same name.
         m.domain = "a.games.test";
         m.network = Network::kUDP;
       },
       true},
      {"set rule with logical miss", R"({"rule_set": "mixed"})", [](Metadata& m) { m.domain = "a.games.test"; },
       false},
      {"set rule by port", R"({"rule_set": "mixed"})", [](Metadata& m) { m.port = 8443; }, true},
      {"second set in list", R"({"rule_set": ["ads", "mixed"]})", [](Metadata& m) { m.domain = "exact.test"; },
       true},
      {"set from provider", R"({"rule_set": "later"})", [](Metadata& m) { m.domain = "provided.test"; }, true},
      // groups: names (and sets) are one group; other keys are each their own
      {"domain or suffix", R"({"domain": "a.test", "domain_suffix": "example.com"})", Nothing, true},
      {"suffix and port", R"({"domain_suffix": "example.com", "port": 80})", Nothing, false},
      {"domain or set", R"({"domain": "x.test", "rule_set": "ads"})", [](Metadata& m) { m.domain = "ads.test"; },
       true},
      {"name or address", R"({"domain_suffix": "example.com", "ip_cidr": "10.0.0.0/8"})", Nothing, true},
      {"names and inbound", R"({"domain_suffix": "example.com", "inbound": "tun-in"})", Nothing, false},
      {"inbound and process", R"({"inbound": "mixed-in", "process_name": ["tailscaled"]})",
       [](Metadata& m) { m.process_name = "tailscaled"; }, true},
      {"address and network", R"({"ip_cidr": ["100.64.0.0/10"], "network": ["tcp", "udp"]})",
       [](Metadata& m) { m.destination = IP("100.100.100.100"); }, true},
      // invert and empty rules
      {"inverted", R"({"domain": "www.example.com", "invert": true})", Nothing, false},
      {"empty", R"({})", Nothing, true},
      {"empty inverted", R"({"invert": true})", Nothing, false},
      // logical
      {"v6 block: public v6", R"({"type": "logical", "mode": "and", "rules": [{"ip_version": 6}, {"ip_is_private": true, "invert": true}]})",
       [](Metadata& m) { m.destination = IP("2001:db8::1"); }, true},
      {"v6 block: private v6", R"({"type": "logical", "mode": "and", "rules": [{"ip_version": 6}, {"ip_is_private": true, "invert": true}]})",
       [](Metadata& m) { m.destination = IP("fd00::1"); }, false},
      {"v6 block: v4", R"({"type": "logical", "mode": "and", "rules": [{"ip_version": 6}, {"ip_is_private": true, "invert": true}]})",
       [](Metadata& m) { m.destination = IP("1.2.3.4"); }, false},
      {"or", R"({"type": "logical", "mode": "or", "rules": [{"port": 80}, {"domain": "www.example.com"}]})", Nothing,
       true},
      {"or miss", R"({"type": "logical", "mode": "or", "rules": [{"port": 80}, {"domain": "x.test"}]})", Nothing,
       false},
      {"nested", R"({"type": "logical", "mode": "and", "rules": [
          {"type": "logical", "mode": "or", "rules": [{"domain": "x.test"}, {"domain_suffix": "example.com"}]},
          {"type": "logical", "mode": "or", "rules": [{"network": "udp"}, {"port": 443}]}]})",
       Nothing, true},
      {"nested inverted", R"({"type": "logical", "mode": "and", "invert": true, "rules": [
          {"type": "logical", "mode": "or", "rules": [{"domain": "x.test"}, {"domain_suffix": "example.com"}]},
          {"port": 443}]})",
       Nothing, false},
      {"alias copy", R"({"type": "logical", "mode": "and", "rules": [{"domain": ["nas.lan"], "domain_suffix": [".home.lan"]}, {"domain_suffix": "lan"}]})",
       [](Metadata& m) { m.domain = "a.home.lan"; }, true},
  };
  // Lives outside the loop so that it outlasts each list that holds a pointer to its set.
  FakeProvider provider;
  for (const auto& c : cases) {
    auto router = BuildOne(c.condition, &provider);
    // Stops the test here, since the lines below dereference the list.
    ASSERT_NE(router, nullptr) << c.name;
    // Made anew for each row, so an edit cannot leak into the next one.
    Metadata md = BaseMetadata();
    c.edit(md);
    auto m = router->MatchFrom(md);
    // The condition is printed along with the name, because a row's line number does not show up
    // in a loop's failure.
    EXPECT_EQ(m.index, c.match ? 0 : -1) << c.name << ": " << c.condition;
    // The check above does not end the test on a wrong index, so the action may still be null at
    // this point.
    if (c.match && m.action != nullptr) {
      EXPECT_EQ(m.action->outbound, "hit") << c.name;
    }
  }
}

tree::Tree Document() {
  return JSON(R"({
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"domain": ["nas.lan"], "action": "resolve"},
      {"domain_suffix": ["example.com"], "port": [443], "action": "route", "outbound": "proxy"},
      {"type": "logical", "mode": "and", "rules": [{"ip_version": 6}, {"ip_is_private": true, "invert": true}], "action": "reject"},
      {"ip_cidr": ["10.0.0.0/8"], "action": "route", "outbound": "DIRECT"}
    ],
    "final": "proxy",
    "auto_detect_interface": true
  })");
}

// Plays the part of the runtime: take a match, carry out its action, then go on from the next
// index with metadata that may have changed.
TEST(RuleListTest, WalksFromStart) {
  auto router = RuleList::Build(Document(), nullptr);
  ASSERT_TRUE(router) << router.error().message;
  Metadata md = BaseMetadata();
  auto m = (*router)->MatchFrom(md);
  // Rule 0 has no condition, so a walk from the start always ends there. ASSERT, because m.action
  // is dereferenced next.
  ASSERT_EQ(m.index, 0);
  EXPECT_EQ(m.action->kind, Action::Kind::kSniff);
  // Starts at 1. No protocol is known, so rule 1 misses; the name is not nas.lan, so rule 2
  // misses; rule 3 has both its suffix and port 443 and is found.
  m = (*router)->MatchFrom(md, m.index + 1);
  ASSERT_EQ(m.index, 3);
  EXPECT_EQ(m.action->outbound, "proxy");

  md.domain = "nas.lan";
  // Skips the sniff rule, which would otherwise be found first whatever the name is.
  m = (*router)->MatchFrom(md, 1);
  ASSERT_EQ(m.index, 2);
  EXPECT_EQ(m.action->kind, Action::Kind::kResolve);
  md.resolved = {IP("10.0.0.5")};
  md.destination = IP("10.0.0.5");
  EXPECT_EQ((*router)->MatchFrom(md, 3).index, 5);
  // A public IPv6 address meets both parts of rule 4: the version is 6, and the inverted private
  // test holds because 2001:db8::5 is not counted as private.
  md.destination = IP("2001:db8::5");
  md.resolved = {md.destination};
  EXPECT_EQ((*router)->MatchFrom(md, 3).index, 4);

  // Starting over drops the addresses set above. With a name only, rules 4 and 5 have nothing to
  // test, and other.test fits none of the names either.
  md = BaseMetadata();
  md.domain = "other.test";
  EXPECT_EQ((*router)->MatchFrom(md, 1).index, -1);
  // A start far past the six rules is an ordinary miss and not an error.
  EXPECT_EQ((*router)->MatchFrom(md, 100).index, -1);
  EXPECT_EQ((*router)->Final(), "proxy");
  EXPECT_EQ((*router)->size(), 6u);
  // None of the six rules reads the process name or path, so the caller can do without looking the
  // process up.
  EXPECT_FALSE((*router)->NeedsProcess());
}

// Pins the printed form of each rule. No condition prints as "always", a logical rule as its mode
// with the parts in brackets, an inverted part as !(...), and a reject without a method as
// reject(default).
TEST(RuleListTest, RuleTexts) {
  auto router = RuleList::Build(Document(), nullptr);
  ASSERT_TRUE(router) << router.error().message;
  EXPECT_EQ((*router)->RuleTexts(), (std::vector<std::string>{
                                        "always => sniff",
                                        "protocol=[dns] => hijack-dns",
                                        "domain=[nas.lan] => resolve",
                                        "domain_suffix=[example.com] port=[443] => route(proxy)",
                                        "and(ip_version=6, !(ip_is_private=true)) => reject(default)",
                                        "ip_cidr=[10.0.0.0/8] => route(DIRECT)",
                                    }));
  // The text lists keys in one fixed order, whatever the document's order.
  auto a = RuleList::Build(JSON(R"({"rules": [{"port": 80, "network": ["tcp", "udp"], "domain": "a", "outbound": "x"}]})"),
                         nullptr);
  // The same rule as in `a` with its keys in another order.
  auto b = RuleList::Build(JSON(R"({"rules": [{"domain": "a", "outbound": "x", "network": ["tcp", "udp"], "port": 80}]})"),
                         nullptr);
  // Both results are dereferenced below, so both have to be there.
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->RuleTexts(), (*b)->RuleTexts());
  // The order network, domain, port is that of neither document: `a` starts with the port and `b`
  // with the domain.
  EXPECT_EQ((*a)->RuleTexts()[0], "network=[tcp udp] domain=[a] port=[80] => route(x)");
}

// Decodes rules that consist of an action alone and compares both the fields and the printed text.
TEST(RuleListTest, Actions) {
  struct Case {
    const char* rule;
    // A whole Action, so fields a row does not name stand at their defaults. That also checks that
    // decoding one kind leaves the fields of the others alone.
    Action want;
    const char* text;
  };
  // The first row has no "action" key and still gives a route. Designated initializers have to
  // follow the order of the members in Action, which is why the strategy comes before the server
  // even though the text prints the server first.
  const std::vector<Case> cases = {
      {R"({"outbound": "proxy"})", Action{.outbound = "proxy"}, "route(proxy)"},
      {R"({"action": "route", "outbound": "p", "override_address": "nas.lan", "override_port": 8080})",
       Action{.outbound = "p", .override_address = "nas.lan", .override_port = 8080},
       "route(p, override_address=nas.lan, override_port=8080)"},
      {R"({"action": "reject"})",
       Action{.kind = Action::Kind::kReject, .reject_method = Action::RejectMethod::kDefault}, "reject(default)"},
      {R"({"action": "reject", "method": "drop"})",
       Action{.kind = Action::Kind::kReject, .reject_method = Action::RejectMethod::kDrop}, "reject(drop)"},
      {R"({"action": "sniff"})", Action{.kind = Action::Kind::kSniff}, "sniff"},
      {R"({"action": "sniff", "sniffer": ["tls", "http"]})",
       Action{.kind = Action::Kind::kSniff, .sniffers = {Action::Sniffer::kTLS, Action::Sniffer::kHTTP}},
       "sniff(tls,http)"},
      {R"({"action": "hijack-dns"})", Action{.kind = Action::Kind::kHijackDNS}, "hijack-dns"},
      {R"({"action": "resolve"})", Action{.kind = Action::Kind::kResolve}, "resolve"},
      {R"({"action": "resolve", "server": "dns-direct", "strategy": "ipv4_only", "disable_cache": true, "disable_optimistic_cache": true})",
       Action{.kind = Action::Kind::kResolve,
              .strategy = adapter::DomainStrategy::kIPv4Only,
              .server = "dns-direct",
              .disable_cache = true,
              .disable_optimistic_cache = true},
       "resolve(server=dns-direct, strategy=ipv4_only, disable_cache, disable_optimistic_cache)"},
  };
  for (const auto& c : cases) {
    tree::Tree route;
    route["rules"] = tree::Tree::array({JSON(c.rule)});
    auto router = RuleList::Build(route, nullptr);
    ASSERT_TRUE(router) << c.rule << ": " << router.error().message;
    // Passing a temporary is fine here, because the match points into the list and not into the
    // metadata.
    auto m = (*router)->MatchFrom(BaseMetadata());
    ASSERT_EQ(m.index, 0) << c.rule;
    const Action& a = *m.action;
    // Compared field by field, since Action defines no equality; a failure then also shows which
    // field differs.
    EXPECT_EQ(a.kind, c.want.kind) << c.rule;
    EXPECT_EQ(a.outbound, c.want.outbound) << c.rule;
    EXPECT_EQ(a.override_address, c.want.override_address) << c.rule;
    EXPECT_EQ(a.override_port, c.want.override_port) << c.rule;
    EXPECT_EQ(a.reject_method, c.want.reject_method) << c.rule;
    // Order counts: "tls", "http" has to come back as listed and not in the order of the name
    // table.
    EXPECT_EQ(a.sniffers, c.want.sniffers) << c.rule;
    EXPECT_EQ(a.strategy, c.want.strategy) << c.rule;
    EXPECT_EQ(a.server, c.want.server) << c.rule;
    EXPECT_EQ(a.disable_cache, c.want.disable_cache) << c.rule;
    EXPECT_EQ(a.disable_optimistic_cache, c.want.disable_optimistic_cache) << c.rule;
    // The rules have no conditions, so each text starts with "always => " and the rest is
    // Action::Text.
    EXPECT_EQ((*router)->RuleTexts()[0], std::string("always => ") + c.text);
  }
}

// Each row is a document with one fault, and the message has to name the exact key path. The
// messages are what a user sees, so a change in wording is meant to show up here.
TEST(RuleListTest, RefusesBadDocuments) {
  struct Case {
    const char* route;
    const char* message;  // exact, or a prefix when it ends in "..."
  };
  // Paths follow the way a value is written: an unknown tag in ["nope"] is reported at
  // rule_set[0], the plain string "x" at rule_set with no index. The set "x" is declared in its
  // document and still counts as unknown, because it is local and no provider is given. Action
  // keys are refused in nested rules and in the rules of a set, and a set may not name another
  // set. Faults within "rule_set" are found even when no rule uses the set, as most of the last
  // rows have no rules at all.
  const std::vector<Case> cases = {
      {R"([])", "route: want an object, got list"},
      {R"({"rules": {}})", "route.rules: want a list, got map"},
      {R"({"rules": [{"outbound": "a"}, 3]})", "route.rules[1]: want an object, got int"},
      {R"({"rules": [{"outbound": "a"}, {"ip_cidr": ["10.0.0.0/8", "10.0.0.0/33"], "outbound": "a"}]})",
       "route.rules[1].ip_cidr[1]: ..."},
      {R"({"rules": [{"source_ip_cidr": "nope", "outbound": "a"}]})", "route.rules[0].source_ip_cidr: ..."},
      {R"({"rules": [{"domian": "a", "outbound": "a"}]})", "route.rules[0].domian: unknown field"},
      {R"({"rules": [{"domain": 5, "outbound": "a"}]})",
       "route.rules[0].domain: want a string or a list of strings, got int"},
      {R"({"rules": [{"domain": ["a", true], "outbound": "a"}]})", "route.rules[0].domain[1]: want a string, got bool"},
      {R"({"rules": [{"domain_regex": ["ok", "(x"], "outbound": "a"}]})",
       "route.rules[0].domain_regex[1]: bad regex \"(x\": ..."},
      {R"({"rules": [{"port": [80, 70000], "outbound": "a"}]})",
       "route.rules[0].port[1]: 70000 is out of range 0..65535"},
      {R"({"rules": [{"port": "80", "outbound": "a"}]})",
       "route.rules[0].port: want an integer or a list of integers, got string"},
      {R"({"rules": [{"port_range": "5:1", "outbound": "a"}]})",
       "route.rules[0].port_range: bad port range \"5:1\": start is above end"},
      {R"({"rules": [{"source_port_range": ["1:2", "80"], "outbound": "a"}]})",
       "route.rules[0].source_port_range[1]: bad port range \"80\": want start:end"},
      {R"({"rules": [{"port_range": ":", "outbound": "a"}]})",
       "route.rules[0].port_range: bad port range \":\": want start:end"},
      {R"({"rules": [{"port_range": "1:x", "outbound": "a"}]})",
       "route.rules[0].port_range: bad port range \"1:x\": bad end port"},
      {R"({"rules": [{"network": "sctp", "outbound": "a"}]})",
       "route.rules[0].network: unknown network \"sctp\" (want tcp, udp or icmp)"},
      {R"({"rules": [{"ip_version": 5, "outbound": "a"}]})", "route.rules[0].ip_version: want 4 or 6, got 5"},
      {R"({"rules": [{"ip_is_private": "yes", "outbound": "a"}]})",
       "route.rules[0].ip_is_private: want a bool, got string"},
      {R"({"rules": [{"source_mac_address": "aa:bb", "outbound": "a"}]})",
       "route.rules[0].source_mac_address: bad MAC address \"aa:bb\""},
      {R"({"rules": [{"outbound": "a"}, {"rule_set": ["nope"], "outbound": "a"}]})",
       "route.rules[1].rule_set[0]: unknown rule set \"nope\""},
      {R"({"rule_set": [{"type": "local", "tag": "x", "path": "/x"}], "rules": [{"rule_set": "x", "outbound": "a"}]})",
       "route.rules[0].rule_set: unknown rule set \"x\""},
      {R"({"rules": [{"action": "bounce"}]})",
       "route.rules[0].action: unknown action \"bounce\" (want route, reject, sniff, hijack-dns or resolve)"},
      {R"({"rules": [{"domain": "a", "action": "route"}]})",
       "route.rules[0].outbound: missing (action \"route\" needs an outbound)"},
      {R"({"rules": [{"action": "reject", "outbound": "a"}]})",
       "route.rules[0].outbound: not allowed with action \"reject\""},
      {R"({"rules": [{"action": "reject", "method": "tinygif"}]})",
       "route.rules[0].method: unknown method \"tinygif\" (want default or drop)"},
      {R"({"rules": [{"action": "sniff", "sniffer": ["tls", "ssh"]}]})",
       "route.rules[0].sniffer[1]: unknown sniffer \"ssh\" (want http, tls, quic or dns)"},
      {R"({"rules": [{"action": "resolve", "strategy": "fast"}]})",
       "route.rules[0].strategy: unknown strategy \"fast\" (want prefer_ipv4, prefer_ipv6, ipv4_only or ipv6_only)"},
      {R"({"rules": [{"outbound": "a", "override_port": -1}]})",
       "route.rules[0].override_port: -1 is out of range 0..65535"},
      {R"({"rules": [{"type": "logical", "rules": [{"port": 1}], "outbound": "a"}]})",
       "route.rules[0].mode: missing (want \"and\" or \"or\")"},
      {R"({"rules": [{"type": "logical", "mode": "xor", "rules": [{"port": 1}], "outbound": "a"}]})",
       "route.rules[0].mode: want \"and\" or \"or\", got \"xor\""},
      {R"({"rules": [{"type": "logical", "mode": "or", "rules": [], "outbound": "a"}]})",
       "route.rules[0].rules: want at least one rule"},
      {R"({"rules": [{"type": "logical", "mode": "or", "outbound": "a"}]})", "route.rules[0].rules: missing"},
      {R"({"rules": [{"type": "logical", "mode": "or", "rules": [{"port": 1}], "port": 2, "outbound": "a"}]})",
       "route.rules[0].port: unknown field in a logical rule"},
      {R"({"rules": [{"type": "logical", "mode": "and", "rules": [{"port": 1}, {"type": "logical", "mode": "or", "rules": [{"domain": "a", "outbound": "b"}]}], "outbound": "a"}]})",
       "route.rules[0].rules[1].rules[0].outbound: action keys are not allowed in nested rules"},
      {R"({"rules": [{"type": "grouped", "outbound": "a"}]})",
       "route.rules[0].type: want \"default\" or \"logical\", got \"grouped\""},
      {R"({"rule_set": {}})", "route.rule_set: want a list, got map"},
      {R"({"rule_set": [{"type": "inline", "rules": []}]})", "route.rule_set[0].tag: missing (want the rule set's tag)"},
      {R"({"rule_set": [{"tag": "a", "rules": []}, {"tag": "a", "rules": []}]})",
       "route.rule_set[1].tag: duplicate tag \"a\""},
      {R"({"rule_set": [{"type": "cloud", "tag": "a"}]})",
       "route.rule_set[0].type: unknown rule set type \"cloud\" (want inline, local or remote)"},
      {R"({"rule_set": [{"type": "inline", "tag": "a"}]})", "route.rule_set[0].rules: missing"},
      {R"({"rule_set": [{"type": "inline", "tag": "a", "rules": [{"domain": "x"}, {"domain": "y", "action": "reject"}]}]})",
       "route.rule_set[0].rules[1].action: action keys are not allowed in rule-set rules"},
      {R"({"rule_set": [{"type": "inline", "tag": "a", "rules": [{"ip_cidr": "300.0.0.0/8"}]}]})",
       "route.rule_set[0].rules[0].ip_cidr: ..."},
      {R"({"rule_set": [{"tag": "a", "rules": []}, {"tag": "b", "rules": [{"rule_set": "a"}]}]})",
       "route.rule_set[1].rules[0].rule_set: rule sets cannot name other rule sets"},
      {R"({"final": 3})", "route.final: want a string, got int"},
  };
  for (const auto& c : cases) {
    // No provider, so the only sets that can be found are those written inline in the document.
    auto router = RuleList::Build(JSON(c.route), nullptr);
    ASSERT_FALSE(router) << c.route;
    // Copied into a string so that its ending can be tested and cut off.
    std::string want = c.message;
    // The code is the same for each fault in the table; only the message tells them apart.
    EXPECT_EQ(router.error().code, "invalid") << c.route;
    if (want.ends_with("...")) {
      // Cuts the three dots off and compares the start, for messages whose end is the detail text
      // of a parser.
      EXPECT_THAT(router.error().message, StartsWith(want.substr(0, want.size() - 3))) << c.route;
      // Requires something after the prefix. For "route.rules[1].ip_cidr[1]: ..." a message that
      // stopped after the colon and space would pass the line above but fail here.
      EXPECT_GT(router.error().message.size(), want.size() - 3) << c.route;
    } else {
      EXPECT_EQ(router.error().message, want) << c.route;
    }
  }
}

// A null route, an empty object and keys set to null all build an empty list instead of failing.
TEST(RuleListTest, EmptyRoute) {
  for (const char* doc : {"null", "{}", R"({"rules": null, "final": null})"}) {
    auto router = RuleList::Build(JSON(doc), nullptr);
    ASSERT_TRUE(router) << doc;
    EXPECT_EQ((*router)->size(), 0u);
    // Final() gives an empty string when the document names no final outbound.
    EXPECT_EQ((*router)->Final(), "");
    // With no rules the walk ends at once and reports no match.
    EXPECT_EQ((*router)->MatchFrom(BaseMetadata()).index, -1);
    EXPECT_TRUE((*router)->RuleTexts().empty());
  }
}

// Never matches but says it needs the process, so a true from the list can only have come through
// NeedsProcess and not from a match.
class ProcessSet : public RuleSetMatcher {
 public:
  bool Match(const Metadata&) const override { return false; }
  bool NeedsProcess() const override { return true; }
};

// Knows the one tag "apps". The other tags in the table below are inline sets, which are found
// before a provider is asked.
class ProcessProvider : public RuleSetProvider {
 public:
  const RuleSetMatcher* Find(std::string_view tag) const override { return tag == "apps" ? &set_ : nullptr; }

 private:
  ProcessSet set_;
};

// The flag is gathered while the rules are built, so no connection is needed to test it.
TEST(RuleListTest, NeedsProcess) {
  struct Case {
    const char* route;
    bool needs;
  };
  // The need is found in a plain rule, in a part of a logical rule, in a set that a rule names and
  // in a set from the provider. In the second to last row the set "s" reads the process name but
  // no rule names it, so the answer stays false.
  const std::vector<Case> cases = {
      {R"({"rules": [{"domain": "a", "outbound": "x"}]})", false},
      {R"({"rules": [{"inbound": "tun-in", "process_name": ["tailscaled"], "outbound": "DIRECT"}]})", true},
      {R"({"rules": [{"type": "logical", "mode": "or", "rules": [{"port": 1}, {"process_path": "/bin/x"}], "outbound": "x"}]})",
       true},
      {R"({"rule_set": [{"tag": "s", "rules": [{"domain": "a"}, {"process_name": "curl"}]}], "rules": [{"rule_set": "s", "outbound": "x"}]})",
       true},
      {R"({"rule_set": [{"tag": "s", "rules": [{"process_name": "curl"}]}], "rules": [{"domain": "a", "outbound": "x"}]})",
       false},
      {R"({"rules": [{"rule_set": "apps", "outbound": "x"}]})", true},
  };
  ProcessProvider provider;
  for (const auto& c : cases) {
    // Each row gets the provider, though only the last one names its set.
    auto router = RuleList::Build(JSON(c.route), &provider);
    ASSERT_TRUE(router) << c.route << ": " << router.error().message;
    EXPECT_EQ((*router)->NeedsProcess(), c.needs) << c.route;
  }
}

TEST(RuleListTest, FoldedSetKeepsEveryRule) {
  // Name-only and address-only rules of a set are folded together; each must
  // still match on its own, and the other rules keep their own conditions.
  auto router = RuleList::Build(JSON(R"({
    "rule_set": [{"tag": "s", "rules": [
      {"domain_suffix": "one.test"},
      {"domain_suffix": "two.test", "port": 80},
      {"ip_cidr": ["198.51.100.0/24"]},
      {"domain": ["three.test"], "domain_keyword": "four"},
      {"domain_regex": "^five\\."}
    ]}],
    "rules": [{"rule_set": "s", "outbound": "x"}]
  })"),
                               nullptr);
  // The built list is used for all rows below, so a failed build ends the test here.
  ASSERT_TRUE(router) << router.error().message;
  struct Case {
    const char* host;
    // Empty when the row has no address; the destination then stays unset.
    const char* ip;
    std::uint16_t port;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a.one.test", "", 443, true},     {"a.two.test", "", 443, false}, {"a.two.test", "", 80, true},
      {"", "198.51.100.7", 443, true},   {"three.test", "", 443, true},  {"x.four.y", "", 443, true},
      {"five.test", "", 443, true},      {"a.five.test", "", 443, false}, {"", "198.51.101.1", 80, false},
  };
  for (const auto& c : cases) {
    Metadata md = BaseMetadata();
    // Replaces the base name, with an empty string for the rows that go by address.
    md.domain = c.host;
    // IP() needs text that parses, so an empty string must be skipped.
    if (*c.ip != '\0') md.destination = IP(c.ip);
    md.port = c.port;
    EXPECT_EQ((*router)->MatchFrom(md).index, c.match ? 0 : -1) << c.host << c.ip << ":" << c.port;
  }
}

// Uses the compiled matcher directly, with no rule list around it.
TEST(RuleListTest, CompileRuleSet) {
  // Three rules that test different things, so each check below can be put down to one of them.
  auto set = CompileRuleSet(JSON(R"([{"domain_suffix": "cn"}, {"ip_cidr": "1.0.1.0/24"}, {"process_name": "x"}])"),
                            "rules");
  ASSERT_TRUE(set) << set.error().message;
  Metadata md = BaseMetadata();
  md.domain = "a.b.cn";
  // a.b.cn lies below the suffix "cn", so the first rule is enough.
  EXPECT_TRUE((*set)->Match(md));
  // Cleared so that the next checks can only succeed by address.
  md.domain = "";
  md.destination = IP("1.0.1.9");
  EXPECT_TRUE((*set)->Match(md));
  md.destination = IP("1.0.2.9");
  EXPECT_FALSE((*set)->Match(md));
  // Comes from the third rule, even though it matched nothing above.
  EXPECT_TRUE((*set)->NeedsProcess());

  // The second rule is the bad one, and the message starts with the path passed in, giving
  // rules[1].
  auto bad = CompileRuleSet(JSON(R"([{"domain": "a"}, {"port_range": "9"}])"), "rules");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "rules[1].port_range: bad port range \"9\": want start:end");
}

// The rules hold the manager's own set objects: a local set read (or read
// again) after the router was built is what the rules see.
TEST(RuleListTest, RulesTakeTheirSetsFromTheManager) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("ostrel-router-sets-" + std::to_string(getpid()));
  // Removes what an earlier run with the same id may have left behind; a missing directory is not
  // an error.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "list.json").string();
  // Written before the manager is made, so that the miss checked below is due to the set not being
  // loaded and not to a missing file.
  ASSERT_TRUE(safefile::WriteFile(file, R"({"version": 1, "rules": [{"domain": "old.test"}]})").has_value());

  // Each rule names one set and has its own outbound, so the tag that comes back tells which set
  // matched.
  tree::Tree route = JSON(R"({"rules": [
      {"rule_set": "own", "outbound": "inline"},
      {"rule_set": "list", "outbound": "local"}], "final": "DIRECT"})");
  // Put together at run time because the file's path is not known before.
  route["rule_set"] = JSON(R"([{"tag": "own", "rules": [{"domain_suffix": "own.test"}]},
                               {"type": "local", "tag": "list", "format": "source", "path": ")" + file + R"("}])");
  // Made without the inline-only scope, so this manager takes the local set "list" as well as the
  // inline "own".
  auto sets = ruleset::Manager::Create(route, {});
  ASSERT_TRUE(sets) << sets.error().message;
  // Picks the Build overload that takes a manager and does not own it. `sets` is declared before
  // `router`, so it is destroyed after it.
  auto router = RuleList::Build(route, **sets);
  ASSERT_TRUE(router) << router.error().message;

  // Returns the outbound for a host, with new metadata on each call. "final" stands for no match
  // and is unlike the document's own "DIRECT", so the two cannot be confused.
  auto outbound = [&](const char* host) {
    Metadata md = BaseMetadata();
    md.domain = host;
    auto m = (*router)->MatchFrom(md);
    return m.action == nullptr ? std::string("final") : m.action->outbound;
  };
  // Inline sets can be used as soon as the manager exists, before Load.
  EXPECT_EQ(outbound("a.own.test"), "inline");
  // The rule that names "list" was accepted while the set was still unread; until then the set
  // matches nothing and is no error.
  EXPECT_EQ(outbound("old.test"), "final") << "not read yet";
  ASSERT_TRUE((*sets)->Load().has_value());
  // The same router now finds the name, without being built again.
  EXPECT_EQ(outbound("old.test"), "local");

  ASSERT_TRUE(safefile::WriteFile(file, R"({"version": 1, "rules": [{"domain": "new.test"}]})").has_value());
  // Reads only the named set again.
  ASSERT_TRUE((*sets)->Reload("list").has_value());
  EXPECT_EQ(outbound("new.test"), "local");
  // The new content takes the place of the old and is not added to it.
  EXPECT_EQ(outbound("old.test"), "final");
  (*sets)->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::proxycore::route
