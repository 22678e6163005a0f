// The network view and the policy edits against a stand-in service: the
// bodies sent, the refusals made before sending, and the lines printed.

#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Covers both uses of the one route, told apart by the remove field.
TEST(NetPolicy, SetAndRemoveSendTheirRequests) {
  FakeService svc;
  // The Office case repeats flags on purpose: two types are both kept in order, while the second
  // Proxy choice replaces the first. Media=a=b shows that only the first "=" splits. The remove
  // case expects a blank policy next to the name, and no dry_run since the flag was not given.
  testing::ExpectCalls(
      svc,
      {
          {"netpolicy set",
           {{"name", "Home"}, {"here", "true"}, {"mode", "direct"}, {"dry-run", "true"}},
           "POST",
           "/v1/network/policies",
           R"({"policy":{"name":"Home","match":{},"mode":"direct"},"here":true,"dry_run":true})"},
          {"netpolicy set",
           {{"name", "Office"},
            {"gateway", "10.20.0.1"},
            {"cidr", "10.20.0.0/16"},
            {"type", "wifi"},
            {"type", "ethernet"},
            {"select", "Proxy=hk-03"},
            {"select", "Proxy=hk-04"},
            {"select", "Media=a=b"}},
           "POST",
           "/v1/network/policies",
           R"({"policy":{"name":"Office","match":{"gateway":["10.20.0.1"],"cidr":["10.20.0.0/16"],)"
           R"("type":["wifi","ethernet"]},"select":{"Media":"a=b","Proxy":"hk-04"}}})"},
          {"netpolicy remove",
           {{"name", "Home"}},
           "POST",
           "/v1/network/policies",
           R"({"policy":{"name":"","match":{}},"remove":"Home"})"},
      });
}

// Gateways are checked before ranges, ranges before choices.
TEST(NetPolicy, RefusesBadValuesBeforeSending) {
  FakeService svc;
  const std::string bad = "bad_request";
  // The first two cases each hold two bad values, and the message names the one that is checked
  // first; that is how the order is tested. The last two cover the empty sides of a choice: no
  // member after "=" and no group before it.
  testing::ExpectRefusals(
      svc, {
               {"netpolicy set", {{"name", "H"}, {"gateway", "router.lan"}, {"cidr", "10.0.0.0"}}, bad,
                "gateway \"router.lan\" is not an IP address", ""},
               {"netpolicy set", {{"name", "H"}, {"cidr", "10.0.0.0"}, {"select", "x"}}, bad,
                "cidr \"10.0.0.0\" is not a range like 10.20.0.0/16", ""},
               {"netpolicy set", {{"name", "H"}, {"select", "Proxy="}}, bad, "select \"Proxy=\": want Group=Member", ""},
               {"netpolicy set", {{"name", "H"}, {"select", "=a"}}, bad, "select \"=a\": want Group=Member", ""},
           });
}

// Pins the text of "network show" for a network that is unread, offline, wired, or on Wi-Fi with
// its name known or hidden.
TEST(NetworkShow, PrintsTheNetworkAndMarksThePolicyInForce) {
  // Three policies with different contents: one sets a mode, one selects a member, and Bare does
  // neither, so its line has nothing after the padded name.
  const std::string policies =
      R"("policies":[{"name":"Home","match":{"router":["a4:2b:b0:01:02:03"]},"mode":"direct"},)"
      R"({"name":"Office","match":{"cidr":["10.20.0.0/16"]},"select":{"Proxy":"hk-03"}},)"
      R"({"name":"Bare","match":{"type":["other"]}}])";
  struct Case {
    std::string json, text;
  };
  // The first two cases differ only in "known": the same empty network reads "not read yet" when
  // false and "offline" when true. In the third, the star goes to Office because the answer's
  // "policy" field names it. A missing gateway prints "?" and a missing router address "-".
  const Case cases[] = {
      {R"({"network":{},"known":false,"policies":[]})",
       "network: not read yet\nno network policies: ostrel netpolicy set --name Home --here --mode direct\n"},
      {R"({"network":{},"known":true,"policies":[]})",
       "network: offline\nno network policies: ostrel netpolicy set --name Home --here --mode direct\n"},
      {R"({"network":{"interface":"eth0","type":"ethernet","gateway":"10.20.0.1"},"known":true,"policy":"Office",)" +
           policies + "}",
       "network: eth0 (ethernet) gateway 10.20.0.1 router -\n"
       "  Home             mode direct\n"
       "* Office           Proxy → hk-03\n"
       "  Bare             \n"},
      {R"({"network":{"interface":"wlan0","type":"wifi","router_mac":"a4:2b:b0:01:02:03","ssid":"Cafe"},"known":true,)"
       R"("policies":[]})",
       "network: wlan0 (wifi) gateway ? router a4:2b:b0:01:02:03 wifi Cafe\n"
       "no network policies: ostrel netpolicy set --name Home --here --mode direct\n"},
      {R"({"network":{"interface":"wlan0","type":"wifi","ssid_hidden":true},"known":true,"policies":[]})",
       "network: wlan0 (wifi) gateway ? router - wifi (hidden by the OS: needs Location permission)\n"
       "no network policies: ostrel netpolicy set --name Home --here --mode direct\n"},
  };
  // The JSON is printed on a mismatch, since the cases have no names to tell them apart.
  for (const Case& c : cases) EXPECT_EQ(Human("network show", c.json), c.text) << c.json;
}

}  // namespace
}  // namespace ostrel::cli::commands
