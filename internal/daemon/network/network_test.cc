// Listeners, sub-rule tables and the DNS query on a real service over a
// temporary data folder, through the route table.

#include "internal/daemon/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/network/slice_fixture_test.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::network {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::HasSubstr;

// Each service test opens a real service on one sample profile, drives it with Get and Post, and
// compares the JSON answer with the live profile or the file on disk. The fixture's engine is a
// fake that records the DNS question it receives and returns whatever the test put in it, so no
// name is resolved on the network. Addresses come from freshly picked free ports, and a test that
// needs the same address twice must keep the string. The fake-IP range test calls its function
// directly and opens no service.
std::string Listen() { return "127.0.0.1:" + std::to_string(testenv::FreePort()); }

// Two listeners (one with users), two tables, and rules naming both: an
// IN-NAME inside a logical rule and a SUB-RULE at the top.
std::string YAML() {
  // The three addresses go, in order, to the main listener, "work" and "game". Tests rely on
  // "game" being the second listener, and on each table having exactly one user: "work" uses
  // office, the SUB-RULE line uses inner.
  return strfmt::Sprintf(R"(mode: rule
listen: %s
dns:
  direct: [223.5.5.5]
proxies:
  - {name: HK1, type: socks, server: 127.0.0.1, port: 1081}
listeners:
  - {name: work, type: mixed, listen: %s, rules: office}
  - name: game
    type: socks
    listen: %s
    users: [{username: player, password: s3cret}, {username: guest, password: "p w"}]
sub_rules:
  office: ["DOMAIN-SUFFIX,corp.test,DIRECT", "MATCH,HK1"]
  inner: ["MATCH,DIRECT"]
rules:
  - AND,((IN-NAME,game),(NETWORK,udp)),DIRECT
  - SUB-RULE,(NETWORK,tcp),inner
  - MATCH,DIRECT
)",
                         Listen(), Listen(), Listen());
}

// An engine that also answers DNS, with a canned answer.
class DNSEngine : public FakeEngine, public core::DNSResolver {
 public:
  // Records the question before deciding the outcome, so a test can check what was asked even when
  // the query is made to fail.
  failure::Result<core::DNSResponse> QueryDNS(const core::Context& ctx, std::string_view name,
                                              std::string_view qtype) override {
    std::lock_guard lock(mu);
    asked = std::string(name) + " " + std::string(qtype);
    // The deadline is kept as a point in time, not a remaining duration, so a test can compare it
    // with a time it took before the request.
    deadline = ctx.Deadline();
    // A non-empty failure text wins over the canned answer.
    if (!fail.empty()) return std::unexpected(failure::Error{.message = fail});
    return answer;
  }
  core::DNSResponse answer;
  // Empty means the query succeeds with the canned answer.
  std::string fail;
  // Name and type joined by one space, as in "img.cdn.test AAAA".
  std::string asked;
  // Stays empty until a query arrives, and also when that query's context has no deadline.
  std::optional<core::Context::Clock::time_point> deadline;
};

class NetworkTest : public SliceTest<DNSEngine> {
 protected:
  void Open(const std::string& yaml = YAML()) { OpenService(yaml); }
  // Reads the profile from disk, which shows what was persisted; CurrentProfile shows what the
  // service holds in memory.
  std::string Saved() { return testenv::ReadFile(home_ / "profile.yaml"); }
};

// Passwords appear for the exact text "true"; "1" and "TRUE" leave them hidden.
TEST_F(NetworkTest, ListingHidesPasswordsUnlessAskedExactly) {
  Open();
  for (const auto& [query, shown] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"secrets=true", true}, {"secrets=1", false}, {"secrets=TRUE", false}}) {
    SCOPED_TRACE(query);
    auto [status, body] = Get("/v1/listeners", query);
    ASSERT_EQ(status, 200) << tree::WriteJSON(body);
    ASSERT_EQ(body["listeners"].size(), 2u);
    const tree::Tree& users = body["listeners"][1]["users"];
    EXPECT_EQ(users[0]["password"], shown ? "s3cret" : "***");
    EXPECT_EQ(users[1]["password"], shown ? "p w" : "***");
    // The profile writes office first, but the listing gives table names in sorted order.
    EXPECT_EQ(body["sub_rules"], (tree::Tree{"inner", "office"}));
  }
}

TEST_F(NetworkTest, SendingAListedListenerBackKeepsItsPasswords) {
  Open();
  auto [s0, listed] = Get("/v1/listeners");
  // This copy carries "***" for both users, just as a client that never asked for secrets would
  // send it back.
  tree::Tree game = listed["listeners"][1];
  auto [s1, kept] = Post("/v1/listeners/set", {{"listener", game}});
  ASSERT_EQ(s1, 200) << tree::WriteJSON(kept);
  EXPECT_EQ(svc_->CurrentProfile().listeners[1].users[0].password, "s3cret");

  // Renamed, the hidden password has nothing to stand for.
  game["name"] = "game2";
  // Saved passwords are looked up by listener name, and nothing is saved under "game2", so the
  // placeholder is refused instead of being stored as a literal password.
  auto [s2, refused] = Post("/v1/listeners/set", {{"listener", game}});
  EXPECT_EQ(s2, 422) << tree::WriteJSON(refused);
  EXPECT_EQ(refused["reason_code"], "profile.secret_placeholder");
  // Still work and game: the refused request added nothing.
  EXPECT_EQ(svc_->CurrentProfile().listeners.size(), 2u);
}

// The cases share one service and run in order, so each accepted listener stays for the later
// ones. The bogus type in the first two cases shows the order of the checks: name, then listen
// address, then type.
TEST_F(NetworkTest, SetListenerChecksAndNormalises) {
  Open();
  // Kept in variables because the expected refusal texts repeat the address.
  const std::string open = "0.0.0.0:" + std::to_string(testenv::FreePort());
  const std::string any = ":" + std::to_string(testenv::FreePort());
  const std::string local = Listen();
  struct Case {
    tree::Tree body;
    int status;
    std::string message;  // a refusal's, or the stored type
  };
  for (const Case& c : std::vector<Case>{
           {{{"listener", {{"name", " "}, {"type", "bogus"}, {"listen", local}}}}, 400, "a listener needs a name"},
           {{{"listener", {{"name", "x"}, {"type", "bogus"}, {"listen", ""}}}}, 400,
            "listener \"x\" needs a listen address"},
           {{{"listener", {{"name", "x"}, {"type", "bogus"}, {"listen", local}}}}, 400,
            "unknown listener type \"bogus\""},
           {{{"listener", {{"name", " x "}, {"type", " SOCKS "}, {"listen", local}}}}, 200, "socks"},
           {{{"listener", {{"name", "y"}, {"type", ""}, {"listen", Listen()}}}}, 200, "mixed"},
           // Reachable from the LAN without a user: only when asked for.
           {{{"listener", {{"name", "lan"}, {"type", "http"}, {"listen", open}}}}, 400,
            "listener \"lan\" on " + open + " would let any device on the network use it without a password"},
           {{{"listener", {{"name", "lan"}, {"type", "http"}, {"listen", open}}}, {"open", true}}, 200, "http"},
           // An empty host listens on every address too.
           {{{"listener", {{"name", "any"}, {"listen", any}}}}, 400,
            "listener \"any\" on " + any + " would let any device on the network use it without a password"},
       }) {
    SCOPED_TRACE(tree::WriteJSON(c.body));
    auto [status, body] = Post("/v1/listeners/set", c.body);
    ASSERT_EQ(status, c.status) << tree::WriteJSON(body);
    if (status != 200) {
      EXPECT_EQ(body["message"], c.message);
      continue;
    }
    EXPECT_EQ(body["summary_code"], "listener.set");
    // The name is taken from the answer because the request's may carry spaces, as " x " does.
    const std::string name = body["summary_args"]["name"].get<std::string>();
    for (const profile::Listener& l : svc_->CurrentProfile().listeners) {
      if (l.name == name) {
        EXPECT_EQ(l.type, c.message);
      }
    }
  }
  // The two from the sample plus x, y and lan; the refused cases left nothing behind.
  EXPECT_EQ(svc_->CurrentProfile().listeners.size(), 5u);
  auto [s, bad] = Post("/v1/listeners/set", {{"listener", {{"name", " "}}}});
  EXPECT_EQ(bad["suggestion"], "pass the listener's name");
  auto [s2, type] = Post("/v1/listeners/set", {{"listener", {{"name", "z"}, {"type", "q"}, {"listen", local}}}});
  EXPECT_EQ(type["suggestion"], "use mixed, socks, http");
}

// Names match by exact case, so "Game" is not found while "game" is found but in use. The IN-NAME
// that holds "game" sits inside an AND rule, so the search has to look into nested conditions.
TEST_F(NetworkTest, RemovalsAreRefusedWhileNamed) {
  Open();
  const std::string before = Saved();
  struct Case {
    std::string path, name;
    int status;
    std::string message;
    std::vector<std::string> details;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/listeners/remove", "game", 422, "listener \"game\" is still named by 1 rule(s)",
            {"rule AND,((IN-NAME,game),(NETWORK,udp)),DIRECT"}},
           {"/v1/listeners/remove", "Game", 404, "no listener \"Game\"", {}},
           {"/v1/sub-rules/remove", "office", 422, "sub-rule table \"office\" is still in use (1 reference(s))",
            {"listener work"}},
           {"/v1/sub-rules/remove", "inner", 422, "sub-rule table \"inner\" is still in use (1 reference(s))",
            {"rule SUB-RULE,(NETWORK,tcp),inner"}},
           {"/v1/sub-rules/remove", "Inner", 404, "no sub-rule table \"Inner\"", {}},
       }) {
    SCOPED_TRACE(c.path + " " + c.name);
    auto [status, body] = Post(c.path, {{"name", c.name}});
    EXPECT_EQ(status, c.status) << tree::WriteJSON(body);
    EXPECT_EQ(body["message"], c.message);
    // The not-found cases list no details, so theirs are not compared.
    if (!c.details.empty()) {
      EXPECT_EQ(body["details"], tree::Tree(c.details));
    }
  }
  // Five refusals must leave the saved file identical, byte for byte.
  EXPECT_EQ(Saved(), before);

  // The order matters: work is the one listener using office, so the table can be removed once
  // work is gone.
  auto [s1, gone] = Post("/v1/listeners/remove", {{"name", "work"}});
  ASSERT_EQ(s1, 200) << tree::WriteJSON(gone);
  EXPECT_EQ(gone["summary"], "listener work removed");
  auto [s2, table] = Post("/v1/sub-rules/remove", {{"name", "office"}});
  ASSERT_EQ(s2, 200) << tree::WriteJSON(table);
  EXPECT_EQ(svc_->CurrentProfile().sub_rules.count("office"), 0u);
}

TEST_F(NetworkTest, SubRuleTablesListAndSet) {
  Open();
  auto [s0, list] = Get("/v1/sub-rules");
  ASSERT_EQ(s0, 200) << tree::WriteJSON(list);
  // Usage is part of the answer: inner is counted under one SUB-RULE rule, office names the
  // listener that uses it, and a kind of use that is absent has no key.
  EXPECT_EQ(list, tree::ReadJSON(R"([{"name":"inner","rules":["MATCH,DIRECT"],"sub_rules":1},
      {"name":"office","rules":["DOMAIN-SUFFIX,corp.test,DIRECT","MATCH,HK1"],"listeners":["work"]}])")
                      .value());

  // Both lines are blank and get dropped, which leaves an empty table under the trimmed name, not
  // a refusal.
  auto [s1, blank] = Post("/v1/sub-rules/set", {{"name", " empty "}, {"rules", {"  ", ""}}});
  ASSERT_EQ(s1, 200) << tree::WriteJSON(blank);
  EXPECT_EQ(blank["summary"], "sub-rule table empty set (0 rules)");
  EXPECT_EQ(svc_->CurrentProfile().sub_rules.at("empty"), std::vector<std::string>{});

  auto [s2, set] = Post("/v1/sub-rules/set", {{"name", "inner"}, {"rules", {" DOMAIN,a.test,HK1 ", "", "MATCH,DIRECT"}}});
  ASSERT_EQ(s2, 200) << tree::WriteJSON(set);
  // Three lines were sent and the blank one is not counted; the summary arguments are strings,
  // hence "2".
  EXPECT_EQ(set["summary_args"]["count"], "2");
  EXPECT_EQ(svc_->CurrentProfile().sub_rules.at("inner"), (std::vector<std::string>{"DOMAIN,a.test,HK1", "MATCH,DIRECT"}));

  auto [s3, unnamed] = Post("/v1/sub-rules/set", {{"name", " "}, {"rules", {"MATCH,DIRECT"}}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(unnamed["message"], "a sub-rule table needs a name");
}

TEST(FakeIPTest, Ranges) {
  for (const auto& [text, fake] : std::vector<std::pair<std::string, bool>>{
           {"198.18.0.0", true},   {"198.19.255.255", true}, {"198.20.0.0", false}, {"198.17.255.255", false},
           {"fc00::1", true},      {"fc00:3fff:ffff::1", true}, {"fc00:4000::", false}, {"fbff::1", false},
           {"::ffff:198.18.0.1", false}, {"198.18.0.1/32", false}, {"example.test", false}, {"", false},
       }) {
    EXPECT_EQ(IsFakeIP(text), fake) << text;
  }
}

TEST_F(NetworkTest, DNSQueryExplainsAndAsksTheEngine) {
  Open();
  // Stopped: the explanation alone.
  auto [s0, off] = Post("/v1/dns/query", {{"name", "WWW.Example.TEST."}});
  ASSERT_EQ(s0, 200) << tree::WriteJSON(off);
  // The name is lower-cased and loses its final dot, and a missing type becomes A.
  EXPECT_EQ(off["name"], "www.example.test");
  EXPECT_EQ(off["type"], "A");
  EXPECT_EQ(off["live"], false);
  EXPECT_EQ(off["live_error"], "the core is not running; start it to see the answer");

  auto [s1, ip] = Post("/v1/dns/query", {{"name", "10.0.0.1"}});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(ip["message"], "\"10.0.0.1\" is an IP address, not a name");

  // From here on the engine runs, so the queries below reach the fake.
  auto [sc, started] = Post("/v1/core/start", tree::Tree::object());
  ASSERT_EQ(sc, 200) << tree::WriteJSON(started);
  struct Case {
    std::vector<core::DNSRecord> answers;
    std::string fail;
    bool live, fake;
  };
  for (const Case& c : std::vector<Case>{
           {{{"a.test", "A", 1, "198.18.0.5"}}, "", true, true},
           {{{"a.test", "A", 60, "93.184.216.34"}, {"a.test", "AAAA", 60, "2001:db8::1"}}, "", true, false},
           // Only address records count, whatever another record holds.
           {{{"a.test", "TXT", 60, "198.18.0.5"}}, "", true, false},
           {{}, "context deadline exceeded", false, false},
       }) {
    engine_->answer = {.rcode = "NOERROR", .answers = c.answers};
    engine_->fail = c.fail;
    // Taken before the request, so the difference below also includes the time spent before the
    // engine is asked. The live query gets 6 s; the bound of 7 leaves one second for that.
    const auto asked_at = core::Context::Clock::now();
    auto [status, body] = Post("/v1/dns/query", {{"name", "Img.CDN.test."}, {"type", "aaaa"}});
    // The status is 200 even in the failing case: the engine's error is reported inside the
    // answer.
    ASSERT_EQ(status, 200) << tree::WriteJSON(body);
    EXPECT_EQ(engine_->asked, "img.cdn.test AAAA");
    ASSERT_TRUE(engine_->deadline.has_value());
    EXPECT_LE(*engine_->deadline - asked_at, std::chrono::seconds(7));
    EXPECT_EQ(body["live"], c.live);
    EXPECT_EQ(body["fake_ip"], c.fake);
    // A successful query has a null live_error, read here as empty so that it compares with the
    // case's empty failure text.
    EXPECT_EQ(body["live_error"].is_null() ? "" : body["live_error"].get<std::string>(), c.fail);
    EXPECT_EQ(body["answers"].size(), c.answers.size());
  }
}

// The explanation sees the profile as the engine has it: with fake IPs in
// use, a temporary rule (a live layer, not in the saved profile) sends the
// name direct; the saved profile alone would reach the final step.
TEST_F(NetworkTest, DNSQueryUsesTheLaidProfile) {
  Open(strfmt::Sprintf("mode: rule\ntun: true\nlisten: %s\ndns:\n  direct: [223.5.5.5]\nrules:\n  - MATCH,DIRECT\n",
                       Listen()));
  auto [s0, added] =
      Post("/v1/rules/add", {{"rule", "DOMAIN-SUFFIX,cn.example,DIRECT"}, {"position", 0}, {"for", "1h"}});
  ASSERT_EQ(s0, 200) << tree::WriteJSON(added);
  // The temporary rule must not show up here; otherwise the match below could come from the saved
  // profile and would prove nothing about layers.
  ASSERT_EQ(svc_->CurrentProfile().rules, std::vector<std::string>{"MATCH,DIRECT"});
  auto [status, body] = Post("/v1/dns/query", {{"name", "www.cn.example"}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  // The engine was not started in this test, so the step and the match come from the explanation
  // alone.
  EXPECT_EQ(body["step"], "direct");
  EXPECT_EQ(body["match"], "DOMAIN-SUFFIX,cn.example,DIRECT");
}

}  // namespace
}  // namespace ostrel::daemon::network
