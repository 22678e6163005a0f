#include "internal/proxycore/utls/hello.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::proxycore::utls {
namespace {

// A ClientHello taken apart the way a fingerprinting observer does.
struct Parsed {
  std::uint16_t legacy_version = 0;
  Bytes random, session_id;
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> ext_order;
  std::map<std::uint16_t, Bytes> ext;
  std::size_t size = 0;
};

std::uint32_t Int(const Bytes& b, std::size_t& at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at++);
  return v;
}

Parsed Parse(const Bytes& m) {
  Parsed p;
  p.size = m.size();
  std::size_t at = 0;
  EXPECT_EQ(Int(m, at, 1), 1u);
  EXPECT_EQ(Int(m, at, 3), m.size() - 4);
  p.legacy_version = static_cast<std::uint16_t>(Int(m, at, 2));
  p.random.assign(m.begin() + at, m.begin() + at + 32);
  at += 32;
  std::size_t sid = Int(m, at, 1);
  p.session_id.assign(m.begin() + at, m.begin() + at + sid);
  at += sid;
  std::size_t suites_end = Int(m, at, 2);
  suites_end += at;
  while (at < suites_end) p.suites.push_back(static_cast<std::uint16_t>(Int(m, at, 2)));
  EXPECT_EQ(Int(m, at, 1), 1u);
  EXPECT_EQ(Int(m, at, 1), 0u);
  std::size_t ext_end = Int(m, at, 2);
  ext_end += at;
  EXPECT_EQ(ext_end, m.size());
  while (at < ext_end) {
    auto type = static_cast<std::uint16_t>(Int(m, at, 2));
    std::size_t len = Int(m, at, 2);
    EXPECT_FALSE(p.ext.contains(type)) << "duplicate extension " << type;
    p.ext_order.push_back(type);
    p.ext[type].assign(m.begin() + at, m.begin() + at + len);
    at += len;
  }
  return p;
}

std::vector<std::uint16_t> U16s(const Bytes& b, std::size_t from, std::size_t to) {
  std::vector<std::uint16_t> v;
  for (std::size_t i = from; i + 2 <= to; i += 2) {
    v.push_back(static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]));
  }
  return v;
}

std::string Hex4(std::uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[v >> 12], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
}

std::string Join(const std::vector<std::uint16_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + Hex4(x);
  return s;
}

std::string Hash12(const std::string& s) { return cipher::Hex(cipher::Sha256(cipher::View(s))).substr(0, 12); }

std::vector<std::uint16_t> NoGrease(std::vector<std::uint16_t> v) {
  std::erase_if(v, IsGrease);
  return v;
}

std::vector<std::uint16_t> SigAlgs(const Parsed& p) {
  const Bytes& b = p.ext.at(ext::kSigAlgs);
  return U16s(b, 2, b.size());
}

// JA4 "a_b_c" and the unhashed JA4_r lists, with GREASE left out.
struct Ja4 {
  std::string full;
  std::string ciphers_r;  // sorted
  std::string exts_r;     // sorted, without SNI and ALPN
};

Ja4 ComputeJa4(const Parsed& p, std::vector<std::uint16_t> extra_exts = {}) {
  auto suites = NoGrease(p.suites);
  auto exts = NoGrease(p.ext_order);
  exts.insert(exts.end(), extra_exts.begin(), extra_exts.end());
  std::string a = "t";
  std::uint16_t top = 0;
  if (p.ext.contains(ext::kVersions)) {
    const Bytes& v = p.ext.at(ext::kVersions);
    for (auto x : NoGrease(U16s(v, 1, v.size()))) top = std::max(top, x);
  }
  a += top == kTls13 ? "13" : "12";
  a += p.ext.contains(ext::kServerName) ? "d" : "i";
  char counts[8];
  std::snprintf(counts, sizeof counts, "%02zu%02zu", std::min<std::size_t>(suites.size(), 99),
                std::min<std::size_t>(exts.size(), 99));
  a += counts;
  if (p.ext.contains(ext::kAlpn)) {
    const Bytes& b = p.ext.at(ext::kAlpn);
    std::string first(b.begin() + 3, b.begin() + 3 + b[2]);
    a += std::string{first.front(), first.back()};
  } else {
    a += "00";
  }
  std::sort(suites.begin(), suites.end());
  std::vector<std::uint16_t> sorted_exts;
  for (auto e : exts) {
    if (e != ext::kServerName && e != ext::kAlpn) sorted_exts.push_back(e);
  }
  std::sort(sorted_exts.begin(), sorted_exts.end());
  Ja4 j;
  j.ciphers_r = Join(suites);
  j.exts_r = Join(sorted_exts);
  j.full = a + "_" + Hash12(j.ciphers_r) + "_" + Hash12(j.exts_r + "_" + Join(NoGrease(SigAlgs(p))));
  return j;
}

Parsed Build(std::string_view name, std::string server = "www.example.test", std::vector<std::string> alpn = {}) {
  auto fp = FingerprintFor(name);
  EXPECT_NE(fp, nullptr) << name;
  auto s = NewHello(fp, server, alpn);
  EXPECT_TRUE(s) << s.error().message;
  return Parse(EncodeHello(*s));
}

// The JA4 of each browser (Chromium 156 and Firefox ESR 153 as captured;
// Safari's published value); the JA4_r lists say which extension differs
// when a hash does not match.
TEST(HelloTest, EachFingerprintGivesItsBrowsersJa4) {
  constexpr char kChromeExts[] = "0005,000a,000b,000d,0012,0017,001b,0023,002b,002d,0033,44cd,ca34,fe0d,ff01";
  constexpr char kChromeSuites[] = "002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9";
  constexpr char kChromeJa4[] = "t13d1517h2_8daaf6152771_cb7bf5808d99";
  struct Case {
    std::string_view name;
    std::string ja4;
    std::string exts_r;
    std::vector<std::uint16_t> extra;  // extensions of a resumed session that we never send
  } cases[] = {
      {"chrome", kChromeJa4, kChromeExts},
      {"edge", kChromeJa4, kChromeExts},
      {"android", kChromeJa4, kChromeExts},
      {"360", kChromeJa4, kChromeExts},
      {"qq", kChromeJa4, kChromeExts},
      {"firefox", "t13d1617h2_86a278354501_3cbfd9057e0d",
       "0005,000a,000b,000d,0012,0017,001b,001c,0022,0023,002b,002d,0033,fe0d,ff01"},
      {"safari", "t13d2014h2_a09f3c656075_14788d8d241b", "0005,000a,000b,000d,0012,0015,0017,001b,002b,002d,0033,ff01"},
      {"ios", "t13d2014h2_a09f3c656075_14788d8d241b", "0005,000a,000b,000d,0012,0015,0017,001b,002b,002d,0033,ff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Build(c.name);
    EXPECT_FALSE(p.ext.contains(ext::kPreSharedKey));
    Ja4 j = ComputeJa4(p, c.extra);
    EXPECT_EQ(j.exts_r, c.exts_r);
    if (c.ja4.starts_with("t13d1517")) {
      EXPECT_EQ(j.ciphers_r, kChromeSuites);
    }
    EXPECT_EQ(j.full, c.ja4);
    // Without SNI the "d" becomes "i" and SNI leaves the count.
    Parsed ip = Build(c.name, "203.0.113.7");
    EXPECT_FALSE(ip.ext.contains(ext::kServerName));
    std::string want_ip = c.ja4;
    want_ip[3] = 'i';
    int exts = std::stoi(want_ip.substr(6, 2)) - 1;
    want_ip.replace(6, 2, (exts < 10 ? "0" : "") + std::to_string(exts));
    EXPECT_EQ(ComputeJa4(ip, c.extra).full, want_ip);
  }
}

TEST(HelloTest, ChromeDrawsGreaseAndOrderPerConnection) {
  std::set<std::vector<std::uint16_t>> orders;
  std::set<std::uint16_t> grease_suites;
  std::set<std::uint8_t> enc_top_bytes;
  for (int i = 0; i < 12; ++i) {
    Parsed p = Build("chrome");
    ASSERT_GE(p.ext_order.size(), 3u);
    // GREASE first (empty) and last (one zero byte); no other GREASE extension.
    EXPECT_TRUE(IsGrease(p.ext_order.front()));
    EXPECT_TRUE(IsGrease(p.ext_order.back()));
    EXPECT_NE(p.ext_order.front(), p.ext_order.back());
    EXPECT_TRUE(p.ext.at(p.ext_order.front()).empty());
    EXPECT_EQ(p.ext.at(p.ext_order.back()), Bytes{0});
    EXPECT_TRUE(IsGrease(p.suites.front()));
    grease_suites.insert(p.suites.front());
    // supported_groups and key_share start with the same GREASE group; its
    // share is one zero byte, then the 1,216-byte hybrid share and a
    // 32-byte X25519 share.
    const Bytes& groups = p.ext.at(ext::kGroups);
    auto g = U16s(groups, 2, groups.size());
    EXPECT_TRUE(IsGrease(g.at(0)));
    EXPECT_EQ(std::vector<std::uint16_t>(g.begin() + 1, g.end()),
              (std::vector<std::uint16_t>{kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1}));
    const Bytes& ks = p.ext.at(ext::kKeyShare);
    ASSERT_EQ(ks.size(), 2u + 5 + 4 + 1216 + 36);
    EXPECT_EQ((ks[2] << 8) | ks[3], g.at(0));
    EXPECT_EQ(ks[4], 0);
    EXPECT_EQ(ks[5], 1);
    EXPECT_EQ(ks[6], 0);
    EXPECT_EQ((ks[7] << 8) | ks[8], kX25519MlKem768);
    EXPECT_EQ((ks[9] << 8) | ks[10], 1216);
    EXPECT_EQ((ks[11 + 1216] << 8) | ks[12 + 1216], kX25519);
    // Signature algorithms: a GREASE value, ML-DSA-44/65/87, then the rest.
    auto sig = SigAlgs(p);
    ASSERT_GE(sig.size(), 4u);
    EXPECT_TRUE(IsGrease(sig[0]));
    EXPECT_EQ(std::vector<std::uint16_t>(sig.begin() + 1, sig.begin() + 4),
              (std::vector<std::uint16_t>{0x0904, 0x0905, 0x0906}));
    // trust_anchors: 28 IDs, 186 bytes as Chromium sends them.
    const Bytes& ta = p.ext.at(ext::kTrustAnchors);
    EXPECT_EQ(ta.size(), 186u);
    EXPECT_EQ((ta[0] << 8) | ta[1], 184);
    // GREASE ECH: outer, HKDF-SHA256/AES-128-GCM, a real X25519 key as enc
    // (top bit clear), a payload of 144 to 240 bytes in steps of 32.
    const Bytes& ech = p.ext.at(ext::kEch);
    ASSERT_GT(ech.size(), 42u);
    EXPECT_EQ(Bytes(ech.begin(), ech.begin() + 5), (Bytes{0, 0, 1, 0, 1}));
    EXPECT_EQ((ech[6] << 8) | ech[7], 32);
    EXPECT_EQ(ech[8 + 31] & 0x80, 0);
    enc_top_bytes.insert(ech[8 + 31]);
    std::size_t payload = (ech[40] << 8) | ech[41];
    EXPECT_EQ(ech.size(), 42 + payload);
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
    // Too long for BoringSSL's padding.
    EXPECT_FALSE(p.ext.contains(ext::kPadding));
    const Bytes& v = p.ext.at(ext::kVersions);
    auto versions = U16s(v, 1, v.size());
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_TRUE(IsGrease(versions[0]));
    EXPECT_EQ(versions[1], kTls13);
    EXPECT_EQ(p.ext.at(ext::kCompressCert), (Bytes{2, 0, 2}));  // brotli
    EXPECT_EQ(p.ext.at(ext::kAlps), (Bytes{0, 3, 2, 'h', '2'}));
    EXPECT_EQ(p.ext.at(ext::kAlpn), (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
    EXPECT_EQ(p.legacy_version, kTls12);
    EXPECT_EQ(p.session_id.size(), 32u);
    orders.insert(p.ext_order);
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(grease_suites.size(), 1u);
  EXPECT_GT(enc_top_bytes.size(), 1u);  // a fresh key per hello
}

TEST(HelloTest, TwoHellosDifferOnlyInTheDrawnParts) {
  auto fp = FingerprintFor("firefox");
  auto a = NewHello(fp, "www.example.test", {});
  auto b = NewHello(fp, "www.example.test", {});
  ASSERT_TRUE(a && b);
  Parsed pa = Parse(EncodeHello(*a)), pb = Parse(EncodeHello(*b));
  EXPECT_EQ(pa.ext_order, pb.ext_order);  // Firefox does not permute
  EXPECT_EQ(pa.suites, pb.suites);
  EXPECT_NE(pa.random, pb.random);
  EXPECT_NE(pa.session_id, pb.session_id);
  for (auto type : pa.ext_order) {
    if (type == ext::kKeyShare || type == ext::kEch) {
      EXPECT_NE(pa.ext.at(type), pb.ext.at(type));
    } else {
      EXPECT_EQ(pa.ext.at(type), pb.ext.at(type)) << Hex4(type);
    }
  }
  // Firefox shares X25519MLKEM768 (1,216 bytes), X25519 (32) and P-256
  // (65, uncompressed).
  const Bytes& ks = pa.ext.at(ext::kKeyShare);
  EXPECT_EQ(ks.size(), 2u + 4 + 1216 + 4 + 32 + 4 + 65);
  // Its X25519 share is the hybrid share's X25519 half; Chrome's is not.
  auto x25519_of_hybrid = [](const Bytes& k) {
    std::size_t hybrid_end = 0, x = 0;
    for (std::size_t p = 2; p + 4 <= k.size(); p += 4 + ((k[p + 2] << 8) | k[p + 3])) {
      std::uint16_t grp = static_cast<std::uint16_t>((k[p] << 8) | k[p + 1]);
      if (grp == kX25519MlKem768) hybrid_end = p + 4 + 1216;
      if (grp == kX25519) x = p + 4;
    }
    return std::equal(k.begin() + static_cast<std::ptrdiff_t>(hybrid_end - 32),
                      k.begin() + static_cast<std::ptrdiff_t>(hybrid_end), k.begin() + static_cast<std::ptrdiff_t>(x));
  };
  EXPECT_TRUE(x25519_of_hybrid(ks));
  EXPECT_FALSE(x25519_of_hybrid(Build("chrome").ext.at(ext::kKeyShare)));
  EXPECT_EQ(pa.ext.at(ext::kRecordSizeLimit), (Bytes{0x40, 0x01}));
  EXPECT_EQ(pa.ext.at(ext::kCompressCert), (Bytes{6, 0, 1, 0, 2, 0, 3}));  // zlib, brotli, zstd
  // GREASE ECH: always 281 bytes, AES-128-GCM or ChaCha20-Poly1305.
  std::set<std::uint16_t> aeads;
  for (int i = 0; i < 24; ++i) {
    Parsed p = Build("firefox");
    const Bytes& ech = p.ext.at(ext::kEch);
    ASSERT_EQ(ech.size(), 281u);
    aeads.insert(static_cast<std::uint16_t>((ech[3] << 8) | ech[4]));
  }
  EXPECT_EQ(aeads, (std::set<std::uint16_t>{1, 3}));
}

TEST(HelloTest, SafariIsPaddedTo512Bytes) {
  for (const char* server : {"a.test", "a-much-longer-name.subdomain.example.test"}) {
    Parsed p = Build("safari", server);
    EXPECT_EQ(p.size, 512u) << server;
    EXPECT_EQ(p.ext_order[p.ext_order.size() - 2], ext::kPadding);
    const Bytes& pad = p.ext.at(ext::kPadding);
    EXPECT_TRUE(std::all_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // A hello already longer keeps an empty padding extension.
  std::string long_name(400, 'a');
  Parsed p = Build("safari", long_name + ".test");
  EXPECT_GT(p.size, 512u);
  EXPECT_TRUE(p.ext.at(ext::kPadding).empty());
}

// BoringSSL pads a hello of 256 to 511 bytes to 512, with at least one
// byte of padding; Chrome's table without the long parts shows it.
TEST(HelloTest, ChromeFollowsBoringSslsPaddingRule) {
  auto small = std::make_shared<Fingerprint>(*FingerprintFor("chrome"));
  small->share_groups = {kGreaseSlot, kX25519};
  std::erase(small->extensions, ext::kTrustAnchors);
  std::erase(small->extensions, ext::kEch);
  auto unpadded = std::make_shared<Fingerprint>(*small);
  unpadded->padding = Fingerprint::Padding::kNone;
  std::set<std::size_t> fills;
  for (std::size_t n = 1; n < 260; n += 3) {
    SCOPED_TRACE(n);
    std::string name = std::string(n, 'a') + ".test";
    auto with = NewHello(small, name, {});
    ASSERT_TRUE(with);
    HelloState without = *with;
    without.fp = unpadded;
    Parsed p = Parse(EncodeHello(*with));
    std::size_t len = EncodeHello(without).size();
    if (len > 255 && len < 512) {
      ASSERT_TRUE(p.ext.contains(ext::kPadding));
      EXPECT_EQ(p.ext_order.back(), ext::kPadding);
      std::size_t fill = p.ext.at(ext::kPadding).size();
      EXPECT_EQ(fill, 512 - len >= 5 ? 512 - len - 4 : 1);
      EXPECT_EQ(p.size, std::max<std::size_t>(512, len + 5));
      fills.insert(fill);
    } else {
      EXPECT_FALSE(p.ext.contains(ext::kPadding)) << len;
      EXPECT_EQ(p.size, len);
    }
  }
  EXPECT_GT(fills.size(), 10u);
  EXPECT_TRUE(fills.contains(1));
}

TEST(HelloTest, AlpnAndNamesFollowTheCaller) {
  Parsed p = Build("chrome", "www.example.test", {"http/1.1"});
  EXPECT_EQ(p.ext.at(ext::kAlpn), (Bytes{0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  EXPECT_FALSE(p.ext.contains(ext::kAlps));  // ALPS only speaks for h2
  const Bytes& sni = p.ext.at(ext::kServerName);
  EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "www.example.test");
  EXPECT_EQ(Build("chrome", "::1").ext.count(ext::kServerName), 0u);
  EXPECT_EQ(FingerprintFor("chrome120"), nullptr);
}

TEST(HelloTest, RandomAndRandomizedPickPerConnection) {
  std::set<std::string> seen;
  std::set<std::vector<std::uint16_t>> suite_orders;
  for (int i = 0; i < 40; ++i) {
    seen.insert(std::string(FingerprintFor("random")->name));
    Parsed p = Build("randomized");
    // Always a TLS 1.3 hello with an X25519 share that the suites can use.
    EXPECT_EQ(std::vector<std::uint16_t>(p.suites.begin() + 1, p.suites.begin() + 4),
              (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
    EXPECT_TRUE(p.ext.contains(ext::kKeyShare));
    EXPECT_TRUE(p.ext.contains(ext::kVersions));
    suite_orders.insert(p.suites);
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_GT(suite_orders.size(), 1u);
}

TEST(HelloTest, RetryKeepsTheDrawsAndAddsTheCookie) {
  auto s = NewHello(FingerprintFor("chrome"), "www.example.test", {});
  ASSERT_TRUE(s);
  Parsed first = Parse(EncodeHello(*s));
  auto p256 = NewKeyShare(kSecp256r1);
  ASSERT_TRUE(p256);
  s->shares = {*p256};
  s->cookie = {1, 2, 3};
  Parsed second = Parse(EncodeHello(*s));
  EXPECT_EQ(first.random, second.random);
  EXPECT_EQ(first.suites, second.suites);
  auto order = second.ext_order;
  auto cookie_at = std::find(order.begin(), order.end(), ext::kCookie);
  ASSERT_NE(cookie_at, order.end());
  EXPECT_EQ(*(cookie_at - 1), ext::kKeyShare);
  order.erase(cookie_at);
  EXPECT_EQ(order, first.ext_order);
  EXPECT_EQ(second.ext.at(ext::kCookie), (Bytes{0, 3, 1, 2, 3}));
  EXPECT_EQ(second.ext.at(ext::kKeyShare).size(), 2u + 4 + 65);
}

}  // namespace
}  // namespace ostrel::proxycore::utls
