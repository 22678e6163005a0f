/*
 * Builds one profile that holds a random secret in each place a profile can carry them here, masks
 * it, and sends the masked view back through the merge as an edited profile. The round trip
 * compares profiles by their YAML text, so any value lost, moved or altered shows as a difference.
 * The refusal cases each make one edit to that view and expect the same error shape with their own
 * advice. The remaining tests call the listener, link, override and pinning helpers directly. The
 * order is the same wherever the whole path runs: MaskedProfile, Parse, MergeSecrets, then
 * KeepSecrets with the names and patch keys the merge returned.
 */
#include "internal/daemon/base/masked.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/b64/b64.h"
#include "internal/netaddr/url.h"
#include "internal/node/share.h"
#include "internal/profile/override.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {
namespace {

// One random digit per character, so n is the length of the text and not a byte count: the usual
// 20 gives 80 random bits, too many for a chance match elsewhere in the YAML.
std::string RandomHex(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kHex[rng() % 16];
  return s;
}

// A profile with every node protocol, listeners, overrides, subscriptions,
// rule sets and DNS servers, each secret random.
struct Fixture {
  // Each generated secret in its plain form, added by the lambdas in the constructor as they hand
  // it out. A value built without them is not looked for in the masked view.
  std::vector<std::string> secrets;
  std::string yaml;
  // Stays a default profile when the YAML does not parse; the failure is recorded by then, but the
  // test body still runs.
  profile::Profile profile;

  // Seeded from the system's random device, so each run has new values. A check that fails for one
  // value may pass on the next run; the failure text prints the secret it concerns.
  Fixture() {
    std::mt19937_64 rng(std::random_device{}());
    // Returns a copy, since the deduced return type is a plain string. A reference into the vector
    // would dangle once a later push made it grow.
    auto secret = [&](std::size_t n = 20) {
      secrets.push_back(RandomHex(rng, n));
      return secrets.back();
    };
    // Cuts 32 hex digits into the 8-4-4-4-12 layout, 36 characters with the dashes. The version
    // and variant digits are random too, so a parser that checked them would reject most of these.
    auto uuid = [&] {
      std::string h = RandomHex(rng, 32);
      std::string u = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                      h.substr(20);
      secrets.push_back(u);
      return u;
    };
    // 32 bytes encode to 44 characters, the last of them "=". Whether "+" or "/" turns up varies
    // from run to run, but "=" alone already makes the escaped form differ from the plain one.
    auto key = [&] {  // a WireGuard key: base64 with "+", "/" and "="
      std::string raw;
      for (int i = 0; i < 32; ++i) raw += static_cast<char>(rng() % 256);
      std::string k = b64::Encode(raw);
      secrets.push_back(k);
      return k;
    };
    const std::string ss_pw = secret(), vmess_id = uuid(), vless_id = uuid(), trojan_pw = secret(),
                      tuic_id = uuid(), tuic_pw = secret(), anytls_pw = secret(), socks_pw = secret(),
                      http_pw = secret(), ssh_pw = secret(), hy_auth = secret(), hy_obfs = secret(),
                      hy2_pw = secret(), hy2_obfs = secret(), wg_link_key = key(), wg_link_psk = key();
    const std::string wg_key = key(), wg_psk1 = key(), wg_psk2 = key(), stls_pw = secret(), stls_ss = secret(),
                      hdr_id = uuid(), hdr_token = secret(), snell_psk = secret(), ssh_key = secret(),
                      listener_pw = secret(), ovr_link_pw = secret(), ovr_hdr = secret(), ovr_patch = secret(),
                      sub_token = secret(), rs_key = secret(), test_key = secret(), dns_token = secret();
    // Only the 8 random digits are recorded as a secret, not the "acct" before them. The whole
    // label has 12 characters and stands before three dots, which meets the length and dot limits
    // of DNSAccountID.
    const std::string dns_account = "acct" + secret(8);

    // The link carries this JSON as one base64 block, so the id cannot be found by searching the
    // link text, and the name "VM" sits inside the block and not in a "#" fragment.
    const std::string vmess_json = R"({"v":"2","ps":"VM","add":"vm.example","port":"443","id":")" + vmess_id +
                                   R"(","aid":"0","net":"ws","path":"/ws","tls":"tls","sni":"vm.example"})";
    using netaddr::Encoding;
    // A "/" in a key would end the host part of the link early if it stood unescaped in the user
    // position.
    auto user_pw = [](const std::string& s) { return netaddr::Escape(s, Encoding::kUserPassword); };
    // The secrets sit in different spots on purpose of coverage: in an encoded block (SS and the
    // JSON link), in the user part (such as TR and SO), in the query (HY) and in both (H2 and
    // WGL). The masking has to find each of them.
    const std::vector<std::string> links = {
        "ss://" + b64::Encode("aes-256-gcm:" + ss_pw, b64::Alphabet::kURL, false) + "@ss.example:8388#SS",
        "vmess://" + b64::Encode(vmess_json),
        "vless://" + vless_id + "@vl.example:443?security=tls&sni=vl.example&type=ws&path=%2Fvl#VL",
        "trojan://" + trojan_pw + "@tr.example:443?sni=tr.example#TR",
        "tuic://" + tuic_id + ":" + tuic_pw + "@tu.example:443?sni=tu.example&alpn=h3#TU",
        "anytls://" + anytls_pw + "@an.example:443?sni=an.example#AN",
        "socks5://user:" + socks_pw + "@so.example:1080#SO",
        "http://user:" + http_pw + "@ht.example:8080#HT",
        "ssh://root:" + ssh_pw + "@sh.example:22#SH",
        "hysteria://hy.example:443?auth=" + hy_auth + "&upmbps=10&downmbps=50&obfsParam=" + hy_obfs + "#HY",
        "hy2://" + hy2_pw + "@h2.example:443?obfs=salamander&obfs-password=" + hy2_obfs + "&sni=h2.example#H2",
        "wg://" + user_pw(wg_link_key) + "@1.2.3.4:51820?publickey=PUBKEY&address=10.0.0.2%2F32&presharedkey=" +
            netaddr::QueryEscape(wg_link_psk) + "#WGL",
    };
    // Joined from pieces, so the spaces in the literals are the YAML nesting; shifting one changes
    // or breaks the structure.
    yaml = "mode: rule\nlisten: 127.0.0.1:7890\ntest_url: \"https://probe.example/gen_204?k=" + test_key + "\"\n";
    yaml += "dns:\n  remote:\n    - \"https://" + dns_account + ".dns.nextdns.io/dns-query\"\n";
    yaml += "    - \"https://dns.example/dns-query?token=" + dns_token + "\"\n    - \"tls://1.1.1.1\"\n";
    yaml += "  direct:\n    - 223.5.5.5\n";
    yaml += "proxies:\n";
    // These twelve entries come before the inline nodes, and the round trip test expects the
    // merged names in this order.
    for (const auto& l : links) yaml += "  - uri: \"" + l + "\"\n";
    // The inline nodes cover what the links above do not: two peers with a key each, a second
    // password under shadow_tls, a secret that is only part of a header value (after "Bearer "),
    // and a private key. The patch in the override already lists vl.example, the server of the one
    // node it matches, so pinning it later leaves the text unchanged.
    yaml += R"(  - name: WGI
    type: wireguard
    server: wg.example
    port: 51820
    wireguard:
      private_key: ")" + wg_key + R"("
      local_address: [10.0.0.3/32]
      peers:
        - public_key: PUB1
          pre_shared_key: ")" + wg_psk1 + R"("
          allowed_ips: [0.0.0.0/0]
        - public_key: PUB2
          pre_shared_key: ")" + wg_psk2 + R"("
  - name: STLS
    type: shadowsocks
    server: st.example
    port: 443
    method: aes-128-gcm
    password: ")" + stls_ss + R"("
    shadow_tls:
      version: 3
      password: ")" + stls_pw + R"("
      sni: www.example.com
  - name: HDR
    type: vmess
    server: hd.example
    port: 443
    uuid: ")" + hdr_id + R"("
    security: auto
    transport:
      type: ws
      path: /hd
      host: cdn.example
      headers:
        Host: cdn.example
        Authorization: "Bearer )" + hdr_token + R"("
    tls:
      enabled: true
      sni: hd.example
  - name: SN
    type: snell
    server: sn.example
    port: 6333
    password: ")" + snell_psk + R"("
    version: 4
  - name: SSHK
    type: ssh
    server: ssh.example
    port: 22
    username: me
    private_key: ")" + ssh_key + R"("
subscriptions:
  - name: sub1
    url: "https://sub.example/api/v1/client/subscribe?token=)" + sub_token + R"("
groups:
  - name: proxy
    type: select
    proxies: [TR, VL, WGI, HDR]
rule_sets:
  - name: plain
    url: https://rules.example/list.txt
  - name: tok
    url: "https://rules.example/list.txt?key=)" + rs_key + R"("
rules:
  - MATCH,proxy
listeners:
  - name: lan
    type: mixed
    listen: 127.0.0.1:7000
    users:
      - username: alice
        password: ")" + listener_pw + R"("
overrides:
  - name: ovr
    scope: all
    nodes:
      patch:
        - match: "^VL"
          set:
            transport.headers:
              X-Token: ")" + ovr_patch + R"("
          servers: [vl.example]
      add:
        - uri: "trojan://)" + ovr_link_pw + R"(@ot.example:443?sni=ot.example#OT"
        - name: OH
          type: trojan
          server: oh.example
          port: 443
          password: ")" + ovr_hdr + R"("
          transport:
            type: ws
            path: /oh
            headers:
              Host: oh.example
          tls:
            enabled: true
            sni: oh.example
)";
    auto p = profile::Parse(yaml);
    // EXPECT and not ASSERT, because ASSERT returns from the function with a value-less return,
    // which a constructor does not allow.
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    if (p) profile = p->Clone();
  }
};

// Gives no nodes for any subscription, so sub1 adds nothing and the resolved nodes come from the
// profile's own entries and overrides.
Resolver Resolve() {
  return [](const profile::Profile& p) {
    return profile::Resolve(p, [](std::string_view) { return std::span<const node::Node>(); });
  };
}

// A failed Marshal gives "" but also marks the test failed, so two failures that compare equal
// cannot pass unseen.
std::string YAML(const profile::Profile& p) {
  auto y = p.Marshal();
  EXPECT_TRUE(y.has_value());
  return y.value_or("");
}

TEST(MaskedProfile, RoundTripKeepsEverySecret) {
  Fixture f;
  const std::string original = YAML(f.profile);
  auto resolved = Resolve()(f.profile);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  // Guards the later searches against passing for nothing: a secret that never reached the profile
  // would also be absent from the masked view. The SS password and the "VM" id are not readable in
  // the YAML, so the resolved nodes' own secrets are added to the text searched.
  std::string plain = original;  // with the secrets of links that carry them in an encoded block
  for (const auto& n : resolved->nodes) {
    for (const auto& s : n.Secrets()) plain += "\n" + s;
  }
  for (const auto& s : f.secrets) ASSERT_NE(plain.find(s), std::string::npos) << "fixture lacks " << s;

  const profile::Profile masked = MaskedProfile(f.profile);
  // Catches a masking that shares maps or vectors with its source: writing "***" through a shared
  // part would change the live profile.
  EXPECT_EQ(YAML(f.profile), original) << "the live profile is untouched";
  const std::string shown = YAML(masked);
  for (const auto& s : f.secrets) {
    EXPECT_EQ(shown.find(s), std::string::npos) << "masked view shows " << s;
    // A link can hold a secret percent-escaped, where "=" reads "%3D", so a search for the plain
    // form alone would miss a leaked WireGuard key.
    EXPECT_EQ(shown.find(netaddr::QueryEscape(s)), std::string::npos) << "masked view shows " << s;
  }
  EXPECT_NE(shown.find("ss://***#SS"), std::string::npos) << "encoded block masked whole";
  // This link has no fragment to keep, so the name in the masked form can only come from the
  // parsed node.
  EXPECT_NE(shown.find("vmess://***#VM"), std::string::npos) << "named from the node";
  EXPECT_NE(shown.find("https://sub.example/…"), std::string::npos);
  // The line break in the searched text proves that the address ends there. Without it, the rule
  // set "tok", whose address starts the same, could satisfy the check.
  EXPECT_NE(shown.find("https://rules.example/list.txt\n"), std::string::npos) << "no token, shown as it is";
  EXPECT_NE(shown.find("https://***.dns.nextdns.io/…"), std::string::npos);
  EXPECT_NE(shown.find("Host: cdn.example"), std::string::npos) << "a node's Host header stays";

  // Goes through text and back, as an edit of the view would, so the placeholders and shortened
  // addresses must also survive parsing.
  auto incoming = profile::Parse(shown);
  ASSERT_TRUE(incoming.has_value()) << incoming.error().message;
  auto merged = MergeSecrets(*incoming, f.profile);
  ASSERT_TRUE(merged.has_value()) << merged.error().message << ": " << merged.error().suggestion;
  EXPECT_EQ(YAML(*incoming), original) << "same revision after the merge";
  // Links first, then inline nodes, both in profile order, then the nodes the override adds.
  // Adding a node with a secret to the fixture means adding its name at the same place here.
  const std::vector<std::string> names = {"SS", "VM", "VL", "TR", "TU", "AN", "SO", "HT", "SH", "HY", "H2", "WGL",
                                          "WGI", "STLS", "HDR", "SN", "SSHK", "OT", "OH"};
  EXPECT_EQ(merged->names, names);
  // The key joins the override's name and the patch's match text; changing either gives another
  // key, and the saved header value is no longer found.
  EXPECT_EQ(merged->patch_keys, (std::vector<std::string>{profile::PatchKey("ovr", "^VL")}));

  // Runs after the merge because it needs to know which secrets were taken back.
  auto kept = KeepSecrets(*incoming, f.profile, merged->names, merged->patch_keys, Resolve());
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(YAML(*incoming), original) << "saved servers list kept";
}

TEST(MaskedProfile, Refusals) {
  Fixture f;
  const std::string shown = YAML(MaskedProfile(f.profile));
  // Returns a reference so that a case can edit the node in place. For an unknown name it records
  // a failure and falls back to the first entry, as it must return some node.
  auto node = [](profile::Profile& p, std::string_view name) -> node::Node& {
    for (auto& e : p.proxies) {
      if (e.node.name == name) return e.node;
    }
    ADD_FAILURE() << "no node " << name;
    return p.proxies.front().node;
  };
  // `who` is the name the error must give, after the edit: a renamed node is reported as "STLS2",
  // not as "STLS". For listeners and DNS servers it carries a prefix.
  struct Case {
    const char* name;
    std::function<void(profile::Profile&)> edit;
    const char* who;
    std::string suggestion;
  } cases[] = {
      {"link with *** that is not the saved link masked",
       [](profile::Profile& p) {
         for (auto& e : p.proxies) {
           // Replaces the first match, which is the host after "@"; the sni value keeps
           // tr.example. The 10 is the length of "tr.example". The saved link, once masked, then
           // differs from this one by its host.
           if (e.uri.starts_with("trojan://")) e.uri.replace(e.uri.find("tr.example"), 10, "tx.example");
         }
       },
       "TR", "show secrets and edit the link with them, or paste the full link"},
      {"renamed inline node", [&](profile::Profile& p) { node(p, "STLS").name = "STLS2"; }, "STLS2",
       "a new or renamed node needs its own password or key"},
      {"peer added with ***",
       [&](profile::Profile& p) { node(p, "WGI").wireguard->peers.push_back({.public_key = "PUB3", .pre_shared_key = "***"}); },
       "WGI", "show secrets and edit with them"},
      {"inline node aims at another server", [&](profile::Profile& p) { node(p, "HDR").server = "other.example"; },
       "HDR", "the node now goes to another server; give its password or key again"},
      {"header without a saved value",
       [&](profile::Profile& p) { node(p, "HDR").transport->headers["X-New"] = "***"; }, "HDR",
       "header X-New has no saved value; give the value"},
      {"new listener user with ***",
       [](profile::Profile& p) { p.listeners[0].users.push_back({"carol", "***"}); }, "listener lan",
       "a new user or a renamed listener needs its own password"},
      {"renamed subscription", [](profile::Profile& p) { p.subscriptions[0].name = "sub2"; }, "sub2",
       "a new or renamed subscription needs its full address"},
      {"patch match changed", [](profile::Profile& p) { p.overrides[0].nodes->patch[0].match = "^VX"; }, "ovr",
       "header X-Token of the patch for ^VX has no saved value; give the value"},
      {"renamed rule set with a shortened address", [](profile::Profile& p) { p.rule_sets[1].name = "tok2"; },
       "tok2", "a new or changed address needs to be given in full"},
      {"changed DNS server",
       [](profile::Profile& p) { p.dns.remote[0] = "https://***.dns.other.io/…"; },
       "dns server https://***.dns.other.io/…", "a new or changed address needs to be given in full"},
      {"node now behind another node", [](profile::Profile& p) { p.via["WGI"] = "TR"; }, "WGI",
       "the node now connects via another node or group; give its password or key again"},
      {"certificate checks now off", [&](profile::Profile& p) { node(p, "HDR").tls->insecure = true; }, "HDR",
       "certificate checks are now off for the node; give its password or key again"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so one edit cannot cause the refusal expected of the next.
    auto incoming = profile::Parse(shown);
    ASSERT_TRUE(incoming.has_value());
    c.edit(*incoming);
    auto merged = MergeSecrets(*incoming, f.profile);
    api::Error err;
    // Either step may refuse, and the test does not tell which. An edit that MergeSecrets lets
    // through, such as a new via entry, must then be stopped by KeepSecrets.
    if (!merged) {
      err = merged.error();
    } else {
      auto kept = KeepSecrets(*incoming, f.profile, merged->names, merged->patch_keys, Resolve());
      ASSERT_FALSE(kept.has_value()) << c.name;
      err = kept.error();
    }
    EXPECT_EQ(err.code, "invalid") << c.name;
    EXPECT_EQ(err.suggestion, c.suggestion) << c.name;
    // The message is the same for every kind of entry and differs only in the quoted name; the
    // suggestion is what tells the cases apart. For the renamed subscription it starts with "sub2"
    // in quotes.
    EXPECT_EQ(err.message, strfmt::Sprintf("%q still has a hidden secret (***) and no saved one to keep", c.who))
        << c.name;
    EXPECT_EQ(err.reason_code, "profile.secret_placeholder") << c.name;
    EXPECT_EQ(err.reason_args, (api::Args{{"name", c.who}})) << c.name;
    EXPECT_FALSE(err.retryable) << c.name;
  }

  // Changing only the server's letter case keeps the saved secret.
  auto incoming = profile::Parse(shown);
  // "HD.example" against the saved "hd.example": host names do not depend on letter case, so the
  // destination is the same.
  node(*incoming, "HDR").server = "HD.example";
  EXPECT_TRUE(MergeSecrets(*incoming, f.profile).has_value());
  EXPECT_EQ(node(*incoming, "HDR").uuid, node(f.profile, "HDR").uuid);
  // A WireGuard node edited down to two of its peers keeps their keys; a real
  // password given in full is taken as sent and not listed.
  incoming = profile::Parse(shown);
  node(*incoming, "STLS").password = "given-in-full";
  // Both passwords are replaced, so no placeholder is left in the node. With one still "***", the
  // node would take back a saved secret and belong in the list.
  node(*incoming, "STLS").shadow_tls->password = "also-given";
  auto merged = MergeSecrets(*incoming, f.profile);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(std::count(merged->names.begin(), merged->names.end(), "STLS"), 0);
  // Looks at the second peer, so a merge that gave the first peer's key to each of them would be
  // caught.
  EXPECT_EQ(node(*incoming, "WGI").wireguard->peers[1].pre_shared_key,
            node(f.profile, "WGI").wireguard->peers[1].pre_shared_key);
}

TEST(MaskedProfile, ListenerPasswords) {
  std::vector<profile::Listener> saved = {{.name = "lan", .users = {{"alice", "pw-a"}, {"bob", ""}}}};
  profile::Profile p;
  p.listeners = saved;
  auto masked = MaskedProfile(p);
  // If an empty password were shown as empty, the view would tell which users have none.
  EXPECT_EQ(masked.listeners[0].users[1].password, "***") << "an empty password shows *** too";
  auto incoming = masked.listeners;
  ASSERT_TRUE(MergeListenerSecrets(incoming, saved).has_value());
  // Also proves that an empty saved password counts as a saved value: bob's "***" turns back into
  // "" and is not refused.
  EXPECT_EQ(incoming, saved);
  incoming = masked.listeners;
  // Users are looked up under their listener's name, so the rename leaves even the unchanged users
  // without a saved password.
  incoming[0].name = "lan2";
  auto err = MergeListenerSecrets(incoming, saved);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().reason_args.at("name"), "listener lan2");
}

TEST(MaskedProfile, LinkHelpers) {
  struct Case {
    const char* link;
    const char* masked;
  } cases[] = {
      {"trojan://secretpass1@h.example:443?sni=s#Name", "trojan://***@h.example:443?sni=s#Name"},
      {"not a link#frag", "***"},
      {"foo://whatever#Tail", "foo://***#Tail"},
      {"foo://whatever", "foo://***"},
      {"socks5://h.example:1080#open", "socks5://h.example:1080#open"},
  };
  // A text with no scheme loses everything, its fragment included, while an unknown scheme keeps
  // both scheme and fragment. A link without credentials comes back unchanged, so "***" in a
  // masked link means something was hidden.
  for (const auto& c : cases) EXPECT_EQ(MaskURI(c.link), c.masked) << c.link;
  // The link has no fragment, so the name becomes one, escaped: the space as %20 and the slash as
  // %2F.
  EXPECT_EQ(WholeMasked("vmess://eyJ", "A B/C"), "vmess://***#A%20B%2FC");
  // When the link's scheme is unknown, the name comes from the fragment, decoded if possible:
  // "My%20Node" gives "My Node", while the broken escape in "bad%zz" leaves the text as it stands.
  // A name set on the node itself wins over the link's, as "Own" over "T" below.
  EXPECT_EQ(EntryName(profile::ProxyEntry{"foo://x#My%20Node", {}}), "My Node");
  EXPECT_EQ(EntryName(profile::ProxyEntry{"foo://x#bad%zz", {}}), "bad%zz");
  EXPECT_EQ(EntryName(profile::ProxyEntry{"foo://x", {}}), "");
  EXPECT_EQ(EntryName(profile::ProxyEntry{"trojan://p@h:1#T", {.name = "Own"}}), "Own");
  EXPECT_EQ(EntryName(profile::ProxyEntry{"trojan://p@h:1#T", {}}), "T");

  // Numbers and booleans become text without quotes, so 2 gives "2" and 1.5 gives "1.5".
  EXPECT_EQ(ToStringMap(*tree::ReadJSON(R"({"a":"x","b":2,"c":true,"d":1.5})")),
            (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}, {"c", "true"}, {"d", "1.5"}}));
  EXPECT_TRUE(ToStringMap(*tree::ReadJSON(R"(["a"])")).empty());
  EXPECT_TRUE(ToStringMap(tree::Tree()).empty());
}

TEST(MaskedProfile, OverrideMaskedAndPatchKeepsNewValues) {
  Fixture f;
  // A copy, so that the fixture keeps the real values and can serve as the saved side of the
  // merge.
  profile::Override o = f.profile.overrides[0];
  MaskOverride(o);
  // Index 1 is the inline node OH; index 0 is the link OT, which has no headers to look at.
  EXPECT_EQ(o.nodes->add[1].node.transport->headers.at("Host"), "***") << "Host hidden too in an override";
  EXPECT_EQ(ToStringMap(o.nodes->patch[0].set.at("transport.headers")).at("X-Token"), "***");
  // One header kept with ***, one given anew.
  o.nodes->patch[0].set["transport.headers"] = *tree::ReadJSON(R"({"X-Token":"***","X-Other":"fresh"})");
  auto r = MergeOverrideSecrets(o, f.profile.overrides);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto headers = ToStringMap(o.nodes->patch[0].set.at("transport.headers"));
  EXPECT_EQ(headers.at("X-Other"), "fresh");
  EXPECT_EQ(headers.at("X-Token"), ToStringMap(f.profile.overrides[0].nodes->patch[0].set.at("transport.headers")).at("X-Token"));
  // A header whose name differs in letter case takes nothing.
  o.nodes->patch[0].set["transport.headers"] = *tree::ReadJSON(R"({"x-token":"***"})");
  EXPECT_FALSE(MergeOverrideSecrets(o, f.profile.overrides).has_value());
  // No saved override is called "none", yet this is no refusal: without a placeholder there is
  // nothing to look up.
  profile::Override bare{.name = "none", .scope = "all"};
  auto empty = MergeOverrideSecrets(bare, f.profile.overrides);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->names.empty() && empty->patch_keys.empty());
}

}  // namespace
}  // namespace ostrel::daemon

namespace ostrel::daemon {
namespace {

TEST(MaskedProfile, PinHeaders) {
  Fixture f;
  // The saved patch loses its list: a kept value then keeps the servers its
  // patch reached in the saved profile.
  profile::Profile saved = f.profile;
  // An unset list, so the pin cannot be copied from the saved patch and has to be worked out from
  // the nodes the patch reaches.
  saved.overrides[0].nodes->patch[0].servers = profile::ServerList{};
  profile::Profile edited = saved;
  profile::NodePatch fresh;
  // Matches no node, and its header value is given in full, so its key is not among those passed
  // to PinHeaders.
  fresh.match = "^NOPE";
  fresh.set["transport.headers"] = *tree::ReadJSON(R"({"X-Full":"given"})");
  profile::NodePatch plain;
  plain.match = "^TR";
  plain.set["tls.sni"] = "tr2.example";
  // A list on a patch that sets no headers, there to show that PinHeaders removes it.
  plain.servers.keys = std::vector<std::string>{"stale.example"};
  edited.overrides[0].nodes->patch.push_back(fresh);
  edited.overrides[0].nodes->patch.push_back(plain);
  // Pinning needs the resolved override state, so this shows first that the edited profile, with
  // its unmatched patch, still resolves.
  ASSERT_TRUE(Resolve()(edited).has_value()) << Resolve()(edited).error().message;
  PinHeaders(edited, saved, {profile::PatchKey("ovr", "^VL")}, Resolve());
  const auto& patches = edited.overrides[0].nodes->patch;
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].servers.keys, std::optional(std::vector<std::string>{"vl.example"}));
  // An empty list and no list are different values: the optional must hold a vector with nothing
  // in it. A test for emptiness alone would not tell the two apart.
  EXPECT_EQ(patches[1].servers.keys, std::optional(std::vector<std::string>{})) << "matches no node: present, empty";
  EXPECT_FALSE(patches[2].servers.keys.has_value()) << "a patch without headers has no list";
}

// Saving one override leaves another override's header pins alone; a whole
// profile sent again re-pins them to where their patches reach now.
TEST(MaskedProfile, SavingOneOverrideKeepsTheOthersPins) {
  Fixture f;
  profile::Override other;
  other.name = "other";
  other.scope = "all";
  profile::NodePatch patch;
  patch.match = "^VL";
  patch.set["transport.headers"] = *tree::ReadJSON(R"({"Authorization":"Bearer kept"})");
  // Deliberately not where the patch reaches: "^VL" matches the node at vl.example, so a pin that
  // is worked out again can be told from one left alone.
  patch.servers.keys = std::vector<std::string>{"old.example"};
  other.nodes.emplace();
  other.nodes->patch.push_back(patch);
  profile::Profile saved = f.profile;
  saved.overrides.push_back(other);
  ASSERT_TRUE(Resolve()(saved).has_value()) << Resolve()(saved).error().message;
  const std::string only = "ovr";
  for (const bool one : {true, false}) {
    SCOPED_TRACE(one ? "one override saved" : "the whole profile sent");
    profile::Profile edited = saved;
    // No patch keys are passed, as no value was taken back from a placeholder. With `only` set to
    // "ovr" the patch of "other" keeps old.example; with a null pointer it moves to vl.example.
    PinHeaders(edited, saved, {}, Resolve(), one ? &only : nullptr);
    const auto& kept = edited.overrides[1].nodes->patch[0].servers.keys;
    EXPECT_EQ(kept, std::optional(std::vector<std::string>{one ? "old.example" : "vl.example"}));
  }
}

}  // namespace
}  // namespace ostrel::daemon
