/*
 * Runs the dns commands through the command table against a loopback service with canned answers,
 * then checks the requests it recorded and the text the renderers make. Commands that need one
 * request go through a shared table check, while policy edits are checked as a GET followed by a
 * PATCH. Rendering is tested either on the value a command returned or on JSON handed straight to
 * the renderer. The service keeps its canned answers when its request log is cleared, and the
 * loops rely on that.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Each case must cause exactly one request. The bodies are compared in full, so the cases without
// the dry-run flag also prove that no "dry_run" key is sent.
TEST(DNSCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"dns show", {}, "GET", "/v1/settings", "", R"({"listen":"127.0.0.1:7890"})"},
      {"dns host-set", {{"name", "router.lan"}, {"value", "192.168.1.1"}}, "POST", "/v1/dns/hosts/set",
       R"({"name":"router.lan","addresses":["192.168.1.1"]})"},
      {"dns host-set", {{"name", "*.lan"}, {"value", "10.0.0.1"}, {"value", "10.0.0.2"}, {"dry-run", "true"}}, "POST",
       "/v1/dns/hosts/set", R"({"name":"*.lan","addresses":["10.0.0.1","10.0.0.2"],"dry_run":true})"},
      {"dns host-remove", {{"name", "router.lan"}}, "POST", "/v1/dns/hosts/remove", R"({"name":"router.lan"})"},
  });
}

// The two calls of a policy edit: what the patch carries.
TEST(DNSPolicyEdit, PatchCarriesOnlyThePolicyList) {
  // One policy edit: the settings the command reads and the whole body it must send back.
  struct Case {
    std::string command;
    testing::Flags flags;
    std::string settings;  // the answer of GET /v1/settings
    std::string patch;     // the PATCH body
  };
  // Put into the settings of two cases but into no expected patch, so an edit that copied the
  // hosts back would fail the comparison.
  const std::string hosts = R"("dns_hosts":{"router.lan":["192.168.1.1"]})";
  // The cases in turn: adding when the settings have no list, replacing a middle entry in a dry
  // run, removing the only entry, which must send an empty list, and removing from the middle with
  // the order of the others kept.
  const Case cases[] = {
      {"dns policy-add", {{"match", "corp.example"}, {"server", "10.0.0.53"}}, "{" + hosts + "}",
       R"({"dns_policy":[{"match":"corp.example","server":"10.0.0.53"}]})"},
      {"dns policy-add", {{"match", "+.CORP.example"}, {"server", " tls://9.9.9.9 "}, {"dry-run", "true"}},
       R"({"dns_policy":[{"match":"a.com","server":"1.1.1.1"},{"match":"corp.example","server":"old"},)"
       R"({"match":"z.com","server":"2.2.2.2"}]})",
       R"({"dns_policy":[{"match":"a.com","server":"1.1.1.1"},{"match":"corp.example","server":" tls://9.9.9.9 "},)"
       R"({"match":"z.com","server":"2.2.2.2"}],"dry_run":true})"},
      {"dns policy-remove", {{"match", "corp.example"}},
       "{" + hosts + R"(,"dns_policy":[{"match":"corp.example","server":"10.0.0.53"}]})", R"({"dns_policy":[]})"},
      {"dns policy-remove", {{"match", "b.com"}},
       R"({"dns_policy":[{"match":"a.com","server":"1"},{"match":"b.com","server":"2"},{"match":"c.com","server":"3"}]})",
       R"({"dns_policy":[{"match":"a.com","server":"1"},{"match":"c.com","server":"3"}]})"},
  };
  FakeService svc;
  // Set once for all cases, since Clear drops the recorded requests but not the answers. The GET
  // answer is replaced in each round.
  svc.Answer("PATCH /v1/settings", R"({"summary":"DNS policy changed"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    // Without this the requests of earlier cases would add up and the count of two below would
    // fail from the second case on.
    svc.Clear();
    svc.Answer("GET /v1/settings", c.settings);
    auto v = svc.Run(c.command, c.flags);
    ASSERT_TRUE(v) << v.error().message;
    const auto requests = svc.Requests();
    // An ASSERT, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Line(), "GET /v1/settings");
    EXPECT_EQ(requests[1].Line(), "PATCH /v1/settings");
    // Compared as JSON values: the order of keys is free, but the order of the policy entries
    // counts.
    EXPECT_TRUE(testing::SameJSON(requests[1].body, c.patch));
  }
}

// The edit fails after the read, so the GET must be the only request the service sees.
TEST(DNSPolicyEdit, RemovingAnUnknownMatchSendsNoPatch) {
  FakeService svc;
  svc.Answer("GET /v1/settings", R"({"dns_policy":[{"match":"a.com","server":"1"}]})");
  auto v = svc.Run("dns policy-remove", {{"match", "+.B.com"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "not_found");
  // The typed "+.B.com" appears here as "b.com", which shows that the match is normalized before
  // the search.
  EXPECT_EQ(v.error().message, "no dns policy for \"b.com\"");
  EXPECT_EQ(v.error().suggestion, "run `ostrel dns show`");
  ASSERT_EQ(svc.Count(), 1u);
  EXPECT_EQ(svc.Last().method, "GET");
}

// Covers a full reply and a nearly empty one, each as the returned value and as printed text.
TEST(DNSShow, ViewKeepsFourKeysAndRendersSortedHosts) {
  FakeService svc;
  // The hosts are out of order and mix a plain string with arrays, so the expected text checks
  // both the sorting and the two forms of value.
  svc.Answer("GET /v1/settings",
             R"({"listen":"x","dns_direct":["223.5.5.5"],"dns_remote":["tls://1.1.1.1","8.8.8.8"],)"
             R"("dns_hosts":{"zeta.lan":["10.0.0.9"],"Alpha.lan":"alias.lan","beta.lan":["10.0.0.1","10.0.0.2"]},)"
             R"("dns_policy":[{"match":"corp.example","server":"10.0.0.53"},{"match":"GEOSITE:cn","server":"direct"}]})");
  auto v = svc.Run("dns show", {});
  ASSERT_TRUE(v) << v.error().message;
  std::string out;
  // The row is used without a null check because Run has already found the same row by this name.
  FakeService::FindRow("dns show")->human(out, *v);
  EXPECT_EQ(out,
            "direct  223.5.5.5\n"
            "remote  tls://1.1.1.1 8.8.8.8\n"
            "host    Alpha.lan → alias.lan\n"
            "host    beta.lan → 10.0.0.1 10.0.0.2\n"
            "host    zeta.lan → 10.0.0.9\n"
            "policy  corp.example → 10.0.0.53\n"
            "policy  GEOSITE:cn → direct\n");
  // The same key as above, so this answer replaces the full one for the second run.
  svc.Answer("GET /v1/settings", R"({"listen":"x"})");
  auto bare = svc.Run("dns show", {});
  ASSERT_TRUE(bare);
  // Compared as text, not as JSON values, so the order of the four keys is checked along with the
  // nulls.
  EXPECT_EQ(tree::WriteJSON(bare->json()), R"({"direct":null,"remote":null,"hosts":null,"policy":null})");
  // Feeds the nulls back through the renderer: the two resolver lines stay with nothing after the
  // label, and there are no host or policy lines.
  EXPECT_EQ(Human("dns show", tree::WriteJSON(bare->json())), "direct  \nremote  \n");
}

TEST(DNSQuery, RequestAndRendering) {
  FakeService svc;
  // No type is given, so the "A" in the expected body comes from the default in the command's row.
  testing::ExpectCalls(svc, {
      {"dns query", {{"name", "router.lan"}}, "POST", "/v1/dns/query", R"({"name":"router.lan","type":"A"})",
       R"({"name":"router.lan","type":"A","step":"local","server":"direct","reason":"r","reason_code":"local",)"
       R"("fake_ip":false,"live":false})"},
  });
  struct Case {
    std::string json, text;
  };
  // The start shared by all three replies. It ends in a comma, so each case must add at least one
  // more key. The explanation and the live result sit side by side in one JSON object.
  const std::string head = R"("name":"img.cdn.test","type":"A","step":"alias","server":"fake-ip","reason":"why",)"
                           R"("reason_code":"alias",)";
  // The last case is live without records: the response code takes the place of the answer, and
  // with no address, via or match in the reply the server line is bare and the match line is
  // absent.
  for (const Case& c : std::vector<Case>{
           // Live, three records: the type of each starts in the ninth column.
           {"{" + head + R"("address":"fake-ip","via":"Proxy","match":"+.cdn.test","fake_ip":true,"live":true,)"
                         R"("rcode":"NOERROR","answers":[{"name":"a","type":"CNAME","ttl":5,"data":"edge.test"},)"
                         R"({"name":"a","type":"A","ttl":1,"data":"198.18.0.2"},)"
                         R"({"name":"a","type":"A","ttl":1,"data":"198.18.0.3"}]})",
            "query   img.cdn.test A\n"
            "server  fake-ip via Proxy\n"
            "match   +.cdn.test\n"
            "why     why\n"
            "answer  CNAME edge.test ttl 5\n"
            "        A 198.18.0.2 ttl 1\n"
            "        A 198.18.0.3 ttl 1\n"
            "fake ip yes: apps get an address Ostrel maps back to the name\n"},
           // Stopped: the hosts stand in for the answer, the note says why.
           {"{" + head + R"("address":"10.0.0.1","hosts":["10.0.0.2","10.0.0.3"],"fake_ip":false,"live":false,)"
                         R"("live_error":"the core is not running; start it to see the answer","uncertain":["x"]})",
            "query   img.cdn.test A\n"
            "server  fake-ip (10.0.0.1)\n"
            "why     why\n"
            "answer  10.0.0.2 10.0.0.3 (dns.hosts)\n"
            "fake ip no\n"
            "note    the core is not running; start it to see the answer\n"
            "note    not checked offline: x\n"},
           {"{" + head + R"("fake_ip":false,"live":true,"rcode":"NXDOMAIN"})",
            "query   img.cdn.test A\nserver  fake-ip\nwhy     why\nanswer  none (NXDOMAIN)\nfake ip no\n"},
       }) {
    // Only the renderer runs here, with no request; the whole text is compared, so the order of
    // the lines matters too.
    EXPECT_EQ(Human("dns query", c.json), c.text);
  }
}

}  // namespace
}  // namespace ostrel::cli::commands
