// Server options, the system's resolver configuration and DHCP leases.

#include <gtest/gtest.h>

#include "internal/proxycore/dns/dnstest_test.h"
#include "internal/proxycore/dns/transport.h"

namespace ostrel::proxycore::dns {
namespace {

using testing::JSON;
using testing::TestContext;
using testing::WriteText;

// Three documents cover the two spellings of "domain_resolver": a bare string fills only
// `resolver`, while an object can also carry a strategy and a cache switch. Ports left out come
// from the server type, 443 for https and 853 for tls.
TEST(ServerOptionsTest, ReadsTheCompilersForms) {
  auto o = DecodeServerOptions(JSON(R"({"type": "https", "tag": "dns-remote", "server": "dns.example",
                                        "domain_resolver": "dns-direct", "detour": "Proxy"})"),
                               "dns.servers[1]");
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->server_port, 443);
  EXPECT_EQ(o->path, "/dns-query");
  EXPECT_EQ(o->resolver, "dns-direct");
  EXPECT_EQ(o->detour, "Proxy");
  // A port that is given must survive: 5353 stays 5353 and is not replaced by a default of the udp
  // type.
  auto udp = DecodeServerOptions(JSON(R"({"type": "udp", "tag": "u", "server": "10.1.1.1", "server_port": 5353})"), "s");
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->server_port, 5353);
  // The IPv6 literal stands without brackets, since the port has a key of its own and the address
  // needs no splitting.
  auto tls = DecodeServerOptions(JSON(R"({"type": "tls", "tag": "t", "server": "2001:db8::1",
      "domain_resolver": {"server": "d", "strategy": "ipv4_only", "disable_cache": true}})"), "s");
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->server_port, 853);
  EXPECT_EQ(tls->resolver_strategy, "ipv4_only");
  EXPECT_TRUE(tls->resolver_disable_cache);
}

// Each row pairs one faulty server with the whole message expected. The second argument of the
// decoder is the prefix of every path, so users can find the key in their own document.
TEST(ServerOptionsTest, BadOptionsNameTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type": "udp", "tag": "u"})", "dns.servers[0].server: missing"},
      {R"({"type": "udp", "tag": "u", "server": "1.1.1.1", "server_port": 0})",
       "dns.servers[0].server_port: want a port from 1 to 65535, got 0"},
      {R"({"type": "udp", "tag": "u", "server": "1.1.1.1", "path": "/x"})", "dns.servers[0].path: not used by \"udp\" servers"},
      {R"({"type": "local", "tag": "l", "interface": "eth0"})", "dns.servers[0].interface: not used by \"local\" servers"},
      {R"({"type": "https", "tag": "h", "server": "1.1.1.1", "path": "q"})",
       "dns.servers[0].path: want a path starting with \"/\", got \"q\""},
      {R"({"type": "udp", "tag": "u", "server": "1.1.1.1", "client_subnet": "1.2.3.0/24"})",
       "dns.servers[0].client_subnet: unknown field"},
      {R"({"type": "tls", "tag": "t", "server": "1.1.1.1", "domain_resolver": {"strategy": "ipv4_only"}})",
       "dns.servers[0].domain_resolver.server: missing"},
      {R"({"type": "tls", "tag": "t", "server": "1.1.1.1", "domain_resolver": 3})",
       "dns.servers[0].domain_resolver: want a server tag or an object, got int"},
  };
  // Messages are compared for equality, not by substring, so a change of wording in the decoder
  // has to be made here too. The document is printed on failure because the rows have no names.
  for (const auto& [json, want] : cases) {
    auto o = DecodeServerOptions(JSON(json), "dns.servers[0]");
    ASSERT_FALSE(o.has_value()) << json;
    EXPECT_EQ(o.error().message, want) << json;
  }
}

// Nothing is dialled at the start; a client certificate is refused, as
// for every QUIC client.
TEST(ServerOptionsTest, QUICServersStart) {
  // Both types must pass the same two checks, a plain start and the refusal, each with a context
  // of its own so that nothing carries over between them.
  for (const char* type : {"quic", "h3"}) {
    TestContext ctx;
    auto s = ctx.Build(std::string(R"({"dns": {"servers": [{"type": ")") + type + R"(", "tag": "q", "server": "1.1.1.1"}]}})");
    EXPECT_TRUE(s.has_value()) << type << ": " << s.error().message;
    ctx.Stop();
    TestContext bad;
    // The document sets "client_certificate_path", but the error names "client_certificate": the
    // message speaks of the option as a whole, not of the spelling used.
    auto b = bad.Build(std::string(R"({"dns": {"servers": [{"type": ")") + type +
                       R"(", "tag": "q", "server": "1.1.1.1", "tls": {"client_certificate_path": "/c.pem"}}]}})");
    ASSERT_FALSE(b.has_value()) << type;
    EXPECT_EQ(b.error().message, "dns.servers[0].tls.client_certificate: not supported over QUIC") << type;
    bad.Stop();
  }
}

TEST(SystemConfigTest, ResolvConfNameServers) {
  auto dir = testing::TempDir("resolv");
  // Between them the lines hold a comment, two other keywords, a zone on a link-local address and
  // an address that does not parse. Only the three usable name servers may come out, in file
  // order, with port 53 added and the zone dropped.
  WriteText(dir / "resolv.conf", "# comment\nsearch lan\nnameserver 10.0.0.1\nnameserver fe80::1%eth0\n"
                                 "nameserver bogus\noptions ndots:2\nnameserver 10.0.0.2\n");
  std::vector<std::string> got;
  for (const auto& d : ReadResolvConf((dir / "resolv.conf").string())) got.push_back(d.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:53", "[fe80::1]:53", "10.0.0.2:53"}));
  // A file that cannot be read still yields one server, the loopback address, so callers get a
  // list with something in it.
  EXPECT_EQ(ReadResolvConf((dir / "missing").string()).at(0).String(), "127.0.0.1:53");
}

TEST(SystemConfigTest, HostsFileAndTheOrderOfSources) {
  // The text mixes tabs and spaces, a trailing comment, a commented-out line, an upper-case name
  // with a final dot, a bad address, an address without names, a CRLF ending, and a repeated last
  // line without a newline.
  const HostsTable t = ParseHostsFile(
      "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost # loopback\n# 10.0.0.9 commented.test\n"
      "10.0.0.5 Box.Test. box alias.test\nbogus name.test\n10.0.0.6\n10.0.0.7 box\r\n127.0.0.1 localhost");
  auto strings = [&](std::string_view name) {
    std::vector<std::string> out;
    if (auto it = t.find(name); it != t.end()) {
      for (const auto& a : it->second) out.push_back(a.String());
    }
    return out;
  };
  EXPECT_EQ(strings("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(strings("box.test"), std::vector<std::string>{"10.0.0.5"});
  // Two lines name "box", so their addresses add up. The second line ends in CRLF, which must not
  // become part of the name.
  EXPECT_EQ(strings("box"), (std::vector<std::string>{"10.0.0.5", "10.0.0.7"}));
  EXPECT_EQ(strings("alias.test"), std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(strings("commented.test").empty());
  EXPECT_TRUE(strings("name.test").empty());

  // Only the first "hosts:" line counts, and bracketed actions are passed over. Without such a
  // line the hosts file comes first; with a line that lacks "files" it is not used at all.
  const struct {
    std::string_view text;
    FilesOrder order;
  } cases[] = {
      {"", FilesOrder::kFirst},
      {"passwd: files\n", FilesOrder::kFirst},
      {"hosts: files dns\n", FilesOrder::kFirst},
      {"hosts:\tfiles mdns4_minimal [NOTFOUND=return] dns myhostname\n", FilesOrder::kFirst},
      {"hosts:files dns\n", FilesOrder::kFirst},
      {"hosts: dns files\n", FilesOrder::kAfterDNS},
      {"hosts: resolve [!UNAVAIL=return] dns\n", FilesOrder::kNone},
      {"# hosts: dns\nhosts: files\nhosts: dns\n", FilesOrder::kFirst},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFilesOrder(c.text), c.order) << c.text;
}

TEST(SystemConfigTest, DHCPLeasesOfEachClient) {
  auto root = testing::TempDir("dhcp");
  namespace fs = std::filesystem;
  fs::create_directories(root / "proc/net");
  // Only eth0 has the all-zero destination of a default route, so an empty interface name has to
  // resolve to eth0 and not to eth1, although eth1 is listed first.
  WriteText(root / "proc/net/route",
            "Iface\tDestination\tGateway\tFlags\n"
            "eth1\t0000A8C0\t00000000\t0001\n"
            "eth0\t00000000\t0100A8C0\t0003\n");
  fs::create_directories(root / "sys/class/net/eth0");
  // The index links the interface to its lease: systemd-networkd names lease files by number, so
  // eth0 leads to "leases/2".
  WriteText(root / "sys/class/net/eth0/ifindex", "2\n");
  fs::create_directories(root / "run/systemd/netif/leases");
  WriteText(root / "run/systemd/netif/leases/2", "ADDRESS=192.168.0.20\nDNS=192.168.0.1 1.1.1.1\n");
  fs::create_directories(root / "var/lib/dhcp");
  WriteText(root / "var/lib/dhcp/dhclient.leases",
            "lease {\n  interface \"eth0\";\n  option domain-name-servers 9.9.9.9, 8.8.8.8;\n}\n"
            "lease {\n  interface \"eth7\";\n  option domain-name-servers 7.7.7.7;\n}\n");
  // Servers of both lease sources are joined, networkd's before dhclient's. The lease of eth7
  // stays out because it belongs to another interface.
  auto found = FindDHCPServers(root.string(), "");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  std::vector<std::string> got;
  for (const auto& a : *found) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.0.1", "1.1.1.1", "9.9.9.9", "8.8.8.8"}));
  auto seven = FindDHCPServers(root.string(), "eth7");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->at(0).String(), "7.7.7.7");
  // This must run before any resolv.conf is written below the root, or the fallback would find
  // servers and the error would not appear.
  auto none = FindDHCPServers(root.string(), "wlan0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "dhcp: no DHCP lease with name servers found for interface \"wlan0\" (looked for systemd-networkd, "
            "NetworkManager and dhclient leases), and no name server but loopback in resolv.conf; use a "
            "\"local\" server or give servers by address");

  // Without a lease the configured servers stand in, loopback stubs left out;
  // systemd-resolved's upstream list comes before /etc/resolv.conf.
  auto names = [&](const std::string& iface) {
    // A failed search gives an empty list here, so the checks below can treat "no servers" and
    // "error" alike.
    std::vector<std::string> out;
    auto r = FindDHCPServers(root.string(), iface);
    if (r) {
      for (const auto& a : *r) out.push_back(a.String());
    }
    return out;
  };
  fs::create_directories(root / "etc");
  WriteText(root / "etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0\n");
  EXPECT_TRUE(names("wlan0").empty());
  WriteText(root / "etc/resolv.conf", "# static\nnameserver 127.0.0.53\nnameserver 192.0.2.7\nnameserver ::1\n");
  EXPECT_EQ(names("wlan0"), (std::vector<std::string>{"192.0.2.7"}));
  fs::create_directories(root / "run/systemd/resolve");
  WriteText(root / "run/systemd/resolve/resolv.conf", "nameserver 198.51.100.1\nnameserver 198.51.100.1\n");
  EXPECT_EQ(names("wlan0"), (std::vector<std::string>{"198.51.100.1"}));
  EXPECT_EQ(names("eth7"), (std::vector<std::string>{"7.7.7.7"})) << "a lease still comes first";
}

}  // namespace
}  // namespace ostrel::proxycore::dns
