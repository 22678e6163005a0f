// The rule order helpers, and the rule operations on a real service over a
// temporary data folder (a recording engine, or the in-process one where
// the engine's own rule texts matter), reached through the route table.

#include "internal/daemon/rules/order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/rules/layers.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/daemon/rules/sites.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::rules {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

// Records a failure but does not stop when the line does not parse, then hands back an empty rule,
// so the remaining rows of a table still run. An ASSERT cannot be used here because the function
// returns a value.
profile::Rule Parsed(std::string_view line) {
  auto r = profile::ParseRule(line);
  EXPECT_TRUE(r) << line;
  return r ? *r : profile::Rule{};
}

// --- The pure helpers ---

TEST(RuleOrder, MatchOf) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve", "IP-CIDR,10.0.0.0/8,no-resolve"},
      {"DOMAIN-SUFFIX,site.test,Proxy", "DOMAIN-SUFFIX,site.test"},
      {"GEOIP,cn,DIRECT,NO-RESOLVE", "GEOIP,cn,DIRECT,NO-RESOLVE"},  // the suffix is matched exactly
      {"geoip,cn,DIRECT,no-resolve", "geoip,cn,no-resolve"},
      // The parser makes the policy "DIRECT"; the line's end no longer matches it.
      {"DOMAIN,a.test,direct", "DOMAIN,a.test,direct"},
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),Auto JP", "AND,((DOMAIN,a.test),(NETWORK,udp))"},
      {"  PROCESS-NAME,curl,dante  ", "PROCESS-NAME,curl"},
      {"MATCH,Proxy", "MATCH"},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchOf(Parsed(c.line)), c.want) << c.line;
}

// A device line is a SRC-IP-CIDR rule for one single address: /32 for IPv4, /128 for IPv6, with
// the type in any case. The /24 is an ordinary rule, and a line that does not parse is never a
// device line.
TEST(RuleOrder, DeviceLines) {
  EXPECT_TRUE(IsDeviceLine("SRC-IP-CIDR,192.168.1.20/32,DIRECT"));
  EXPECT_TRUE(IsDeviceLine("src-ip-cidr,fd00::20/128,Proxy"));
  EXPECT_FALSE(IsDeviceLine("SRC-IP-CIDR,192.168.1.0/24,DIRECT"));
  EXPECT_FALSE(IsDeviceLine("IP-CIDR,192.168.1.20/32,DIRECT"));
  EXPECT_FALSE(IsDeviceLine("SRC-IP-CIDR,192.168.1.20/32"));  // does not parse

  // The order holds for an empty list and for one without device lines. It breaks as soon as a
  // device line follows anything else, and an unparsable line counts as something else.
  const std::string dev = "SRC-IP-CIDR,10.0.0.2/32,DIRECT";
  struct Case {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{}, true},
      {{"DOMAIN,a.b,DIRECT", "MATCH,DIRECT"}, true},
      {{dev, dev, "DOMAIN,a.b,DIRECT", "MATCH,DIRECT"}, true},
      {{dev, "DOMAIN,a.b,DIRECT", dev}, false},
      {{"not a rule", dev}, false},
  };
  // PrintToString puts the whole list into the failure text, since these cases have no name of
  // their own.
  for (const auto& c : cases) EXPECT_EQ(DevicesFirst(c.lines), c.want) << testing::PrintToString(c.lines);
}

// The key raises the type to upper case and lowers the value, so "geosite,YouTube" and
// "GEOSITE,youtube" meet in one map entry. The lookups use at(), which throws on a key that is not
// there and so fails the test rather than comparing with an empty name.
TEST(RuleOrder, RuleKeyIgnoresCase) {
  EXPECT_EQ(RuleKey("geosite", "YouTube"), "GEOSITE,youtube");
  const auto cats = CategoryOf();
  const profile::Rule yt = Parsed("geosite,YouTube,Proxy");
  EXPECT_EQ(cats.at(RuleKey(yt.type, yt.value)), "streaming");
  const profile::Rule tg = Parsed("IP-CIDR,91.108.0.0/16,Proxy");
  EXPECT_EQ(cats.at(RuleKey(tg.type, tg.value)), "telegram");
}

// Two counts over the same list. ZoneStart runs past domain rules too, while LeadingRun stops at
// the first type outside kLeadingTypes. For a device line, PROCESS-NAME, DOMAIN and GEOSITE the
// zone is 3, since GEOSITE ends it, and the leading run is 2, since DOMAIN already ends that one.
TEST(RuleOrder, LeadingRun) {
  const std::string dev = "SRC-IP-CIDR,10.0.0.2/32,DIRECT";
  struct Case {
    // A DOMAIN line at the very top gives a leading run of 0 even when a PROCESS-NAME line
    // follows, because only an unbroken run from index 0 counts. The lower-case "domain-suffix"
    // row shows that types are compared without regard to case here.
    std::vector<std::string> lines;
    std::size_t zone, leading;
  } cases[] = {
      {{}, 0, 0},
      {{dev, "PROCESS-NAME,x,DIRECT", "DOMAIN,a.b,DIRECT", "GEOSITE,cn,DIRECT"}, 3, 2},
      {{"IN-USER,work,DIRECT", "PROCESS-PATH,/bin/x,DIRECT", "DOMAIN-REGEX,^a,DIRECT"}, 3, 2},
      {{"DOMAIN,a.b,DIRECT", "PROCESS-NAME,x,DIRECT"}, 2, 0},
      {{"PROCESS-NAME,x,DIRECT", "DOMAIN,bad", "DOMAIN,a.b,DIRECT"}, 1, 1},  // a broken line ends the run
      {{dev, dev}, 2, 2},
      {{"domain-suffix,a.b,DIRECT", "MATCH,DIRECT"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    EXPECT_EQ(ZoneStart(c.lines), c.zone);
    EXPECT_EQ(LeadingRun(c.lines, kLeadingTypes), c.leading);
  }
}

// Limits an insert position so that nothing lands behind a final MATCH. Two lines ending in MATCH
// give 1 for positions 1, 2 and 5. Three lines without MATCH give 3 for position 5, which is the
// plain end of the list. Smaller positions pass unchanged.
TEST(RuleOrder, BeforeMatch) {
  const std::vector<std::string> with_match = {"DOMAIN,a.b,DIRECT", "MATCH,Proxy"};
  const std::vector<std::string> without = {"DOMAIN,a.b,DIRECT", "DOMAIN,c.d,DIRECT", "GEOIP,cn,DIRECT"};
  struct Case {
    const std::vector<std::string>* lines;
    std::size_t at, want;
  } cases[] = {
      {&with_match, 2, 1}, {&with_match, 5, 1}, {&with_match, 1, 1}, {&with_match, 0, 0},
      {&without, 5, 3},    {&without, 3, 3},    {&without, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(BeforeMatch(*c.lines, c.at), c.want) << c.at;
  // An empty list has no last line to look at and must give 0 whatever is asked. A list holding
  // only MATCH also gives 0, so the new line goes in front of it.
  EXPECT_EQ(BeforeMatch({}, 0), 0u);
  EXPECT_EQ(BeforeMatch({}, 4), 0u);
  EXPECT_EQ(BeforeMatch({"MATCH,Proxy"}, 1), 0u);
}

// These texts are what a client sees as the suggestion of a refused line, so they are compared
// word for word. The refusal tests below expect the same strings from the add route.
TEST(RuleOrder, RuleHint) {
  const std::string general =
      "format: TYPE,VALUE,POLICY e.g. DOMAIN-SUFFIX,example.com,Proxy (`ostrel rule types` lists types)";
  // RULE-SET and SUB-RULE keep the word VALUE where other types show a sample. An empty or unknown
  // type gets the general line, which points to the command that lists the types.
  struct Case {
    std::string type, want;
  } cases[] = {
      {"DOMAIN", "format: DOMAIN,www.example.com,Proxy"},
      {"DOMAIN-SUFFIX", "format: DOMAIN-SUFFIX,example.com,Proxy"},
      {"DOMAIN-KEYWORD", "format: DOMAIN-KEYWORD,google,Proxy"},
      {"DOMAIN-REGEX", "format: DOMAIN-REGEX,^api\\d*\\.example\\.com$,Proxy"},
      {"IP-CIDR", "format: IP-CIDR,10.0.0.0/8,Proxy"},
      {"SRC-IP-CIDR", "format: SRC-IP-CIDR,192.168.1.20/32,Proxy"},
      {"GEOIP", "format: GEOIP,cn,Proxy"},
      {"GEOSITE", "format: GEOSITE,google,Proxy"},
      {"PROCESS-NAME", "format: PROCESS-NAME,Telegram,Proxy"},
      {"PROCESS-PATH", "format: PROCESS-PATH,/Applications/Telegram.app/Contents/MacOS/Telegram,Proxy"},
      {"DST-PORT", "format: DST-PORT,443,Proxy"},
      {"SRC-PORT", "format: SRC-PORT,50000-51000,Proxy"},
      {"PROTOCOL", "format: PROTOCOL,QUIC,Proxy"},
      {"IP-ASN", "format: IP-ASN,13335,Proxy"},
      {"SUBNET", "format: SUBNET,ROUTER:192.168.1.1,Proxy"},
      {"NETWORK", "format: NETWORK,udp,Proxy"},
      {"RULE-SET", "format: RULE-SET,VALUE,Proxy"},
      {"IN-USER", "format: IN-USER,work,Proxy"},
      {"IN-NAME", "format: IN-NAME,work,Proxy"},
      {"IN-PORT", "format: IN-PORT,7920,Proxy"},
      {"IN-TYPE", "format: IN-TYPE,socks,Proxy"},
      {"AND", "format: AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),Proxy"},
      {"OR", "format: OR,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),Proxy"},
      {"NOT", "format: NOT,((DOMAIN-SUFFIX,example.com)),Proxy"},
      {"SUB-RULE", "format: SUB-RULE,VALUE,Proxy"},
      {"MATCH", "format: MATCH,Proxy"},
      {"", general},
      {"USER-AGENT", general},
      {"domain", general},  // types are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(RuleHint(c.type), c.want) << c.type;
}

// The category map is asked with type and value together: GEOSITE,youtube is "category", but
// GEOSITE,other falls through to "manual". The prefix length matters as well, as a /32 source is
// "device" and a /24 is "manual".
TEST(RuleOrder, RuleSource) {
  const auto cats = CategoryOf();
  struct Case {
    std::string line, want;
  } cases[] = {
      {"GEOSITE,youtube,Proxy", "category"},  {"GEOIP,cn,DIRECT", "category"},
      {"GEOSITE,other,Proxy", "manual"},      {"SRC-IP-CIDR,10.0.0.2/32,DIRECT", "device"},
      {"SRC-IP-CIDR,10.0.0.0/24,DIRECT", "manual"}, {"MATCH,Proxy", "final"},
      {"PROCESS-NAME,curl,DIRECT", "app"},    {"PROCESS-PATH,/usr/bin/curl,DIRECT", "app"},
      {"IN-USER,work,DIRECT", "browser"},     {"DOMAIN,a.test,DIRECT", "site"},
      {"DOMAIN-SUFFIX,a.test,DIRECT", "site"}, {"DOMAIN-KEYWORD,a,DIRECT", "manual"},
      {"RULE-SET,ads,REJECT", "list"},        {"DST-PORT,443,DIRECT", "manual"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleSource(cats, Parsed(c.line)), c.want) << c.line;
}

// --- The service ---

std::string ProfileWith(const std::vector<std::string>& rules, const std::string& extra = "") {
  // Supplies the names that the rules in the tests refer to: nodes n1 and n2, the group Proxy, the
  // rule set ads and the sub-rule table lan. Renaming one of them turns accepted lines into
  // unknown names in many cases.
  std::string yaml = strfmt::Sprintf(
      "mode: rule\nlisten: %s\nbrowser_listen: %s\n"
      "proxies:\n  - {name: n1, type: socks, server: 127.0.0.1, port: 1}\n"
      "  - {name: n2, type: socks, server: 127.0.0.1, port: 2}\n"
      "groups:\n  - {name: Proxy, type: select, proxies: [n1, n2, DIRECT]}\n"
      "rule_sets:\n  - {name: ads, url: 'http://127.0.0.1:9/ads.list', format: list}\n"
      "sub_rules:\n  lan: ['MATCH,DIRECT']\n",
      FreeListen(), FreeListen());
  // The extra text is pasted in as it is, just before "rules:", so it must be a complete top-level
  // block that ends with a newline.
  yaml += extra;
  yaml += "rules:\n";
  // Rules are written in single quotes without escaping, so a line passed in must not hold a
  // single quote itself.
  for (const auto& r : rules) yaml += "  - '" + r + "'\n";
  // Without the "[]" an empty list would leave "rules:" with no value, which YAML reads as null
  // and not as an empty list.
  if (rules.empty()) yaml += "  []\n";
  return yaml;
}

// Holds one service over one temporary folder. A test may call Open several times; the service is
// replaced but the folder stays, so files other than profile.yaml carry over from one Open to the
// next. The folder is declared before the service and is therefore destroyed after it.
class RulesTest : public ::testing::Test {
 protected:
  // The engine is stopped before the service goes, and the service is dropped while the folder
  // still exists.
  void TearDown() override {
    // The pointer is null when no Open succeeded, for instance after a failed Service::New, so it
    // is tested before the engine is asked.
    if (svc_ && svc_->Engine()->Running()) (void)svc_->Stop();
    svc_.reset();
  }

  void Open(const std::string& yaml, std::shared_ptr<core::Core> engine = std::make_shared<FakeEngine>()) {
    // The old service has to be gone before its profile file is overwritten and a second service
    // is opened on the same folder.
    svc_.reset();
    WriteFile(home_.path / "profile.yaml", yaml);
    auto s = Service::New(FakeOptions(home_.path, std::move(engine)));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  void OpenRules(const std::vector<std::string>& rules) { Open(ProfileWith(rules)); }

  // Sends the body as JSON text, so a test covers the decoding of the request, the status code and
  // the encoded answer along with the operation itself.
  std::pair<int, tree::Tree> Post(const std::string& path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", path, "", tree::WriteJSON(body));
  }
  // Reads the rules from the live profile, not from an answer, so a test can tell what was stored
  // from what was reported.
  std::vector<std::string> Lines() { return svc_->CurrentProfile().rules; }

  TempHome home_;
  std::unique_ptr<Service> svc_;
};

// Both are /32 sources and so count as device lines. The second one routes to n1, so it is only
// valid in a profile that has that node, such as the one ProfileWith writes.
const std::string kDev1 = "SRC-IP-CIDR,192.168.1.20/32,DIRECT";
const std::string kDev2 = "SRC-IP-CIDR,192.168.1.21/32,n1";

// Each case opens its own service, asks for a dry run and then sends the same body for real. The
// dry run must leave revision and lines alone and still announce the summary that the real change
// gives.
TEST_F(RulesTest, AddPlacesTheLine) {
  // The three starting lists: no device lines, a block of two device lines, and one without a
  // final MATCH, where the end of the list is a valid place.
  const std::vector<std::string> plain = {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "MATCH,Proxy"};
  const std::vector<std::string> devices = {kDev1, kDev2, "DOMAIN,a.test,n1", "MATCH,Proxy"};
  const std::vector<std::string> no_match = {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2"};
  // A missing position means the first place after the device lines: 0 for the plain list, 2 for
  // the one with two devices. Position -1 means the end, still before MATCH. A device rule sent to
  // 9 is pulled back to 2, the end of its block. In "replacing" the old line sits at 5 and differs
  // in case, yet it is removed and the new line goes to 1. An empty summary here is not compared.
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    tree::Tree body;
    std::vector<std::string> want;
    std::string code, summary;
  } cases[] = {
      {"no position", plain, {{"rule", "DOMAIN,c.test,DIRECT"}},
       {"DOMAIN,c.test,DIRECT", "DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "MATCH,Proxy"}, "rule.added",
       "rule \"DOMAIN,c.test,DIRECT\" added at 0"},
      {"minus one", plain, {{"rule", " DOMAIN,c.test,DIRECT "}, {"position", -1}},
       {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "DOMAIN,c.test,DIRECT", "MATCH,Proxy"}, "rule.added",
       "rule \"DOMAIN,c.test,DIRECT\" added at 2"},
      {"past MATCH", plain, {{"rule", "DOMAIN,c.test,DIRECT"}, {"position", 3}},
       {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "DOMAIN,c.test,DIRECT", "MATCH,Proxy"}, "rule.added", ""},
      {"inside", plain, {{"rule", "DOMAIN,c.test,DIRECT"}, {"position", 1}},
       {"DOMAIN,a.test,n1", "DOMAIN,c.test,DIRECT", "DOMAIN,b.test,n2", "MATCH,Proxy"}, "rule.added", ""},
      {"after the devices", devices, {{"rule", "DOMAIN,c.test,DIRECT"}},
       {kDev1, kDev2, "DOMAIN,c.test,DIRECT", "DOMAIN,a.test,n1", "MATCH,Proxy"}, "rule.added",
       "rule \"DOMAIN,c.test,DIRECT\" added at 2"},
      {"device joins the block", devices, {{"rule", "SRC-IP-CIDR,192.168.1.22/32,n2"}, {"position", 9}},
       {kDev1, kDev2, "SRC-IP-CIDR,192.168.1.22/32,n2", "DOMAIN,a.test,n1", "MATCH,Proxy"}, "rule.added", ""},
      {"device inside the block", devices, {{"rule", "SRC-IP-CIDR,192.168.1.22/32,n2"}, {"position", 1}},
       {kDev1, "SRC-IP-CIDR,192.168.1.22/32,n2", kDev2, "DOMAIN,a.test,n1", "MATCH,Proxy"}, "rule.added", ""},
      {"no MATCH", no_match, {{"rule", "DOMAIN,c.test,DIRECT"}, {"position", -1}},
       {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "DOMAIN,c.test,DIRECT"}, "rule.added", ""},
      {"replacing",
       {"DOMAIN,a.test,n1", "DOMAIN,b.test,n2", "GEOIP,cn,DIRECT", "DST-PORT,22,n1", "IP-CIDR,10.0.0.0/8,DIRECT",
        "domain-suffix,SITE.TEST,Proxy", "MATCH,Proxy"},
       {{"rule", "DOMAIN-SUFFIX,site.test,DIRECT"}, {"position", 1}},
       {"DOMAIN,a.test,n1", "DOMAIN-SUFFIX,site.test,DIRECT", "DOMAIN,b.test,n2", "GEOIP,cn,DIRECT", "DST-PORT,22,n1",
        "IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,Proxy"},
       "rule.added_replacing",
       "rule \"DOMAIN-SUFFIX,site.test,DIRECT\" added at 1, replacing domain-suffix,SITE.TEST,Proxy"},
      {"same type only", plain, {{"rule", "DOMAIN-SUFFIX,a.test,DIRECT"}, {"position", 1}},
       {"DOMAIN,a.test,n1", "DOMAIN-SUFFIX,a.test,DIRECT", "DOMAIN,b.test,n2", "MATCH,Proxy"}, "rule.added", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRules(c.rules);
    const std::string rev = svc_->CurrentRevision();
    // A copy, so that the real request below goes out without the flag.
    tree::Tree dry = c.body;
    dry["dry_run"] = true;
    auto [dry_status, dry_change] = Post("/v1/rules/add", dry);
    ASSERT_EQ(dry_status, 200) << tree::WriteJSON(dry_change);
    EXPECT_TRUE(dry_change.value("dry_run", false));
    // A dry run answers with the revision in force, not with one the change would get.
    EXPECT_EQ(dry_change.value("revision", ""), rev);
    EXPECT_EQ(Lines(), c.rules);

    // Runs on the state the dry run left, which the checks above have shown to be the starting
    // one.
    auto [status, change] = Post("/v1/rules/add", c.body);
    ASSERT_EQ(status, 200) << tree::WriteJSON(change);
    EXPECT_EQ(Lines(), c.want);
    EXPECT_EQ(change.value("summary_code", ""), c.code);
    if (!c.summary.empty()) {
      EXPECT_EQ(change.value("summary", ""), c.summary);
    }
    EXPECT_TRUE(change.value("applied", false));
    EXPECT_NE(change.value("revision", ""), rev);
    // Compared for every case, also those without an expected text, so preview and real run cannot
    // drift apart.
    EXPECT_EQ(dry_change.value("summary", ""), change.value("summary", ""));
  }
}

// One service serves the whole table, so the indexes in it rely on no request having taken effect:
// 0 is the device line, 1 and 2 are the domains, 3 is MATCH. A case that went through would shift
// the ground for the later ones.
TEST_F(RulesTest, RefusalsChangeNothing) {
  const std::vector<std::string> rules = {kDev1, "DOMAIN,a.test,n1", "DOMAIN,b.test,n1", "MATCH,Proxy"};
  OpenRules(rules);
  const std::string before = svc_->CurrentRevision();
  // Malformed or misplaced rules give 400, names the profile does not have give 422, and a rule
  // that is not there gives 404. An empty message or suggestion is not compared. The AND line with
  // both "nope" and "nowhere" unknown pins the order of checks: the policy is reported before the
  // rule set. Group names are compared exactly, so "proxy" is not Proxy.
  struct Case {
    std::string path;
    tree::Tree body;
    int status;
    std::string message, suggestion;
  } cases[] = {
      {"/v1/rules/add", {{"rule", "DOMAIN,,n1"}}, 400, "", "format: DOMAIN,www.example.com,Proxy"},
      {"/v1/rules/add", {{"rule", ""}}, 400, "",
       "format: TYPE,VALUE,POLICY e.g. DOMAIN-SUFFIX,example.com,Proxy (`ostrel rule types` lists types)"},
      {"/v1/rules/add", {{"rule", "MATCH,DIRECT"}}, 400, "MATCH cannot be added; the profile already ends with one",
       "edit the final rule to change where everything else goes"},
      {"/v1/rules/add", {{"rule", "DOMAIN,x.test,proxy"}}, 422, "unknown policy \"proxy\"",
       "use DIRECT, REJECT, a group or a node (`ostrel rule types` lists them)"},
      {"/v1/rules/add", {{"rule", "AND,((RULE-SET,nope),(NETWORK,udp)),nowhere"}}, 422, "unknown policy \"nowhere\"",
       ""},
      {"/v1/rules/add", {{"rule", "AND,((RULE-SET,nope),(NETWORK,udp)),Proxy"}}, 422, "unknown rule set \"nope\"",
       "add the rule list on the Sites page or with `ostrel rulelist add` first"},
      {"/v1/rules/add", {{"rule", "SUB-RULE,(NETWORK,udp),wan"}}, 422, "unknown sub-rule table \"wan\"",
       "`ostrel subrule list` shows the tables; `ostrel subrule set` adds one"},
      {"/v1/rules/add", {{"rule", "SRC-IP-CIDR,10.0.0.9/32,n1"}, {"for", "1h"}}, 400,
       "a device rule cannot be temporary", ""},
      {"/v1/rules/update", {{"index", 3}, {"rule", "DOMAIN,a.test,n1"}}, 400, "the final rule must stay MATCH",
       "change only its policy, e.g. MATCH,Proxy"},
      {"/v1/rules/update", {{"index", 1}, {"rule", "MATCH,n1"}}, 400, "MATCH can only be the final rule",
       "edit the final rule to change where everything else goes"},
      {"/v1/rules/update", {{"index", 4}, {"rule", "DOMAIN,a.test,n1"}}, 404, "no rule at index 4",
       "`ostrel rule list` shows rules and indexes"},
      {"/v1/rules/update", {{"index", 2}, {"rule", "SRC-IP-CIDR,10.0.0.9/32,n1"}}, 400,
       "rule 2 would break the device rules' place at the top",
       "device rules come first; remove this rule and add the new one instead"},
      {"/v1/rules/move", {{"from", 0}, {"to", 1}}, 400, "cannot move rule 0 to 1: device rules come first",
       "device rules stay at 0-0; move other rules to 1 or below"},
      {"/v1/rules/move", {{"from", 1}, {"to", 3}}, 400, "cannot move rule 1 to 3",
       "indexes run 0-2; the final MATCH rule stays last"},
      {"/v1/rules/remove", {{"rule", "DOMAIN,zzz.test,n1"}}, 404, "rule not found",
       "`ostrel rule list` shows rules and indexes"},
      {"/v1/rules/remove", {{"index", 4}, {"rule", "DOMAIN,a.test,n1"}}, 404, "rule not found", ""},
      {"/v1/rules/remove", tree::Tree::object(), 404, "rule not found", ""},
  };
  for (const auto& c : cases) {
    // A dry run must be refused with the same status and texts as the real request; a preview that
    // passes where the change fails would mislead.
    for (bool dry : {false, true}) {
      tree::Tree body = c.body;
      if (dry) body["dry_run"] = true;
      SCOPED_TRACE(c.path + " " + tree::WriteJSON(body));
      auto [status, err] = Post(c.path, body);
      EXPECT_EQ(status, c.status) << tree::WriteJSON(err);
      if (!c.message.empty()) {
        EXPECT_EQ(err.value("message", ""), c.message);
      }
      if (!c.suggestion.empty()) {
        EXPECT_EQ(err.value("suggestion", ""), c.suggestion);
      }
      // The default is true, so an answer that lacks the field fails as well.
      EXPECT_FALSE(err.value("retryable", true));
    }
  }
  // Checked once after the table. The revision also catches a write that happens to leave the same
  // lines.
  EXPECT_EQ(svc_->CurrentRevision(), before);
  EXPECT_EQ(Lines(), rules);
}

// Ten lines, with MATCH at index 9, so moves may use 0 to 8 only.
TEST_F(RulesTest, MoveKeepsMatchLast) {
  std::vector<std::string> rules;
  for (int i = 0; i < 9; ++i) rules.push_back(strfmt::Sprintf("DOMAIN,r%d.test,n1", i));
  rules.push_back("MATCH,Proxy");
  OpenRules(rules);
  auto [status, change] = Post("/v1/rules/move", {{"from", 3}, {"to", 7}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(change);
  EXPECT_EQ(change.value("summary", ""), "rule \"DOMAIN,r3.test,n1\" moved to 7");
  // The target index counts in the list after the line is taken out. Without r3 the line r7 sits
  // at 6, so inserting at 7 puts r3 between r7 and r8.
  std::vector<std::string> want = rules;
  want.erase(want.begin() + 3);
  want.insert(want.begin() + 7, "DOMAIN,r3.test,n1");
  EXPECT_EQ(Lines(), want);
  // Index 9 is the place of MATCH and is refused as a target; a negative source is refused too.
  EXPECT_EQ(Post("/v1/rules/move", {{"from", 3}, {"to", 9}}).first, 400);
  EXPECT_EQ(Post("/v1/rules/move", {{"from", -1}, {"to", 0}}).first, 400);
  // A move to its own place still runs the transaction.
  auto [same_status, same] = Post("/v1/rules/move", {{"from", 2}, {"to", 2}});
  EXPECT_EQ(same_status, 200);
  // The default is true, so the answer has to say "changed": false in so many words.
  EXPECT_FALSE(same.value("changed", true));
  EXPECT_EQ(Lines(), want);

  OpenRules(std::vector<std::string>{"MATCH,Proxy"});
  auto [only, err] = Post("/v1/rules/move", {{"from", 0}, {"to", 0}});
  EXPECT_EQ(only, 400);
  // The upper bound is the line count less MATCH less one, here 1 - 1 - 1 = -1, and it is printed
  // as it comes out. With MATCH alone nothing can be moved, not even to its own place.
  EXPECT_EQ(err.value("suggestion", ""), "indexes run 0--1; the final MATCH rule stays last");

  // Device rules already out of place may be reordered freely.
  OpenRules({"DOMAIN,a.test,n1", kDev1, "DOMAIN,b.test,n1"});
  // There is no MATCH in this list, so index 2, its last line, is an allowed target. The move
  // happens to bring the device line to the top.
  EXPECT_EQ(Post("/v1/rules/move", {{"from", 0}, {"to", 2}}).first, 200);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kDev1, "DOMAIN,b.test,n1", "DOMAIN,a.test,n1"}));
}

// The text is compared by its parts, without regard to case or to spaces around the commas, and
// that includes the policy: "N1" finds n1. This is looser than adding, where a policy name has to
// match exactly.
TEST_F(RulesTest, RemoveByTextOrIndex) {
  OpenRules({kDev1, "DOMAIN-SUFFIX,Site.Test,n1", "DOMAIN,b.test,n2", "MATCH,Proxy"});
  auto [status, change] = Post("/v1/rules/remove", {{"rule", "domain-suffix , site.test , N1"}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(change);
  // The summary quotes the stored line, not the text that was sent.
  EXPECT_EQ(change.value("summary", ""), "rule \"DOMAIN-SUFFIX,Site.Test,n1\" removed");
  EXPECT_EQ(Lines(), (std::vector<std::string>{kDev1, "DOMAIN,b.test,n2", "MATCH,Proxy"}));
  // The index wins over the text; nothing refuses a device rule or MATCH.
  EXPECT_EQ(Post("/v1/rules/remove", {{"index", 0}, {"rule", "DOMAIN,b.test,n2"}}).first, 200);
  // The text named the line at index 1, which is still there; the device line at index 0 went
  // instead.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"DOMAIN,b.test,n2", "MATCH,Proxy"}));
  // With the device line gone, index 1 is MATCH. The profile is accepted without a final rule.
  EXPECT_EQ(Post("/v1/rules/remove", {{"index", 1}}).first, 200);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"DOMAIN,b.test,n2"}));
}

// Sending the same line again, spaces aside, ends before any transaction. A real replacement must
// keep the device block in one piece at the top.
TEST_F(RulesTest, UpdateReplacesOrAnswersUnchanged) {
  OpenRules({kDev1, kDev2, "DOMAIN,a.test,n1", "MATCH,Proxy"});
  const std::string rev = svc_->CurrentRevision();
  for (bool dry : {false, true}) {
    tree::Tree body = {{"index", 2}, {"rule", "  DOMAIN,a.test,n1  "}, {"dry_run", dry}};
    auto [status, change] = Post("/v1/rules/update", body);
    ASSERT_EQ(status, 200) << tree::WriteJSON(change);
    EXPECT_EQ(change.value("summary_code", ""), "rule.unchanged");
    EXPECT_EQ(change.value("summary", ""), "rule 2 unchanged");
    // The default "x" tells a missing field from the empty revision that an unchanged answer
    // carries.
    EXPECT_EQ(change.value("revision", "x"), "");
    EXPECT_FALSE(change.value("changed", true));
    // An unchanged answer does not carry the dry-run mark, even when a dry run was asked for.
    EXPECT_FALSE(change.value("dry_run", true));
  }
  EXPECT_EQ(svc_->CurrentRevision(), rev);

  // The final rule may change its policy as long as it stays MATCH. The line is stored as typed,
  // so "direct" is not rewritten to DIRECT.
  auto [status, change] = Post("/v1/rules/update", {{"index", 3}, {"rule", "MATCH,direct"}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(change);
  EXPECT_EQ(change.value("summary", ""), "rule 3 \"MATCH,Proxy\" replaced by \"MATCH,direct\"");
  EXPECT_EQ(Lines().back(), "MATCH,direct");
  // A device rule at the block's end extends it; a plain rule on its last
  // line shortens it.
  EXPECT_EQ(Post("/v1/rules/update", {{"index", 2}, {"rule", "SRC-IP-CIDR,10.1.1.1/32,n2"}}).first, 200);
  // Index 2 became the third device line one step earlier. As the last of the block it can turn
  // into a plain rule without leaving a device line behind it.
  EXPECT_EQ(Post("/v1/rules/update", {{"index", 2}, {"rule", "DOMAIN,c.test,n2"}}).first, 200);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kDev1, kDev2, "DOMAIN,c.test,n2", "MATCH,direct"}));
  EXPECT_EQ(Post("/v1/rules/update", {{"index", 1}, {"rule", "DOMAIN,c.test,n2"}}).first, 200);
  // Index 1 is now a plain rule, so a device line at index 2 would stand below it and is refused.
  EXPECT_EQ(Post("/v1/rules/update", {{"index", 2}, {"rule", kDev2}}).first, 400);
}

// The profile's own lines and the lines from overrides are listed apart. A line that an override
// deletes stays in the list with the name of that override, so the indexes keep matching the saved
// profile.
TEST_F(RulesTest, ListingMarksSourcesAndOverrides) {
  const std::string overrides =
      "overrides:\n"
      "  - name: extra\n"
      "    scope: all\n"
      "    rules:\n"
      "      prepend: ['DOMAIN,o1.test,n1', 'DOMAIN,o2.test,n2']\n"
      "      append: ['DOMAIN,o3.test,DIRECT']\n"
      "      delete: ['DOMAIN,gone.test,n1']\n";
  Open(ProfileWith({"GEOSITE,youtube,Proxy", "DOMAIN,a.test,n1", "DST-PORT,22,n1", "not a rule",
                    "DOMAIN,gone.test,n1", "MATCH,Proxy"},
                   overrides));
  auto [status, list] = ServeRoute(*svc_, "GET", "/v1/rules");
  ASSERT_EQ(status, 200) << tree::WriteJSON(list);
  const tree::Tree& rules = list["rules"];
  ASSERT_EQ(rules.size(), 6u);
  std::vector<std::string> sources;
  // The default "-" stands for a row without a source, which is what the line that does not parse
  // is expected to give.
  for (const auto& r : rules) sources.push_back(r.value("source", "-"));
  EXPECT_EQ(sources, (std::vector<std::string>{"category", "site", "manual", "-", "site", "final"}));
  EXPECT_EQ(rules[3].value("line", ""), "not a rule");
  EXPECT_FALSE(rules[3].value("error", "").empty());
  // A line that does not parse still gets a type: its text in upper case. It has no comma, so the
  // whole line is taken.
  EXPECT_EQ(rules[3].value("type", "x"), "NOT A RULE");
  EXPECT_EQ(rules[4].value("removed_by", ""), "extra");
  EXPECT_FALSE(rules[1].contains("removed_by"));
  EXPECT_EQ(rules[0].value("policy", ""), "Proxy");

  const tree::Tree& added = list["overrides"];
  ASSERT_EQ(added.size(), 3u) << tree::WriteJSON(list);
  // "before" is an index into the profile's own list, naming the line the added one goes in front
  // of. Prepended lines have 0. The appended one has 5, the index of MATCH, since appended rules
  // must still come before it.
  struct Want {
    std::string line;
    std::int64_t before;
  } want[] = {{"DOMAIN,o1.test,n1", 0}, {"DOMAIN,o2.test,n2", 0}, {"DOMAIN,o3.test,DIRECT", 5}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(added[i].value("line", ""), want[i].line);
    EXPECT_EQ(added[i].value("before", -1), want[i].before);
    EXPECT_EQ(added[i].value("override", ""), "extra");
  }

  // An override that fails its check shows neither part.
  Open(ProfileWith({"DOMAIN,gone.test,n1", "MATCH,Proxy"},
                   "overrides:\n  - name: bad\n    scope: all\n    rules:\n      prepend: ['MATCH,DIRECT']\n"
                   "      delete: ['DOMAIN,gone.test,n1']\n"));
  auto [bad_status, bad] = ServeRoute(*svc_, "GET", "/v1/rules");
  ASSERT_EQ(bad_status, 200);
  // The prepended MATCH fails the check, and the delete beside it, valid on its own, is dropped
  // with it: an override counts as a whole.
  EXPECT_FALSE(bad.contains("overrides"));
  EXPECT_FALSE(bad["rules"][0].contains("removed_by"));

  OpenRules(std::vector<std::string>{});
  auto [empty_status, empty] = ServeRoute(*svc_, "GET", "/v1/rules");
  // The whole body is compared: "rules" must be an empty array and not null, and "overrides" must
  // be left out when there is nothing to show.
  EXPECT_EQ(tree::WriteJSON(empty), R"({"rules":[]})");
}

// The type list offers choices for a rule editor, and the check answers whether a line would be
// accepted. Neither changes the profile.
TEST_F(RulesTest, TypesAndChecks) {
  OpenRules({"DOMAIN,a.test,n1", "MATCH,Proxy"});
  auto [status, types] = ServeRoute(*svc_, "GET", "/v1/rules/types");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(types["types"].size(), 26u);
  EXPECT_EQ(types["types"][0].value("type", ""), "DOMAIN");
  EXPECT_EQ(types["types"][25].value("type", ""), "MATCH");
  // The order is part of the answer: the built-in policies, then groups, then nodes.
  EXPECT_EQ(types["policies"], tree::Tree({"DIRECT", "REJECT", "Proxy", "n1", "n2"}));
  EXPECT_EQ(types["groups"], tree::Tree({"Proxy"}));
  EXPECT_EQ(types["rule_sets"], tree::Tree({"ads"}));

  // Without an index the add check runs, with one the replace check for that row. MATCH,n2 is
  // therefore fine at 1, the final row, and refused at 0. REJECT-DROP passes although the policy
  // list above does not offer it, and "direct" passes in lower case.
  struct Case {
    tree::Tree body;
    bool ok;
    std::string error;
  } cases[] = {
      {{{"rule", "DOMAIN,x.test,direct"}}, true, ""},
      {{{"rule", "RULE-SET,ads,REJECT-DROP"}}, true, ""},
      {{{"rule", "SUB-RULE,(NETWORK,udp),lan"}}, true, ""},
      {{{"rule", "MATCH,n2"}, {"index", 1}}, true, ""},
      {{{"rule", "DOMAIN,x.test,proxy"}}, false, "unknown policy \"proxy\""},
      {{{"rule", "MATCH,n2"}, {"index", 0}}, false, "MATCH can only be the final rule"},
      {{{"rule", "DOMAIN,x.test,n1"}, {"index", -1}}, false, "no rule at index -1"},
      {{{"rule", "DOMAIN,x.test"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tree::WriteJSON(c.body));
    auto [st, r] = Post("/v1/rules/check", c.body);
    // A refused line is still a successful check, so the status is 200 in both outcomes.
    EXPECT_EQ(st, 200);
    // The default is the opposite of what is expected, so a missing "ok" fails in either
    // direction.
    EXPECT_EQ(r.value("ok", !c.ok), c.ok);
    EXPECT_EQ(r.contains("rule"), c.ok);
    if (c.ok) {
      // The accepted line comes back as sent, with "direct" still in lower case.
      EXPECT_EQ(r["rule"].value("line", ""), c.body.value("rule", ""));
    }
    if (!c.ok) {
      EXPECT_FALSE(r.value("suggestion", "").empty());
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.value("error", ""), c.error);
    }
  }

  // A profile that does not resolve still offers its own names.
  Open(ProfileWith({"DOMAIN,a.test,missing", "MATCH,Proxy"}));
  auto [bst, broken] = ServeRoute(*svc_, "GET", "/v1/rules/types");
  ASSERT_EQ(bst, 200);
  // The rule to "missing" keeps the profile from resolving, yet the list is the same as before,
  // because the names are then read from the profile itself.
  EXPECT_EQ(broken["policies"], tree::Tree({"DIRECT", "REJECT", "Proxy", "n1", "n2"}));
}

// The matched row goes back to the profile's own list, the temporary rule
// that laid it or the override that added it.
TEST_F(RulesTest, ExplainMapsTheRowBack) {
  // Nine lines: r0 to r6, the seven.test rule at index 7 and MATCH at 8. The override prepends one
  // more, so seven.test sits at row 8 of the laid list and has to be reported as 7.
  std::vector<std::string> rules;
  for (int i = 0; i < 7; ++i) rules.push_back(strfmt::Sprintf("DOMAIN,r%d.test,n1", i));
  rules.push_back("DOMAIN-SUFFIX,seven.test,n2");
  rules.push_back("MATCH,Proxy");
  Open(ProfileWith(rules, "overrides:\n  - name: extra\n    scope: all\n    rules:\n      prepend: ['DOMAIN,o1.test,n2']\n"));
  // Uses EXPECT so that the lambda can still return the body; on a wrong status the checks that
  // follow run on the error answer.
  auto explain = [&](const std::string& host) {
    auto [status, e] = Post("/v1/route/explain", {{"host", host}});
    EXPECT_EQ(status, 200) << tree::WriteJSON(e);
    return e;
  };
  tree::Tree e = explain("a.seven.test");
  EXPECT_EQ(e.value("rule_index", -1), 7);
  EXPECT_EQ(e.value("rule", ""), "DOMAIN-SUFFIX,seven.test,n2");
  EXPECT_EQ(e.value("node", ""), "n2");
  e = explain("o1.test");
  EXPECT_EQ(e.value("layer", ""), "override:extra");
  // A rule from an override has no row in the profile, so the index is left out instead of
  // pointing at an unrelated line.
  EXPECT_FALSE(e.contains("rule_index"));

  // Two temporary rules put further layers into the lay. The explanations below repeat the earlier
  // questions to show that the mapping back still gives the same answers.
  for (const char* line : {"DOMAIN,t1.test,n2", "DOMAIN-SUFFIX,t2.test,DIRECT"}) {
    auto [status, change] = Post("/v1/rules/add", {{"rule", line}, {"for", "1h"}});
    ASSERT_EQ(status, 200) << tree::WriteJSON(change);
    EXPECT_EQ(change.value("summary_code", ""), "rule.added_temp");
  }
  EXPECT_EQ(Lines(), rules);  // temporary rules are not lines of the profile
  e = explain("a.seven.test");
  EXPECT_EQ(e.value("rule_index", -1), 7);
  // A rule from the profile's own list names no layer, even when layers are laid.
  EXPECT_FALSE(e.contains("layer"));
  e = explain("o1.test");
  EXPECT_EQ(e.value("layer", ""), "override:extra");
  e = explain("t1.test");
  EXPECT_FALSE(e.contains("rule_index"));
  const std::string layer = e.value("layer", "");
  // An empty id would make the search below meaningless, so the test stops here.
  ASSERT_FALSE(layer.empty());
  bool found = false;
  // The id is looked up among the stored layers to prove that it belongs to this rule. The subject
  // is "rule:" and the line without its policy, so it also tells the t1 layer from the t2 one.
  for (const auto& l : DecodeLayers(svc_->StateCopy().layers)) found = found || (l.id == layer && l.subject == "rule:DOMAIN,t1.test");
  EXPECT_TRUE(found) << layer;

  auto [bad, err] = Post("/v1/route/explain", {{"host", "a.test"}, {"src_port", 70000}});
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err.value("message", ""), "source port must be between 1 and 65535");
  // With addresses given (or an address for a host) nothing is looked up.
  auto [ip_status, by_ip] = Post("/v1/route/explain", {{"host", "10.9.9.9"}, {"resolve", true}});
  EXPECT_EQ(ip_status, 200);
  // No rule here covers an address, so the request falls through to the final rule.
  EXPECT_EQ(by_ip.value("rule", ""), "MATCH,Proxy");
}

// An explanation has to end at a node, so a profile with an unknown policy is refused as a whole,
// even though the broken line is the very one this host would match.
TEST_F(RulesTest, ExplainRefusesAProfileThatDoesNotResolve) {
  Open(ProfileWith({"DOMAIN,a.test,missing", "MATCH,Proxy"}));
  auto [status, err] = Post("/v1/route/explain", {{"host", "a.test"}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(err.value("error", ""), "invalid");
}

// The engine's check gives one rule text per compiled route rule, so the
// rule owners line up with the laid rows.
TEST_F(RulesTest, EngineGivesOneTextPerCompiledRule) {
  // Mixes plain, logical, sub-table and process rules, since one text per rule must hold for the
  // different ways a line is compiled.
  Open(ProfileWith({"DOMAIN,a.test,n1", "AND,((DOMAIN-SUFFIX,b.test),(NETWORK,udp)),n2", "IP-CIDR,10.0.0.0/8,DIRECT",
                    "SUB-RULE,(NETWORK,udp),lan", "PROCESS-NAME,curl,n2", "MATCH,Proxy"}),
       std::make_shared<core::inproc::Core>());
  // Compiles the live profile without starting the engine. The result carries the engine's JSON
  // and, for the compiled route rules, the row of the laid list they came from.
  auto built = ServicePeer::Build(*svc_, svc_->CurrentProfile());
  ASSERT_TRUE(built) << built.error().message;
  auto* rc = dynamic_cast<core::RuleChecker*>(svc_->Engine().get());
  // The check is an optional interface of an engine; the cast gives null for one that does not
  // offer it.
  ASSERT_NE(rc, nullptr);
  auto texts = rc->CheckRules(built->json);
  ASSERT_TRUE(texts) << texts.error().message;
  // Texts and origins are paired by position, so one text too many or too few would credit the
  // later rules to the wrong rows.
  EXPECT_EQ(texts->size(), built->result.rule_origin.size());
  // A set, because only the presence of a row matters here, not its order or how often it appears.
  // Row 3, the SUB-RULE line, and row 5, MATCH, are not asked for.
  std::set<int> rows(built->result.rule_origin.begin(), built->result.rule_origin.end());
  for (int row : {0, 1, 2, 4}) EXPECT_TRUE(rows.contains(row)) << row;
  for (const auto& t : *texts) EXPECT_FALSE(t.empty());
}

}  // namespace
}  // namespace ostrel::daemon::rules
