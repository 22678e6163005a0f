// Writing Clash proxy entries.

#include <string>
#include <string_view>
#include <utility>

#include "internal/failure/try.h"
#include "internal/node/clash.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;
using tree::Tree;

void PutText(Tree& m, std::string_view key, const std::string& value) {
  if (!value.empty()) m[std::string(key)] = value;
}

void PutList(Tree& m, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) m[std::string(key)] = value;
}

void PutFlag(Tree& m, std::string_view key, bool value) {
  if (value) m[std::string(key)] = true;
}

// A converted duration: a bare number when it is one, else the text.
void PutDuration(Tree& m, std::string_view key, const std::string& converted) {
  if (converted.empty()) return;
  if (text::IsDecimal(converted) && converted.size() <= 18) {
    m[std::string(key)] = std::stoll(converted);
  } else {
    m[std::string(key)] = converted;
  }
}

// "<name>=<value>" parts of a plugin option text, cut at the first "=".
std::pair<std::string_view, std::string_view> CutOption(std::string_view part) {
  std::size_t eq = part.find('=');
  if (eq == std::string_view::npos) return {part, {}};
  return {part.substr(0, eq), part.substr(eq + 1)};
}

std::vector<std::string_view> SplitSemicolons(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = s.find(';', start);
    out.push_back(s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

failure::Status WriteShadowsocksPlugin(const Node& n, Tree& m) {
  if (n.shadow_tls) {
    m["plugin"] = "shadow-tls";
    m["plugin-opts"] = Tree{{"host", n.shadow_tls->sni},
                            {"password", n.shadow_tls->password},
                            {"version", n.shadow_tls->version}};
    PutText(m, "client-fingerprint", n.shadow_tls->fingerprint);
    return failure::Ok();
  }
  if (n.plugin == "obfs-local") {
    Tree opts = Tree::object();
    for (std::string_view part : SplitSemicolons(n.plugin_opts)) {
      auto [name, value] = CutOption(part);
      if (name == "obfs") opts["mode"] = std::string(value);
      if (name == "obfs-host") opts["host"] = std::string(value);
    }
    m["plugin"] = "obfs";
    m["plugin-opts"] = std::move(opts);
    return failure::Ok();
  }
  if (n.plugin == "v2ray-plugin") {
    Tree opts = Tree::object();
    for (std::string_view part : SplitSemicolons(n.plugin_opts)) {
      if (part == "tls") {
        opts["tls"] = true;
        continue;
      }
      if (part.find('=') == std::string_view::npos) continue;
      auto [name, value] = CutOption(part);
      if (name == "mode" || name == "host" || name == "path") opts[std::string(name)] = std::string(value);
    }
    m["plugin"] = "v2ray-plugin";
    m["plugin-opts"] = std::move(opts);
    return failure::Ok();
  }
  if (!n.plugin.empty()) return std::unexpected(Errorf("shadowsocks plugin %q has no Clash form", n.plugin));
  return failure::Ok();
}

void WriteHysteriaCommon(const Node& n, Tree& m) {
  if (n.up_mbps > 0) m["up"] = std::to_string(n.up_mbps) + " Mbps";
  if (n.down_mbps > 0) m["down"] = std::to_string(n.down_mbps) + " Mbps";
  if (!n.ports.empty()) m["ports"] = text::Join(n.ports, ",");
  PutDuration(m, "hop-interval", ClashSeconds(n.hop_interval));
}

Tree PeerEntry(const WireGuardPeer& p, const Node& n) {
  Tree m = Tree::object();
  m["public-key"] = p.public_key;
  const bool own = !p.server.empty();
  m["server"] = own ? p.server : n.server;
  m["port"] = own ? p.port : n.port;
  PutText(m, "pre-shared-key", p.pre_shared_key);
  PutList(m, "allowed-ips", p.allowed_ips);
  if (p.reserved.size() == 3) m["reserved"] = p.reserved;
  return m;
}

failure::Status WriteWireGuard(const Node& n, Tree& m) {
  if (!n.wireguard) return std::unexpected(Errorf("wireguard node has no settings"));
  const WireGuard& wg = *n.wireguard;
  m["private-key"] = wg.private_key;
  for (const std::string& addr : wg.local_address) {
    m[addr.find(':') == std::string::npos ? "ip" : "ipv6"] = addr;
  }
  if (wg.mtu > 0) m["mtu"] = wg.mtu;
  if (wg.peers.size() == 1 && wg.peers.front().server.empty()) {
    const WireGuardPeer& p = wg.peers.front();
    m["public-key"] = p.public_key;
    PutText(m, "pre-shared-key", p.pre_shared_key);
    PutList(m, "allowed-ips", p.allowed_ips);
    if (p.reserved.size() == 3) m["reserved"] = p.reserved;
    return failure::Ok();
  }
  Tree peers = Tree::array();
  for (const WireGuardPeer& p : wg.peers) peers.push_back(PeerEntry(p, n));
  m["peers"] = std::move(peers);
  return failure::Ok();
}

failure::Status WriteProtocol(const Node& n, Tree& m) {
  const std::string& t = n.type;
  if (t == "shadowsocks") {
    m["type"] = "ss";
    PutText(m, "cipher", n.method);
    PutText(m, "password", n.password);
    PutFlag(m, "udp-over-tcp", n.udp_over_tcp);
    return WriteShadowsocksPlugin(n, m);
  }
  if (t == "vmess") {
    m["type"] = "vmess";
    m["uuid"] = n.uuid;
    m["alterId"] = n.alter_id;
    m["cipher"] = n.security.empty() ? std::string("auto") : n.security;
    PutFlag(m, "global-padding", n.global_padding);
    PutFlag(m, "authenticated-length", n.authenticated_length);
  } else if (t == "vless") {
    m["type"] = "vless";
    m["uuid"] = n.uuid;
    PutText(m, "flow", n.flow);
  } else if (t == "trojan") {
    if (!n.tls || !n.tls->enabled) {
      return std::unexpected(Errorf("trojan without TLS has no Clash form (Clash always uses TLS for trojan)"));
    }
    m["type"] = "trojan";
    m["password"] = n.password;
  } else if (t == "snell") {
    m["type"] = "snell";
    m["psk"] = n.password;
    m["version"] = n.version == 0 ? std::int64_t{4} : n.version;
    if (!n.obfs.empty()) {
      Tree opts{{"mode", n.obfs}};
      PutText(opts, "host", n.obfs_host);
      m["obfs-opts"] = std::move(opts);
    }
  } else if (t == "socks" || t == "http") {
    m["type"] = t == "socks" ? "socks5" : "http";
    PutText(m, "username", n.username);
    PutText(m, "password", n.password);
  } else if (t == "ssh") {
    m["type"] = "ssh";
    PutText(m, "username", n.username);
    PutText(m, "password", n.password);
    PutText(m, "private-key", n.private_key);
    PutText(m, "private-key-passphrase", n.private_key_passphrase);
    PutList(m, "host-key", n.host_key);
    PutList(m, "host-key-algorithms", n.host_key_algorithms);
  } else if (t == "tuic") {
    m["type"] = "tuic";
    m["uuid"] = n.uuid;
    PutText(m, "password", n.password);
    PutText(m, "congestion-controller", n.congestion);
    PutText(m, "udp-relay-mode", n.udp_relay_mode);
    PutFlag(m, "reduce-rtt", n.zero_rtt);
    PutDuration(m, "heartbeat-interval", ClashMillis(n.heartbeat));
  } else if (t == "anytls") {
    m["type"] = "anytls";
    m["password"] = n.password;
    PutDuration(m, "idle-session-check-interval", ClashSeconds(n.idle_session_check_interval));
    PutDuration(m, "idle-session-timeout", ClashSeconds(n.idle_session_timeout));
    if (n.min_idle_session != 0) m["min-idle-session"] = n.min_idle_session;
  } else if (t == "hysteria") {
    m["type"] = "hysteria";
    m["protocol"] = "udp";
    m["auth-str"] = n.password;
    PutText(m, "obfs", n.obfs_password);
    WriteHysteriaCommon(n, m);
  } else if (t == "hysteria2") {
    m["type"] = "hysteria2";
    m["password"] = n.password;
    PutText(m, "obfs", n.obfs);
    PutText(m, "obfs-password", n.obfs_password);
    WriteHysteriaCommon(n, m);
  } else if (t == "wireguard") {
    m["type"] = "wireguard";
    return WriteWireGuard(n, m);
  } else {
    return std::unexpected(Errorf("%s nodes have no Clash form", t));
  }
  return failure::Ok();
}

void WriteTransport(const Transport& t, Tree& m) {
  if (t.type == "grpc") {
    m["network"] = "grpc";
    m["grpc-opts"] = Tree{{"grpc-service-name", t.service_name}};
  } else if (t.type == "http") {
    Tree opts = Tree::object();
    if (!t.host.empty()) opts["host"] = Tree::array({t.host});
    PutText(opts, "path", t.path);
    m["network"] = "h2";
    m["h2-opts"] = std::move(opts);
  } else if (t.type == "ws" || t.type == "httpupgrade") {
    Tree opts = Tree::object();
    PutText(opts, "path", t.path);
    Tree headers = Tree::object();
    for (const auto& [name, value] : t.headers) headers[name] = value;
    if (!t.host.empty()) headers["Host"] = t.host;
    if (!headers.empty()) opts["headers"] = std::move(headers);
    if (t.type == "httpupgrade") {
      opts["v2ray-http-upgrade"] = true;
    } else if (t.max_early_data > 0) {
      opts["max-early-data"] = t.max_early_data;
      PutText(opts, "early-data-header-name", t.early_data_header);
    }
    m["network"] = "ws";
    m["ws-opts"] = std::move(opts);
  }
}

void WriteTLS(const Node& n, const TLS& tls, Tree& m) {
  const std::string& t = n.type;
  const bool implied = t == "tuic" || t == "anytls" || t == "trojan" || t == "hysteria" || t == "hysteria2";
  if (!implied) m["tls"] = true;
  PutText(m, t == "vmess" || t == "vless" ? "servername" : "sni", tls.sni);
  PutFlag(m, "skip-cert-verify", tls.insecure);
  PutList(m, "alpn", tls.alpn);
  PutText(m, "client-fingerprint", tls.fingerprint);
  if (tls.reality) {
    Tree opts{{"public-key", tls.reality->public_key}};
    PutText(opts, "short-id", tls.reality->short_id);
    m["reality-opts"] = std::move(opts);
  }
  if (tls.ech && tls.ech->enabled) {
    Tree opts{{"enable", true}};
    PutText(opts, "config", tls.ech->config);
    PutText(opts, "query-server-name", tls.ech->query_server_name);
    m["ech-opts"] = std::move(opts);
  }
}

// "<digits><unit>" with `unit` at the end: the digits, else nothing.
std::string_view DigitsBefore(std::string_view s, std::string_view unit) {
  if (s.size() <= unit.size() || !s.ends_with(unit)) return {};
  std::string_view digits = s.substr(0, s.size() - unit.size());
  return text::IsDecimal(digits) ? digits : std::string_view();
}

}  // namespace

std::string ClashSeconds(std::string_view d) {
  if (d.ends_with("ms")) return std::string(d);
  std::string_view digits = DigitsBefore(d, "s");
  return std::string(digits.empty() ? d : digits);
}

std::string ClashMillis(std::string_view d) {
  std::string_view digits = DigitsBefore(d, "ms");
  return std::string(digits.empty() ? d : digits);
}

failure::Result<tree::Tree> ToClash(const Node& n) {
  Tree m = Tree::object();
  m["name"] = n.name;
  m["server"] = n.server;
  m["port"] = n.port;
  OSTREL_RETURN_IF_ERROR(WriteProtocol(n, m));
  if (n.type == "wireguard") return m;
  if (n.transport) WriteTransport(*n.transport, m);
  if (n.tls && n.tls->enabled) WriteTLS(n, *n.tls, m);
  return m;
}

}  // namespace ostrel::node
