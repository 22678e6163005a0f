/*
 * Checks the verdict and note that one rule line gives for one request, and how address literals
 * are read. The main test is a table: a row's line is parsed with profile::ParseRule and handed to
 * match with the row's request, and the answer is compared with the row's texts. Small helpers
 * build the requests from TCP defaults, so that a row spells out just what it varies. No profile
 * is resolved; data that a rule needs, such as AS prefixes or a network snapshot, is put into the
 * request by the row itself.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/netaddr/addr.h"
#include "internal/profile/rule.h"
#include "internal/route/route.h"

namespace ostrel::route {
namespace {

using ::testing::HasSubstr;

// An empty note is a check too: the rule must then come back without one, so a note added to a
// plain verdict fails its row.
struct Case {
  std::string line;
  Request req;
  // Spelled out rather than taken from kMatch, kNoMatch and kUnknown, so that a changed constant
  // shows up as a failure.
  std::string result;
  std::string note;  // exact; "*" for any non-empty note
};

// Starts with nothing known but host and network: both ports stay 0, and the IP list, process and
// protocol stay empty. The rows for "no port given" and "no source port given" rest on these
// defaults, and NETWORK,udp is a no-match because of the network set here.
Request Host(std::string host) {
  Request r;
  r.host = std::move(host);
  r.network = "tcp";
  return r;
}

// Lets a row change a request inside an initializer list. The edit runs after Host has set its
// defaults, so it can replace them, as the UDP rows do with network.
template <class F>
Request With(std::string host, F&& edit) {
  Request r = Host(std::move(host));
  edit(r);
  return r;
}

std::vector<netaddr::Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<netaddr::Prefix> out;
  for (const char* t : texts) out.push_back(*netaddr::Prefix::Parse(t));
  return out;
}

// Neighbouring rows often sit on either side of one edge. A port range includes both ends:
// 1000-2000 takes port 2000 and refuses 2001. A suffix begins at a label: example.com covers
// a.b.EXAMPLE.com and itself but not notexample.com. Process names ignore case, directory and a
// final .exe, so Chrome.exe fits /opt/google/CHROME, while PROCESS-PATH keeps case and refuses
// /usr/bin/Curl for /usr/bin/curl.
TEST(MatchTest, Table) {
  // Shared by the IP-CIDR and IP-ASN rows whose host is a name without addresses; the GEOIP row
  // expects a shorter text and spells it out.
  const std::string kNotResolved = "domain not resolved; pass --resolve or --ip";
  const std::vector<Case> cases = {
      // Names: lower case, one final dot cut.
      {"DOMAIN,www.example.com,DIRECT", Host("WWW.Example.COM."), "match", ""},
      {"DOMAIN,www.example.com,DIRECT", Host("example.com"), "no-match", ""},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Host("a.b.EXAMPLE.com"), "match", ""},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Host("example.com"), "match", ""},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Host("notexample.com"), "no-match", ""},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Host("1.2.3.4"), "no-match", ""},
      {"DOMAIN-KEYWORD,goog,DIRECT", Host("www.Google.com"), "match", ""},
      {"DOMAIN-REGEX,^ad[0-9]+\\.,DIRECT", Host("ad12.x.com"), "match", ""},
      {"DOMAIN-REGEX,^ad[0-9]+\\.,DIRECT", Host("bad12.x.com"), "no-match", ""},
      // Rule-set data.
      {"GEOSITE,cn,DIRECT", Host("a.cn"), "unknown", "GEOSITE needs rule-set data"},
      {"RULE-SET,ads,REJECT", Host("a.cn"), "unknown", "RULE-SET needs rule-set data"},
      {"GEOIP,CN,DIRECT", Host("1.2.3.4"), "unknown", "GEOIP needs rule-set data"},
      // GEOIP private.
      {"GEOIP,LAN,DIRECT", Host("192.168.1.5"), "match", ""},
      {"GEOIP,private,DIRECT", Host("fe80::1"), "match", ""},
      {"GEOIP,LAN,DIRECT", With("nas.example", [](Request& r) { r.ips = {"8.8.8.8"}; }), "no-match", ""},
      {"GEOIP,LAN,DIRECT", With("nas.example", [](Request& r) { r.ips = {"bad", "127.0.0.1"}; }), "match", ""},
      {"GEOIP,LAN,DIRECT", Host("nas.example"), "unknown", "domain not resolved"},
      {"GEOIP,LAN,DIRECT,no-resolve", Host("nas.example"), "no-match", ""},
      // IP-CIDR.
      {"IP-CIDR,10.0.0.0/8,DIRECT", Host("internal.example"), "unknown", kNotResolved},
      // A lookup that found nothing does not ask for the lookup again.
      {"IP-CIDR,10.0.0.0/8,DIRECT", With("internal.example", [](Request& r) { r.looked_up = true; }), "unknown",
       "the lookup found no address for the domain; pass --ip"},
      {"IP-CIDR,10.0.0.0/8,DIRECT", With("x.example", [](Request& r) { r.ips = {"10.1.1.1"}; r.looked_up = true; }),
       "match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", Host("internal.example"), "no-match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", With("x.example", [](Request& r) { r.ips = {"10.1.1.1"}; }),
       "no-match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT", With("x.example", [](Request& r) { r.ips = {"10.1.1.1"}; }), "match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Host("10.2.3.4"), "match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Host("[::ffff:10.0.0.1]"), "match", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Host("11.0.0.1"), "no-match", ""},
      {"IP-CIDR6,2001:db8::/32,DIRECT", Host("[2001:db8::5]"), "match", ""},
      // IP-ASN.
      {"IP-ASN,13335,DIRECT", Host("1.1.1.1"), "unknown",
       "IP-ASN needs cached rule-list data; run ostrel rulelist update"},
      {"IP-ASN,13335,DIRECT", With("1.1.1.1", [](Request& r) { r.asn_prefixes["13335"] = Prefixes({"1.1.1.0/24"}); }),
       "match", "cached ASN IP ranges"},
      {"IP-ASN,13335,DIRECT", With("8.8.8.8", [](Request& r) { r.asn_prefixes["13335"] = Prefixes({"1.1.1.0/24"}); }),
       "no-match", "cached ASN IP ranges"},
      {"IP-ASN,13335,DIRECT,no-resolve", Host("one.example"), "no-match", "domain skipped by no-resolve"},
      {"IP-ASN,13335,DIRECT", Host("one.example"), "unknown", kNotResolved},
      // Source address and ports.
      {"SRC-IP-CIDR,192.168.0.0/16,DIRECT", Host("a.com"), "no-match", "no source IP given"},
      {"SRC-IP-CIDR,192.168.0.0/16,DIRECT", With("a.com", [](Request& r) { r.src_ip = "192.168.1.2"; }), "match", ""},
      {"DST-PORT,443,DIRECT", Host("a.com"), "no-match", "no port given"},
      {"DST-PORT,443,DIRECT", With("a.com", [](Request& r) { r.port = 443; }), "match", ""},
      {"DST-PORT,1000-2000,DIRECT", With("a.com", [](Request& r) { r.port = 2000; }), "match", ""},
      {"DST-PORT,1000-2000,DIRECT", With("a.com", [](Request& r) { r.port = 2001; }), "no-match", ""},
      {"SRC-PORT,1000-2000,DIRECT", Host("a.com"), "unknown", "no source port given; pass --src-port"},
      {"SRC-PORT,1000-2000,DIRECT", With("a.com", [](Request& r) { r.src_port = 1000; }), "match", ""},
      // Transport and protocol.
      {"NETWORK,udp,DIRECT", With("a.com", [](Request& r) { r.network = "udp"; }), "match", ""},
      {"NETWORK,udp,DIRECT", Host("a.com"), "no-match", ""},
      {"PROTOCOL,HTTPS,DIRECT", With("a.com", [](Request& r) { r.protocol = "tls"; }), "match", ""},
      {"PROTOCOL,HTTPS,DIRECT", With("a.com", [](Request& r) { r.protocol = "tls"; r.network = "udp"; }), "no-match",
       "different transport"},
      {"PROTOCOL,HTTPS,DIRECT", Host("a.com"), "unknown", "no sniffed protocol given; pass --protocol"},
      {"PROTOCOL,QUIC,DIRECT", With("a.com", [](Request& r) { r.protocol = "quic"; r.network = "udp"; }), "match", ""},
      {"PROTOCOL,QUIC,DIRECT", With("a.com", [](Request& r) { r.protocol = "quic"; }), "no-match",
       "different transport"},
      {"PROTOCOL,UDP,DIRECT", With("a.com", [](Request& r) { r.network = "udp"; }), "match", ""},
      {"PROTOCOL,HTTP,DIRECT", With("a.com", [](Request& r) { r.protocol = "https"; }), "no-match", ""},
      // Processes.
      {"PROCESS-NAME,curl,DIRECT", Host("a.com"), "no-match", "no process given"},
      {"PROCESS-NAME,CURL,DIRECT", With("a.com", [](Request& r) { r.process = "/usr/bin/curl"; }), "match", ""},
      {"PROCESS-NAME,Chrome.exe,DIRECT", With("a.com", [](Request& r) { r.process = "/opt/google/CHROME"; }), "match",
       ""},
      {"PROCESS-NAME,chrome,DIRECT", With("a.com", [](Request& r) { r.process = "C:/x/chrome.exe"; }), "match", ""},
      {"PROCESS-NAME,chrome,DIRECT", With("a.com", [](Request& r) { r.process = "/usr/bin/chromium"; }), "no-match",
       ""},
      {"PROCESS-PATH,/usr/bin/curl,DIRECT", With("a.com", [](Request& r) { r.process = "/usr/bin/curl"; }), "match",
       ""},
      {"PROCESS-PATH,/usr/bin/curl,DIRECT", With("a.com", [](Request& r) { r.process = "/usr/bin/Curl"; }),
       "no-match", ""},
      // Inbound.
      {"IN-TYPE,mixed,DIRECT", Host("a.com"), "unknown", "the port's type is not known; pass --listener or --in-port"},
      {"IN-TYPE,socks,DIRECT", With("a.com", [](Request& r) { r.in_type = "socks"; }), "match", ""},
      {"IN-PORT,7890,DIRECT", Host("a.com"), "no-match", ""},
      {"IN-PORT,7890-7899,DIRECT", With("a.com", [](Request& r) { r.in_port = 7891; }), "match", ""},
      {"IN-NAME,office,DIRECT", With("a.com", [](Request& r) { r.listener = "office"; }), "match", ""},
      {"IN-USER,alice,DIRECT", With("a.com", [](Request& r) { r.user = "alice"; }), "match", ""},
      {"IN-USER,alice,DIRECT", With("a.com", [](Request& r) { r.user = "Alice"; }), "no-match", ""},
      // The network.
      {"SUBNET,TYPE:WIFI,DIRECT", Host("a.com"), "unknown", "*"},
      {"SUBNET,TYPE:WIFI,DIRECT", With("a.com", [](Request& r) { r.network_snapshot = netinfo::Snapshot{.interface = "wlan0", .type = "wifi"}; }),
       "match", "*"},
      // Logical rules.
      {"OR,((GEOSITE,cn),(DOMAIN,a.com)),DIRECT", Host("a.com"), "match", ""},
      {"OR,((GEOSITE,cn),(DOMAIN,b.com)),DIRECT", Host("a.com"), "unknown", "GEOSITE needs rule-set data"},
      {"OR,((DOMAIN,c.com),(DOMAIN,b.com)),DIRECT", Host("a.com"), "no-match", ""},
      {"AND,((GEOSITE,cn),(DOMAIN,a.com)),DIRECT", Host("a.com"), "unknown", "GEOSITE needs rule-set data"},
      {"AND,((GEOSITE,cn),(DOMAIN,b.com)),DIRECT", Host("a.com"), "no-match", ""},
      {"AND,((DOMAIN,a.com),(DST-PORT,443)),DIRECT", With("a.com", [](Request& r) { r.port = 443; }), "match", ""},
      {"NOT,((GEOSITE,cn)),DIRECT", Host("a.com"), "unknown", "GEOSITE needs rule-set data"},
      {"NOT,((DOMAIN,b.com)),DIRECT", Host("a.com"), "match", ""},
      {"NOT,((DOMAIN,a.com)),DIRECT", Host("a.com"), "no-match", ""},
      {"AND,((SRC-PORT,1-2),(GEOSITE,cn)),DIRECT", Host("a.com"), "unknown", "no source port given; pass --src-port"},
      {"SUB-RULE,(DOMAIN-SUFFIX,a.com),tbl", Host("x.a.com"), "match", ""},
      {"MATCH,DIRECT", Host("anything"), "match", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.req.host);
    auto rule = profile::ParseRule(c.line);
    // ASSERT leaves the whole test here, since the rule is dereferenced next; the checks below use
    // EXPECT, so one wrong verdict does not hide the rows after it.
    ASSERT_TRUE(rule.has_value()) << rule.error().message;
    MatchResult got = match(*rule, c.req);
    EXPECT_EQ(got.result, c.result);
    // The SUBNET rows ask only that some note is there and leave its wording free; the other rows
    // pin the text.
    if (c.note == "*") {
      EXPECT_FALSE(got.note.empty());
    } else {
      EXPECT_EQ(got.note, c.note);
    }
  }
}

TEST(ParseIPTest, Forms) {
  EXPECT_EQ(parseIP("[::1]")->String(), "::1");
  EXPECT_EQ(parseIP("::ffff:1.2.3.4")->String(), "1.2.3.4");
  // More than one pair of brackets is stripped.
  EXPECT_EQ(parseIP("[[10.0.0.1]]")->String(), "10.0.0.1");
  EXPECT_FALSE(parseIP("example.com").has_value());
  // Hex letters and a dot do not make an address; a name like this one must stay a name.
  EXPECT_FALSE(parseIP("cafe.be").has_value());
  // Three parts are refused, not filled up to four.
  EXPECT_FALSE(parseIP("1.2.3").has_value());
  EXPECT_FALSE(parseIP("").has_value());
}

}  // namespace
}  // namespace ostrel::route
