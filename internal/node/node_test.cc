/*
 * Exercises the node record through its public functions: validation messages, port ranges,
 * credential paths, secret masking, destination comparison and the YAML and JSON forms. Three
 * builders feed the tests: Valid gives a small node that its protocol accepts, Loaded fills the
 * credential fields, and Full sets fields across the whole record for encoding. Tables compare the
 * exact error text, so a reworded message in the code needs the same change here. Expected
 * documents are written out literally and then decoded again.
 */
#include "internal/node/node.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A node of `type` that passes Validate.
Node Valid(std::string type) {
  // socks and http match no branch below because Validate requires nothing more of them than these
  // common fields. A protocol with further required fields needs its own branch here.
  Node n{.name = "n", .type = type, .server = "example.com", .port = 443};
  if (type == "shadowsocks") {
    n.method = "aes-128-gcm";
    n.password = "pw";
  } else if (type == "vmess" || type == "vless" || type == "tuic") {
    n.uuid = "u";
  } else if (type == "trojan" || type == "anytls" || type == "hysteria2" || type == "snell") {
    n.password = "pw";
  } else if (type == "hysteria") {
    n.up_mbps = 10;
    n.down_mbps = 50;
  } else if (type == "ssh") {
    n.username = "root";
  } else if (type == "wireguard") {
    // The least WireGuard::Validate accepts: a private key, one local address and one peer with a
    // public key. Cases below break one of these at a time.
    n.wireguard = WireGuard{.private_key = "k", .local_address = {"10.0.0.2/32"},
                            .peers = {WireGuardPeer{.public_key = "p"}}};
  }
  return n;
}

// One row of the validation table. The change runs on a fresh Valid(type) node, and want holds the
// whole message. The loop calls change without testing it, so a row with nothing to change still
// needs an empty lambda.
struct ValidateCase {
  std::string label;
  std::string type;
  std::function<void(Node&)> change;
  std::string want;  // empty: passes
};

TEST(ValidateTest, Table) {
  // The port rows sit on both sides of the limits: 0 and 65536 fail, 1 and 65535 pass. Pairs of
  // rows with and without missing_credentials show what the flag excuses, such as a trojan
  // password; other rows show what it does not, such as a shadowsocks method or an absent
  // WireGuard record. Protocol and transport types are matched as written, so "Trojan" and "WS"
  // fail.
  const std::vector<ValidateCase> cases = {
      // Common checks.
      {"blank name", "trojan", [](Node& n) { n.name = " \t "; }, "node has no name"},
      {"ideographic space name", "trojan", [](Node& n) { n.name = "\u3000"; }, "node has no name"},
      {"name kept untrimmed", "trojan", [](Node& n) { n.name = " a "; n.server = ""; },
       "node \" a \": server is empty"},
      {"port 0", "trojan", [](Node& n) { n.port = 0; }, "node \"n\": port 0 out of range"},
      {"port 65536", "trojan", [](Node& n) { n.port = 65536; }, "node \"n\": port 65536 out of range"},
      {"port 1", "trojan", [](Node& n) { n.port = 1; }, ""},
      {"port 65535", "trojan", [](Node& n) { n.port = 65535; }, ""},
      {"type is exact", "trojan", [](Node& n) { n.type = "Trojan"; }, "node \"n\": unsupported type \"Trojan\""},
      {"unknown type", "trojan", [](Node& n) { n.type = "naive"; }, "node \"n\": unsupported type \"naive\""},
      // Per protocol.
      {"ssh", "ssh", [](Node& n) { n.username = ""; }, "node \"n\": ssh needs a username"},
      {"ssh missing credentials", "ssh", [](Node& n) { n.username = ""; n.missing_credentials = true; }, ""},
      {"socks needs nothing", "socks", [](Node&) {}, ""},
      {"http needs nothing", "http", [](Node&) {}, ""},
      {"tuic", "tuic", [](Node& n) { n.uuid = ""; }, "node \"n\": tuic needs a uuid"},
      {"vless", "vless", [](Node& n) { n.uuid = ""; }, "node \"n\": vless needs a uuid"},
      {"vmess", "vmess", [](Node& n) { n.uuid = ""; }, "node \"n\": vmess needs a uuid"},
      {"snell psk", "snell", [](Node& n) { n.password = ""; }, "node \"n\": snell needs a psk"},
      {"snell v5 tls", "snell", [](Node& n) { n.version = 5; n.obfs = "tls"; }, ""},
      {"snell v3", "snell", [](Node& n) { n.version = 3; },
       "node \"n\": snell version 3 is not supported (4, 5 and 6 are)"},
      {"snell obfs case", "snell", [](Node& n) { n.obfs = "HTTP"; }, "node \"n\": snell obfs \"HTTP\", want http or tls"},
      {"snell v6 obfs", "snell", [](Node& n) { n.version = 6; n.obfs = "http"; }, "node \"n\": snell v6 has no obfs"},
      {"snell v6 none", "snell", [](Node& n) { n.version = 6; n.obfs = "none"; }, ""},
      {"trojan", "trojan", [](Node& n) { n.password = ""; }, "node \"n\": trojan needs a password"},
      {"trojan missing credentials", "trojan", [](Node& n) { n.password = ""; n.missing_credentials = true; }, ""},
      {"anytls", "anytls", [](Node& n) { n.password = ""; }, "node \"n\": anytls needs a password"},
      {"hysteria2", "hysteria2", [](Node& n) { n.password = ""; }, "node \"n\": hysteria2 needs a password"},
      {"hysteria down 0 even without credentials", "hysteria",
       [](Node& n) { n.down_mbps = 0; n.missing_credentials = true; },
       "node \"n\": hysteria needs up and down bandwidth (Mbps)"},
      {"shadowsocks method", "shadowsocks", [](Node& n) { n.method = ""; n.missing_credentials = true; },
       "node \"n\": shadowsocks needs method and password"},
      {"shadowsocks password", "shadowsocks", [](Node& n) { n.password = ""; },
       "node \"n\": shadowsocks needs method and password"},
      {"shadowsocks missing credentials", "shadowsocks", [](Node& n) { n.password = ""; n.missing_credentials = true; }, ""},
      // WireGuard.
      {"wireguard record absent", "wireguard", [](Node& n) { n.wireguard.reset(); },
       "node \"n\": wireguard needs a private key"},
      {"wireguard record absent, credentials missing", "wireguard",
       [](Node& n) { n.wireguard.reset(); n.missing_credentials = true; }, "node \"n\": wireguard needs a private key"},
      {"wireguard key", "wireguard", [](Node& n) { n.wireguard->private_key = ""; },
       "node \"n\": wireguard needs a private key"},
      {"wireguard key, credentials missing", "wireguard",
       [](Node& n) { n.wireguard->private_key = ""; n.missing_credentials = true; }, ""},
      {"wireguard address", "wireguard", [](Node& n) { n.wireguard->local_address.clear(); },
       "node \"n\": wireguard needs a local address"},
      {"wireguard peers", "wireguard", [](Node& n) { n.wireguard->peers.clear(); },
       "node \"n\": wireguard needs a peer"},
      {"wireguard peer key", "wireguard",
       [](Node& n) { n.wireguard->peers.push_back(WireGuardPeer{}); },
       "node \"n\": wireguard peer 2 needs a public key"},
      {"wireguard reserved length", "wireguard",
       [](Node& n) { n.wireguard->peers.push_back(WireGuardPeer{.public_key = "q", .reserved = {1, 2}}); },
       "node \"n\": wireguard peer 2: reserved needs 3 bytes"},
      {"wireguard reserved 256", "wireguard",
       [](Node& n) { n.wireguard->peers[0].reserved = {1, 256, 3}; },
       "node \"n\": wireguard peer 1: reserved byte 256 out of range"},
      {"wireguard reserved -1", "wireguard",
       [](Node& n) { n.wireguard->peers[0].reserved = {-1, 2, 3}; },
       "node \"n\": wireguard peer 1: reserved byte -1 out of range"},
      // REALITY.
      {"reality key", "vless", [](Node& n) { n.tls = TLS{.enabled = true, .reality = Reality{}}; },
       "node \"n\": reality needs a public key"},
      {"reality key, credentials missing", "trojan",
       [](Node& n) { n.password = ""; n.missing_credentials = true; n.tls = TLS{.enabled = true, .reality = Reality{}}; }, ""},
      // Hop ports.
      {"hop ports", "hysteria2", [](Node& n) { n.ports = {"443", "1000-2000", "3000:3100", " 4000 "}; }, ""},
      {"hop range reversed", "hysteria2", [](Node& n) { n.ports = {"443", "2000-1000"}; },
       "node \"n\": ports: bad port or range \"2000-1000\""},
      // ShadowTLS.
      {"shadow_tls on trojan", "trojan",
       [](Node& n) { n.shadow_tls = ShadowTLS{.version = 3, .password = "x", .sni = "a.com"}; },
       "node \"n\": shadow_tls only wraps shadowsocks"},
      {"shadow_tls version 0", "shadowsocks",
       [](Node& n) { n.shadow_tls = ShadowTLS{.password = "x", .sni = "a.com"}; },
       "node \"n\": shadow_tls version 0, want 2 or 3"},
      {"shadow_tls sni", "shadowsocks",
       [](Node& n) { n.shadow_tls = ShadowTLS{.version = 2, .password = "x"}; },
       "node \"n\": shadow_tls needs a password and an sni"},
      {"shadow_tls password", "shadowsocks",
       [](Node& n) { n.shadow_tls = ShadowTLS{.version = 2, .sni = "a.com"}; },
       "node \"n\": shadow_tls needs a password and an sni"},
      {"shadow_tls password, credentials missing", "shadowsocks",
       [](Node& n) { n.password = ""; n.missing_credentials = true; n.shadow_tls = ShadowTLS{.version = 2, .sni = "a.com"}; }, ""},
      // Transport types.
      {"transport ws", "vless", [](Node& n) { n.transport = Transport{.type = "ws"}; }, ""},
      {"transport grpc", "vmess", [](Node& n) { n.transport = Transport{.type = "grpc"}; }, ""},
      {"transport http", "trojan", [](Node& n) { n.transport = Transport{.type = "http"}; }, ""},
      {"transport httpupgrade", "vless", [](Node& n) { n.transport = Transport{.type = "httpupgrade"}; }, ""},
      {"transport quic", "vless", [](Node& n) { n.transport = Transport{.type = "quic"}; },
       "node \"n\": transport type \"quic\" is not supported (ws, grpc, http and httpupgrade are)"},
      {"transport without type", "trojan", [](Node& n) { n.transport = Transport{.path = "/"}; },
       "node \"n\": transport type \"\" is not supported (ws, grpc, http and httpupgrade are)"},
      {"transport case", "vless", [](Node& n) { n.transport = Transport{.type = "WS"}; },
       "node \"n\": transport type \"WS\" is not supported (ws, grpc, http and httpupgrade are)"},
  };
  for (const auto& c : cases) {
    Node n = Valid(c.type);
    c.change(n);
    auto got = n.Validate();
    if (c.want.empty()) {
      // The text after << is evaluated when the expectation fails, so error() is not called on a
      // result that holds success.
      EXPECT_TRUE(got.has_value()) << c.label << ": " << got.error().message;
    } else {
      // ASSERT leaves the function when Validate passes unexpectedly, because error() on the next
      // line needs a failed result. The rows after it are then not run.
      ASSERT_FALSE(got.has_value()) << c.label;
      EXPECT_EQ(got.error().message, c.want) << c.label;
    }
  }
}

// Puts three faults into one node and repairs the first two in turn, so each message shows which
// check comes next. Reordering these checks in Node::Validate changes which problem is reported
// and breaks this test.
TEST(ValidateTest, FirstProblemWins) {
  // Type check before REALITY, REALITY before ports, ports before ShadowTLS.
  Node n = Valid("vless");
  n.uuid = "";
  n.tls = TLS{.enabled = true, .reality = Reality{}};
  n.ports = {"x"};
  EXPECT_EQ(n.Validate().error().message, "node \"n\": vless needs a uuid");
  n.uuid = "u";
  EXPECT_EQ(n.Validate().error().message, "node \"n\": reality needs a public key");
  // With the key in place the hop ports are reached. The message carries three layers: the node
  // name from Validate, the "ports:" prefix, and PortRange's own text.
  n.tls->reality->public_key = "k";
  EXPECT_EQ(n.Validate().error().message, "node \"n\": ports: bad port or range \"x\"");
}

TEST(PortRangeTest, Table) {
  struct Case {
    std::string in;
    PortBounds want;
    std::string error;  // set: fails with this text
  };
  // Some rows fail because of how the text is split. "-5" has its dash at the start, so the low
  // part is empty; "1-2-3" leaves "2-3" as the high part; "1000:2000-3000" is cut at the dash, and
  // the low part keeps a colon. The long row of nines exceeds a 64-bit integer and must fail
  // rather than wrap around. Messages quote the trimmed input, so " a " is reported as "a".
  const std::vector<Case> cases = {
      {"443", {443, 443}, ""},
      {" 443 ", {443, 443}, ""},
      {"1000-2000", {1000, 2000}, ""},
      {"3000:3100", {3000, 3100}, ""},
      {"10-10", {10, 10}, ""},
      {" 10 - 20 ", {10, 20}, ""},
      {"1-65535", {1, 65535}, ""},
      {"+80", {80, 80}, ""},
      {"\u3000443\u00a0", {443, 443}, ""},
      {"443\u00e9", {}, "bad port or range \"443\u00e9\""},
      {"0", {}, "bad port or range \"0\""},
      {"1-65536", {}, "bad port or range \"1-65536\""},
      {"2000-1000", {}, "bad port or range \"2000-1000\""},
      {"  ", {}, "bad port or range \"\""},
      {" a ", {}, "bad port or range \"a\""},
      {"1-2-3", {}, "bad port or range \"1-2-3\""},
      {"-5", {}, "bad port or range \"-5\""},
      {"1000:2000-3000", {}, "bad port or range \"1000:2000-3000\""},
      {"99999999999999999999", {}, "bad port or range \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto got = PortRange(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// A node with every secret and credential field set.
Node Loaded() {
  // The protocol is vless, yet fields of ssh, shadowsocks and WireGuard are filled too.
  // CredentialFields, Secrets and the masking ignore the type, so one node can cover them
  // together.
  Node n = Valid("vless");
  n.uuid = "the-uuid";
  n.password = "pw";
  n.username = "user";
  n.obfs_password = "obfs";
  n.plugin_opts = "obfs=http";
  n.private_key = "ssh-key";
  n.private_key_passphrase = "phrase";
  // Three kinds of header: Host in capitals, a normal value, and an empty value. Of these,
  // X-Token's value alone counts as a secret.
  n.transport = Transport{.type = "ws", .path = "/p", .service_name = "svc",
                          .headers = {{"HOST", "cdn.example"}, {"X-Token", "tok"}, {"X-Empty", ""}}};
  n.tls = TLS{.enabled = true, .sni = "sni.example", .reality = Reality{.public_key = "pub", .short_id = "ab"}};
  // The first peer has no pre-shared key, so the path and the mask must fall on index 1 and leave
  // index 0 alone.
  n.wireguard = WireGuard{.private_key = "wg-key", .local_address = {"10.0.0.2/32"},
                          .peers = {WireGuardPeer{.public_key = "p1"},
                                    WireGuardPeer{.public_key = "p2", .pre_shared_key = "psk2"}}};
  n.shadow_tls = ShadowTLS{.version = 3, .password = "stls", .sni = "a.com"};
  return n;
}

TEST(CredentialsTest, Fields) {
  Node vless = Valid("vless");
  vless.transport = Transport{.type = "ws", .path = "/ws", .headers = {{"X-A", "1"}}};
  // The header map gives a single path however many headers it holds; the transport path counts as
  // a credential field, while the type "ws" is not listed.
  EXPECT_THAT(vless.CredentialFields(), ElementsAre("transport.headers", "transport.path", "uuid"));

  // Sorting is by character, so "wireguard.peers.1.pre_shared_key" precedes
  // "wireguard.private_key", and a name comes before longer names that start with it. Peer 0 has
  // no pre-shared key and so no path.
  EXPECT_THAT(Loaded().CredentialFields(),
              ElementsAre("obfs_password", "password", "plugin_opts", "private_key", "private_key_passphrase",
                          "shadow_tls.password", "tls.reality.public_key", "tls.reality.short_id",
                          "transport.headers", "transport.path", "transport.service_name", "username", "uuid",
                          "wireguard.peers.1.pre_shared_key", "wireguard.private_key"));

  Node empty = Valid("socks");
  EXPECT_THAT(empty.CredentialFields(), IsEmpty());
}

TEST(CredentialsTest, Supplies) {
  Node n = Valid("trojan");
  // An empty request must be false: an unguarded all_of would say true here.
  EXPECT_FALSE(n.Supplies({}));
  const std::vector<std::string> password = {"password"};
  EXPECT_TRUE(n.Supplies(password));
  // One missing path is enough to fail: this trojan node has a password but no uuid.
  const std::vector<std::string> both = {"password", "uuid"};
  EXPECT_FALSE(n.Supplies(both));
  n.password = "";
  EXPECT_FALSE(n.Supplies(password));
}

// Checks the values Secrets returns and the two masked copies against the same node, so that a
// field listed by one and missed by the other shows up.
TEST(SecretsTest, ValuesAndMasks) {
  const Node n = Loaded();
  // Header values other than Host's come last; "HOST" and the empty value are left out.
  EXPECT_THAT(n.Secrets(), ElementsAre("the-uuid", "pw", "obfs", "ssh-key", "phrase", "wg-key", "psk2", "stls", "tok"));

  const Node r = n.Redacted();
  EXPECT_EQ(r.uuid, "***");
  EXPECT_EQ(r.password, "***");
  EXPECT_EQ(r.obfs_password, "***");
  EXPECT_EQ(r.private_key, "***");
  EXPECT_EQ(r.private_key_passphrase, "***");
  EXPECT_EQ(r.wireguard->private_key, "***");
  EXPECT_EQ(r.wireguard->peers[0].pre_shared_key, "");
  EXPECT_EQ(r.wireguard->peers[1].pre_shared_key, "***");
  EXPECT_EQ(r.shadow_tls->password, "***");
  // Comparing the whole map shows that the header names survive as well, and that HOST is spared
  // despite its capitals.
  EXPECT_EQ(r.transport->headers, (std::map<std::string, std::string>{
                                      {"HOST", "cdn.example"}, {"X-Empty", ""}, {"X-Token", "***"}}));
  // Not secrets: kept.
  EXPECT_EQ(r.username, "user");
  // plugin_opts, the REALITY public key and the transport path are credential fields but not
  // secrets: CredentialFields names them, while Secrets and the masks pass over them.
  EXPECT_EQ(r.plugin_opts, "obfs=http");
  EXPECT_EQ(r.tls->reality->public_key, "pub");
  EXPECT_EQ(r.transport->path, "/p");
  // The input keeps its values.
  EXPECT_EQ(n, Loaded());

  // Same pass with words in place of stars. The words are assigned by position in Masks, so
  // checking field by field catches a shifted entry.
  const Node p = WithPlaceholders(n);
  EXPECT_EQ(p.uuid, "YOUR_UUID");
  EXPECT_EQ(p.password, "YOUR_PASSWORD");
  EXPECT_EQ(p.obfs_password, "YOUR_OBFS_PASSWORD");
  EXPECT_EQ(p.private_key, "YOUR_PRIVATE_KEY");
  EXPECT_EQ(p.private_key_passphrase, "YOUR_PASSPHRASE");
  EXPECT_EQ(p.wireguard->private_key, "YOUR_PRIVATE_KEY");
  EXPECT_EQ(p.wireguard->peers[0].pre_shared_key, "");
  EXPECT_EQ(p.wireguard->peers[1].pre_shared_key, "YOUR_PRE_SHARED_KEY");
  EXPECT_EQ(p.shadow_tls->password, "YOUR_PASSWORD");
  EXPECT_EQ(p.transport->headers.at("X-Token"), "YOUR_HEADER_VALUE");
  EXPECT_EQ(p.transport->headers.at("HOST"), "cdn.example");
  EXPECT_EQ(p.transport->headers.at("X-Empty"), "");
  EXPECT_EQ(n, Loaded());
}

// Masking a node without secrets must change nothing, or an export would show credentials the node
// never had.
TEST(SecretsTest, EmptyFieldsStayEmpty) {
  Node n = Valid("socks");
  n.transport = Transport{.type = "ws", .path = "/x"};
  EXPECT_THAT(n.Secrets(), IsEmpty());
  const Node r = n.Redacted();
  EXPECT_EQ(r, n);  // no secret set, transport without headers unchanged
  EXPECT_EQ(WithPlaceholders(n), n);
  // Masking does not look at the protocol: a socks password is optional but is masked once set.
  n.password = "pw";
  EXPECT_EQ(n.Redacted().password, "***");
}

TEST(SameDestinationTest, Table) {
  // Returns a new node per call, so changing b leaves the other side of the comparison intact. TLS
  // and a transport are both present, which lets rows change or remove their names.
  auto base = [] {
    Node n = Valid("vless");
    n.server = "Proxy.Example";
    n.tls = TLS{.enabled = true, .sni = "sni.example"};
    n.transport = Transport{.type = "ws", .host = "cdn.example"};
    return n;
  };
  struct Case {
    std::string label;
    std::function<void(Node&)> change;
    bool same;
  };
  // The server ignores letter case but the sni does not, hence the opposite results of those two
  // rows. Case folding does not make Cyrillic letters equal to Latin ones, so "ПРОКСИ.example"
  // differs from "Proxy.Example". Removing TLS leaves an empty name against "sni.example", which
  // is a difference, while a changed path, node name or uuid is ignored.
  const std::vector<Case> cases = {
      {"identical", [](Node&) {}, true},
      {"credentials differ", [](Node& n) { n.uuid = "other"; n.name = "x"; }, true},
      {"server case", [](Node& n) { n.server = "proxy.EXAMPLE"; }, true},
      {"server unicode case", [](Node& n) { n.server = "ПРОКСИ.example"; }, false},
      {"type", [](Node& n) { n.type = "trojan"; }, false},
      {"port", [](Node& n) { n.port = 8443; }, false},
      {"sni case", [](Node& n) { n.tls->sni = "SNI.example"; }, false},
      {"no tls vs sni", [](Node& n) { n.tls.reset(); }, false},
      {"transport host", [](Node& n) { n.transport->host = "other"; }, false},
      {"transport path only", [](Node& n) { n.transport->path = "/x"; }, true},
  };
  for (const auto& c : cases) {
    Node b = base();
    c.change(b);
    EXPECT_EQ(SameDestination(base(), b), c.same) << c.label;
  }
  // Case folding goes beyond ASCII: the two Cyrillic spellings differ in case alone and count as
  // one server.
  Node a = Valid("trojan"), b = Valid("trojan");
  a.server = "прокси.рф";
  b.server = "ПРОКСИ.РФ";
  EXPECT_TRUE(SameDestination(a, b));
  // Node a has no TLS record and b has one with an empty sni; both compare as an empty name, and
  // the enabled flag is not looked at.
  b.tls = TLS{.enabled = true};  // empty sni counts as no tls
  EXPECT_TRUE(SameDestination(a, b));
}

// ElementsAre also checks order and count, so adding or moving a name in the list needs the same
// edit here.
TEST(FingerprintsTest, Order) {
  EXPECT_THAT(Fingerprints(), ElementsAre("chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android",
                                          "random", "randomized"));
}

// Every field set, for the document forms.
Node Full() {
  // Mixes fields of several protocols, since encoding follows kFields and not the type. Both
  // expected documents below are written for these values, so an edit here must be made in each of
  // them.
  Node n;
  n.name = "HK 01";
  n.type = "shadowsocks";
  n.server = "2001:db8::1";
  n.port = 8388;
  n.uuid = "u-1";
  // A plain yes is a boolean in YAML 1.1, so the writer has to quote this value for such a reader
  // to get a string back.
  n.password = "yes";
  n.username = "alice";
  n.method = "aes-256-gcm";
  n.plugin = "obfs-local";
  n.plugin_opts = "obfs=http;obfs-host=a.com";
  n.security = "auto";
  n.alter_id = 2;
  n.flow = "xtls-rprx-vision";
  n.global_padding = true;
  n.authenticated_length = true;
  n.obfs = "salamander";
  n.obfs_password = "op";
  n.obfs_host = "o.com";
  n.up_mbps = 10;
  n.down_mbps = 100;
  n.ports = {"443", "1000-2000"};
  n.hop_interval = "30s";
  n.congestion = "bbr";
  n.udp_relay_mode = "native";
  n.zero_rtt = true;
  n.heartbeat = "10s";
  n.version = 4;
  n.idle_session_check_interval = "30s";
  n.idle_session_timeout = "60s";
  n.min_idle_session = 1;
  n.private_key = "k";
  n.private_key_passphrase = "pp";
  n.host_key = {"ssh-ed25519 AAAA"};
  n.host_key_algorithms = {"ssh-ed25519"};
  n.wireguard = WireGuard{.private_key = "wk", .local_address = {"10.0.0.2/32"}, .mtu = 1280,
                          .peers = {WireGuardPeer{.server = "peer.example", .port = 51820, .public_key = "pk",
                                                  .pre_shared_key = "psk", .allowed_ips = {"0.0.0.0/0"},
                                                  .reserved = {1, 2, 3}}}};
  n.shadow_tls = ShadowTLS{.version = 3, .password = "sp", .sni = "s.com", .fingerprint = "chrome"};
  // Headers go in as b, a and come out as a, b, because std::map keeps its keys sorted.
  n.transport = Transport{.type = "ws", .path = "/ws", .host = "h.com", .service_name = "svc",
                          .headers = {{"b", "2"}, {"a", "1"}}, .max_early_data = 2048,
                          .early_data_header = "Sec-WebSocket-Protocol"};
  n.tls = TLS{.enabled = true, .sni = "t.com", .insecure = true, .alpn = {"h2", "http/1.1"},
              .fingerprint = "firefox", .reality = Reality{.public_key = "rpk", .short_id = "sid"},
              .ech = ECH{.enabled = true, .config = "cfg", .query_server_name = "q.com"}};
  n.udp_over_tcp = true;
  n.missing_credentials = true;
  n.missing_fields = {"password"};
  return n;
}

TEST(DocumentFormTest, FullNodeYAML) {
  // Key order is the order of the kFields tuples, nested blocks are indented by four spaces, and
  // list items sit one level deeper than their key. The lines start at the left margin because a
  // raw string would keep any added indentation.
  const std::string want = R"(name: HK 01
type: shadowsocks
server: 2001:db8::1
port: 8388
uuid: u-1
password: "yes"
username: alice
method: aes-256-gcm
plugin: obfs-local
plugin_opts: obfs=http;obfs-host=a.com
security: auto
alter_id: 2
flow: xtls-rprx-vision
global_padding: true
authenticated_length: true
obfs: salamander
obfs_password: op
obfs_host: o.com
up_mbps: 10
down_mbps: 100
ports:
    - "443"
    - 1000-2000
hop_interval: 30s
congestion: bbr
udp_relay_mode: native
zero_rtt: true
heartbeat: 10s
version: 4
idle_session_check_interval: 30s
idle_session_timeout: 60s
min_idle_session: 1
private_key: k
private_key_passphrase: pp
host_key:
    - ssh-ed25519 AAAA
host_key_algorithms:
    - ssh-ed25519
wireguard:
    private_key: wk
    local_address:
        - 10.0.0.2/32
    mtu: 1280
    peers:
        - server: peer.example
          port: 51820
          public_key: pk
          pre_shared_key: psk
          allowed_ips:
              - 0.0.0.0/0
          reserved:
              - 1
              - 2
              - 3
shadow_tls:
    version: 3
    password: sp
    sni: s.com
    fingerprint: chrome
transport:
    type: ws
    path: /ws
    host: h.com
    service_name: svc
    headers:
        a: "1"
        b: "2"
    max_early_data: 2048
    early_data_header: Sec-WebSocket-Protocol
tls:
    enabled: true
    sni: t.com
    insecure: true
    alpn:
        - h2
        - http/1.1
    fingerprint: firefox
    reality:
        public_key: rpk
        short_id: sid
    ech:
        enabled: true
        config: cfg
        query_server_name: q.com
udp_over_tcp: true
missing_credentials: true
missing_fields:
    - password
)";
  EXPECT_EQ(tree::WriteYAML(tree::Encode(Full(), tree::Form::kYAML)), want);

  // Reads the literal text rather than the writer's output, so reader and writer are tested apart
  // and cannot hide a shared mistake.
  auto back = tree::ReadYAML(want);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  auto decoded = tree::Decode<Node>(*back);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The defaulted comparison covers every member, including nested records, so a field that is
  // written but not read back is caught when Full gives it a value.
  EXPECT_EQ(*decoded, Full());
}

TEST(DocumentFormTest, FullNodeJSON) {
  // Adjacent literals are joined into one string, so the document is a single line with no space
  // after commas or colons. Numbers and booleans are bare, while "yes" and "443" are quoted like
  // other strings.
  const std::string want =
      R"({"name":"HK 01","type":"shadowsocks","server":"2001:db8::1","port":8388,"uuid":"u-1","password":"yes",)"
      R"("username":"alice","method":"aes-256-gcm","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.com",)"
      R"("security":"auto","alter_id":2,"flow":"xtls-rprx-vision","global_padding":true,"authenticated_length":true,)"
      R"("obfs":"salamander","obfs_password":"op","obfs_host":"o.com","up_mbps":10,"down_mbps":100,)"
      R"("ports":["443","1000-2000"],"hop_interval":"30s","congestion":"bbr","udp_relay_mode":"native",)"
      R"("zero_rtt":true,"heartbeat":"10s","version":4,"idle_session_check_interval":"30s",)"
      R"("idle_session_timeout":"60s","min_idle_session":1,"private_key":"k","private_key_passphrase":"pp",)"
      R"("host_key":["ssh-ed25519 AAAA"],"host_key_algorithms":["ssh-ed25519"],)"
      R"("wireguard":{"private_key":"wk","local_address":["10.0.0.2/32"],"mtu":1280,"peers":[{"server":"peer.example",)"
      R"("port":51820,"public_key":"pk","pre_shared_key":"psk","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]},)"
      R"("shadow_tls":{"version":3,"password":"sp","sni":"s.com","fingerprint":"chrome"},)"
      R"("transport":{"type":"ws","path":"/ws","host":"h.com","service_name":"svc","headers":{"a":"1","b":"2"},)"
      R"("max_early_data":2048,"early_data_header":"Sec-WebSocket-Protocol"},)"
      R"("tls":{"enabled":true,"sni":"t.com","insecure":true,"alpn":["h2","http/1.1"],"fingerprint":"firefox",)"
      R"("reality":{"public_key":"rpk","short_id":"sid"},"ech":{"enabled":true,"config":"cfg","query_server_name":"q.com"}},)"
      R"("udp_over_tcp":true,"missing_credentials":true,"missing_fields":["password"]})";
  EXPECT_EQ(tree::WriteJSON(tree::Encode(Full(), tree::Form::kJSON)), want);

  auto back = tree::ReadJSON(want);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Decoding has its own result, apart from the reader's: text can be valid JSON and still not fit
  // a Node.
  auto decoded = tree::Decode<Node>(*back);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, Full());
}

TEST(DocumentFormTest, EmptyRecordsAndAlwaysLists) {
  // Only the always-written keys of a bare node and of bare sub-records; an
  // always-written empty list is [] in YAML and null in JSON.
  Node n{.name = "w", .type = "wireguard", .server = "h", .port = 1};
  // Each record is present but holds its defaults. Omitempty drops an absent optional, not one
  // whose contents are empty, so the four records still appear with their Always keys.
  n.wireguard = WireGuard{};
  n.tls = TLS{};
  n.transport = Transport{};
  n.shadow_tls = ShadowTLS{};
  EXPECT_EQ(tree::WriteYAML(tree::Encode(n, tree::Form::kYAML)),
            "name: w\n"
            "type: wireguard\n"
            "server: h\n"
            "port: 1\n"
            "wireguard:\n"
            "    private_key: \"\"\n"
            "    local_address: []\n"
            "    peers: []\n"
            "shadow_tls:\n"
            "    version: 0\n"
            "    password: \"\"\n"
            "    sni: \"\"\n"
            "transport:\n"
            "    type: \"\"\n"
            "tls:\n"
            "    enabled: false\n");
  // mtu is 0 and is left out, while local_address and peers are Always fields and show as null.
  EXPECT_EQ(tree::WriteJSON(tree::Encode(n, tree::Form::kJSON)),
            R"({"name":"w","type":"wireguard","server":"h","port":1,)"
            R"("wireguard":{"private_key":"","local_address":null,"peers":null},)"
            R"("shadow_tls":{"version":0,"password":"","sni":""},"transport":{"type":""},"tls":{"enabled":false}})");
}

}  // namespace
}  // namespace ostrel::node
