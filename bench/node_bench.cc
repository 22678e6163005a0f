// Share links: reading and writing a mixed list of 10,000 links.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/node/share.h"

namespace ostrel::node {
namespace {

// Times both directions of the share link code on one shared list. Sample varies a node by its
// index, and Links writes the nodes as URIs once and keeps them for the whole process. BM_ParseURI
// reads that list in its timed loop; BM_ShareURI parses it beforehand and times only the writing.
constexpr int kLinks = 10000;

// One node of each kind that has a link form, varied by `i`.
Node Sample(int i) {
  const std::string id = std::to_string(i);
  Node n;
  // Spaces and the bar cannot stand unescaped in a URI, so every name exercises the escaping.
  n.name = "HK " + id + " | relay";
  n.server = "node" + id + ".example.com";
  // The modulus keeps the port valid for any index that is not negative: the highest is 60999.
  // With 10,000 links the ports run from 1000 to 10999.
  n.port = 1000 + i % 60000;
  // Twelve kinds in rotation: over 10,000 links the first four get 834 each and the other eight
  // 833.
  switch (i % 12) {
    case 0:
      n.type = "shadowsocks";
      n.method = "aes-256-gcm";
      n.password = "pass-" + id;
      break;
    case 1:
      n.type = "shadowsocks";
      n.method = "2022-blake3-aes-128-gcm";
      // Slash, plus and equals have meanings of their own in URIs and base64, so this password
      // must survive a link without being split or altered.
      n.password = "a/b+c=" + id;
      n.plugin = "obfs-local";
      n.plugin_opts = "obfs=http;obfs-host=a.com";
      break;
    case 2:
      n.type = "vmess";
      n.uuid = "8a7c6b5d-" + id;
      n.security = "auto";
      n.transport = Transport{.type = "ws", .path = "/ws", .host = "cdn.example.com"};
      n.tls = TLS{.enabled = true, .sni = "cdn.example.com"};
      break;
    case 3:
      n.type = "vless";
      n.uuid = "8a7c6b5d-" + id;
      n.flow = "xtls-rprx-vision";
      n.tls = TLS{.enabled = true, .sni = "www.apple.com", .fingerprint = "chrome",
                  .reality = Reality{.public_key = "PUBKEY" + id, .short_id = "ab12"}};
      break;
    case 4:
      n.type = "trojan";
      n.password = "pw:" + id;
      n.transport = Transport{.type = "grpc", .service_name = "svc"};
      n.tls = TLS{.enabled = true, .sni = "s.example.com", .alpn = {"h2", "http/1.1"}};
      break;
    case 5:
      n.type = "tuic";
      n.uuid = "u-" + id;
      n.password = "pw";
      n.congestion = "bbr";
      n.tls = TLS{.enabled = true, .sni = "s.example.com", .alpn = {"h3"}};
      break;
    case 6:
      n.type = "hysteria2";
      n.password = "pw-" + id;
      n.obfs = "salamander";
      n.obfs_password = "op";
      // The single port is listed again beside a range, so the link has to carry a port list: i =
      // 6 gives 1006 and 20000-30000.
      n.ports = {std::to_string(n.port), "20000-30000"};
      n.tls = TLS{.enabled = true, .sni = "s.example.com"};
      break;
    case 7:
      n.type = "hysteria";
      n.password = "auth";
      n.up_mbps = 50;
      n.down_mbps = 200;
      n.tls = TLS{.enabled = true, .sni = "s.example.com", .insecure = true};
      break;
    case 8:
      n.type = "anytls";
      n.password = "pw-" + id;
      n.tls = TLS{.enabled = true, .sni = "s.example.com"};
      break;
    case 9:
      n.type = "socks";
      n.username = "user";
      n.password = "pw-" + id;
      break;
    case 10:
      n.type = "ssh";
      n.username = "root";
      n.password = "pw-" + id;
      break;
    default:
      n.type = "wireguard";
      // Replaces the host name set above with an address; the modulus keeps the octet in range, so
      // i = 263 gives 10.0.13.1.
      n.server = "10.0." + std::to_string(i % 250) + ".1";
      n.wireguard = WireGuard{.private_key = "cHArviF8BI2cHSu+/=" + id,
                              .local_address = {"10.8.0.2/32", "fd00::2/128"},
                              .mtu = 1280,
                              .peers = {WireGuardPeer{.public_key = "cHVibGljLWtleQ==",
                                                      .allowed_ips = {"0.0.0.0/0", "::/0"},
                                                      .reserved = {1, 2, 3}}}};
      break;
  }
  return n;
}

const std::vector<std::string>& Links() {
  // The static is filled on the first call, which both benchmarks make before their timed loops,
  // so building the list is not measured.
  static const std::vector<std::string> links = [] {
    std::vector<std::string> out;
    out.reserve(kLinks);
    for (int i = 0; i < kLinks; ++i) out.push_back(ShareURI(Sample(i)).value().uri);
    return out;
  }();
  return links;
}

void BM_ParseURI(benchmark::State& state) {
  const auto& links = Links();
  for (auto _ : state) {
    for (const std::string& link : links) {
      auto n = ParseURI(link);
      // A link that does not parse marks the whole benchmark as failed, so a fast time cannot come
      // from rejected input.
      if (!n) state.SkipWithError(n.error().message.c_str());
      benchmark::DoNotOptimize(n);
    }
  }
  // Counts links, not passes over the list, so the reported rate is links per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links.size()));
}
BENCHMARK(BM_ParseURI)->Unit(benchmark::kMillisecond);

void BM_ShareURI(benchmark::State& state) {
  std::vector<Node> nodes;
  nodes.reserve(Links().size());
  // The nodes come from parsed links rather than from Sample, so writing starts from what the
  // parser produces.
  for (const std::string& link : Links()) nodes.push_back(ParseURI(link).value());
  for (auto _ : state) {
    for (const Node& n : nodes) {
      auto link = ShareURI(n);
      // Keeps the optimizer from dropping a link that nothing else uses.
      benchmark::DoNotOptimize(link);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes.size()));
}
BENCHMARK(BM_ShareURI)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::node
