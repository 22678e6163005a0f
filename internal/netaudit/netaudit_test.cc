/*
 * Checks how address texts are parsed and masked, what the Linux collector reports, and what
 * redaction changes or leaves alone. The masking and parsing tests work on plain strings, while
 * the redaction test builds one filled report, redacts it and compares the result with the input.
 * Two tests encode a report as JSON to fix which empty values are written out and which are
 * dropped.
 */
#include "internal/netaudit/netaudit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/tree/tree.h"

namespace ostrel::netaudit {
namespace {

using testing::ElementsAre;

TEST(NetAuditMask, Table) {
  // The last row of cases holds texts that must not pass as a shortened prefix: a length over 32,
  // five dotted parts and a second slash. "router.lan" has no slash, so it fails as a single
  // address.
  const struct {
    std::string in, want;
  } cases[] = {
      {"192.168.1.10", "IPv4/32"},  {"10.0.0.0/8", "IPv4/8"},     {"fe80::1%eth0", "IPv6/128"},
      {"default", "default"},       {"", ""},                     {"router.lan", "<address>"},
      {"10/8", "IPv4/8"},           {"172.16/12", "IPv4/12"},     {"2001:db8::/32", "IPv6/32"},
      {"10.1/33", "<address>"},     {"1.2.3.4.5/8", "<address>"}, {"::1/8/9", "<address>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.in;
}

TEST(NetAuditParsePrefix, ClearsHostBitsAndWidensShortForms) {
  // The host part 1.2.3 lies outside the first 8 bits and is cleared.
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->String(), "10.0.0.0/8");
  EXPECT_EQ(ParsePrefix("172.16/12")->String(), "172.16.0.0/12");
  EXPECT_EQ(ParsePrefix("fe80::1%eth0")->String(), "fe80::1/128");
  EXPECT_FALSE(ParsePrefix("default"));
  EXPECT_FALSE(ParsePrefix("10/x"));
}

TEST(NetAuditCollect, LinuxReportsOnlyTheLimitation) {
  Report r = Collect(core::Context(), {"1.1.1.1"});
  EXPECT_EQ(r.platform, "linux");
  EXPECT_FALSE(r.supported);
  EXPECT_THAT(r.limitations, ElementsAre(std::string(kOnlyMacOS)));
  EXPECT_THAT(r.snapshot.errors, ElementsAre(std::string(kOnlyMacOS)));
  EXPECT_FALSE(r.snapshot.at.IsZero());
  // Lists the reader counts on are [] rather than missing or null.
  const std::string json = tree::WriteJSON(tree::Encode(r, tree::Form::kJSON));
  EXPECT_THAT(json, testing::HasSubstr("\"findings\":[]"));
  EXPECT_THAT(json, testing::HasSubstr("\"interfaces\":[]"));
  // An unset optional under Omitempty leaves no key at all, unlike the empty lists above.
  EXPECT_THAT(json, testing::Not(testing::HasSubstr("\"changes\"")));
}

// Builds a new report on each call, with a value in most of the places that Redact rewrites. The
// session has no active snapshot, so the branch for a missing one is run as well.
Report Full() {
  Snapshot s{.interfaces = {{.name = "en0", .addresses = {"192.168.1.10/24"}, .owner = "system", .evidence = {"x"}}},
             .routes = {{.destination = "10/8", .gateway = "192.168.1.1", .interface = "en0"}},
             .resolvers = {{.domain = "corp.example", .servers = {"10.0.0.53"}, .scope = "global"}}};
  Report r{.platform = "linux", .snapshot = s};
  r.services = {{.service = "Wi-Fi", .servers = {"1.1.1.1"}}, {.service = "Ethernet", .servers = {"::1"}}};
  r.lookups = {{.target = "8.8.8.8", .interface = "utun3"}};
  r.port53 = {"mDNSResponder 127.0.0.1:53"};
  r.findings = {{.id = "a", .severity = "info", .summary = "s", .evidence = {"secret"}}};
  Changes c;
  // "Zeta" is written before "Alpha" on purpose: the map sorts them, so "Alpha" becomes service-1
  // whatever the order here.
  c.dns = DNSChanges{.version = 2,
                     .services = {{"Zeta", {.before = {"192.168.1.1"}, .installed = {"198.18.0.2"}, .status = "restored"}},
                                  {"Alpha", {.before = {}, .installed = {"198.18.0.2"}, .status = "failed", .error = "boom"}}}};
  c.session = Session{.before = s, .after = s, .residuals = {{.id = "r", .severity = "warning", .evidence = {"e"}}}};
  r.changes = c;
  return r;
}

TEST(NetAuditRedact, MasksEveryAddressAndNameButLeavesTheGivenReport) {
  const Report given = Full();
  Report r = Redact(given);
  // A second Full() serves as the untouched original, which shows that Redact worked on a copy.
  EXPECT_EQ(given, Full());
  EXPECT_TRUE(r.redacted);
  EXPECT_THAT(r.snapshot.interfaces[0].addresses, ElementsAre("IPv4/24"));
  // Evidence on an interface is kept, whereas evidence on findings and residuals is cleared.
  EXPECT_EQ(r.snapshot.interfaces[0].evidence, given.snapshot.interfaces[0].evidence);
  EXPECT_EQ(r.snapshot.routes[0].destination, "IPv4/8");
  EXPECT_EQ(r.snapshot.routes[0].gateway, "IPv4/32");
  EXPECT_EQ(r.snapshot.resolvers[0].domain, "<domain>");
  EXPECT_THAT(r.snapshot.resolvers[0].servers, ElementsAre("IPv4/32"));
  EXPECT_EQ(r.services[0].service, "service-1");
  EXPECT_EQ(r.services[1].service, "service-2");
  EXPECT_THAT(r.services[1].servers, ElementsAre("IPv6/128"));
  EXPECT_EQ(r.lookups[0].target, "IPv4/32");
  EXPECT_EQ(r.lookups[0].interface, "utun3");
  EXPECT_THAT(r.port53, ElementsAre("<listener>"));
  EXPECT_TRUE(r.findings[0].evidence.empty());
  // The DNS services are numbered in byte order of their names.
  const auto& dns = r.changes->dns->services;
  ASSERT_EQ(dns.size(), 2u);
  // "Alpha" was the failed entry, so its status shows which service got number 1.
  EXPECT_EQ(dns.at("service-1").status, "failed");
  EXPECT_EQ(dns.at("service-1").error, "DNS operation detail omitted");
  EXPECT_EQ(dns.at("service-2").status, "restored");
  EXPECT_THAT(dns.at("service-2").before, ElementsAre("IPv4/32"));
  EXPECT_EQ(r.changes->dns->version, 2);
  const Session& s = *r.changes->session;
  EXPECT_THAT(s.before.interfaces[0].addresses, ElementsAre("IPv4/24"));
  EXPECT_EQ(s.after->resolvers[0].domain, "<domain>");
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.residuals[0].evidence.empty());
}

TEST(NetAuditChanges, EmptyRecordIsAnEmptyObject) {
  // Changes is set but holds neither part, so the key is written with an empty object; an unset
  // Changes would drop the key.
  Report r{.platform = "linux", .changes = Changes{}};
  EXPECT_THAT(tree::WriteJSON(tree::Encode(r, tree::Form::kJSON)), testing::HasSubstr("\"changes\":{}"));
}

}  // namespace
}  // namespace ostrel::netaudit
