/*
 * Turns one proxy node into the trees that describe it to the proxy core. NodeConfig is the way
 * in: it settles missing credentials and unknown uTLS fingerprints first, then hands a WireGuard
 * node to WireGuardEndpoint and other nodes to Outbound. Outbound writes the shared keys, the keys
 * of the node's type, then the TLS and transport objects. Many keys are written only when the node
 * holds a value for them. A failure in Outbound or TransportOptions travels up as the Result, and
 * the half-built tree is dropped.
 */
#include "internal/compile/nodes.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "internal/compile/build.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

namespace {

using build::Add;
using build::Arr;
using build::Obj;
using tree::Tree;

// Names are far more common than addresses; only a text that could be an
// address is parsed.
bool IsIP(std::string_view host) {
  if (host.find(':') == std::string_view::npos && host.find_first_not_of("0123456789.") != std::string_view::npos) {
    return false;
  }
  return netaddr::Addr::Parse(host).has_value();
}

bool KnownFingerprint(std::string_view f) {
  auto list = node::Fingerprints();
  return std::find(list.begin(), list.end(), f) != list.end();
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  // A blank text has to leave here, since substr with npos as its start would throw. The result is
  // a view into the caller's text and lives no longer than it.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "2048" passes, while "2048x" stops short of the end, "abc"
  // gives an error and a value beyond 64 bits is out of range.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Tree StringList(const std::vector<std::string>& v) { return build::Strings(v); }

void HopPorts(const node::Node& n, Tree& o) {
  if (n.ports.empty()) return;
  Add(o, "server_ports", StringList(ServerPorts(n.ports)));
  // The interval is written only beside hop ports; with no ports the early return above drops it.
  if (!n.hop_interval.empty()) Add(o, "hop_interval", n.hop_interval);
}

Tree WebSocket(const node::Transport& t) {
  Tree o = build::ObjWithSpare(4, "type", "ws");
  std::string_view path = t.path;
  std::optional<std::int64_t> early;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    auto parsed = netaddr::ParseQuery(path.substr(q + 1));
    if (!parsed.error) {
      auto it = parsed.values.find("ed");
      if (it != parsed.values.end() && !it->second.empty() && !it->second.front().empty()) {
        early = ParseInt(it->second.front());
        // The query is cut off only when "ed" is a whole number, and then all of it goes:
        // "/ray?ed=2048" leaves "/ray" and 2048. With "/ray?ed=abc" the path keeps its query and
        // no early data is set.
        if (early) path = path.substr(0, q);
      }
    }
  }
  if (!path.empty()) Add(o, "path", path);
  // The node's own value wins over the one in the path, which has been trimmed by now all the
  // same. The default header name belongs to the path form only; a recorded value without a header
  // leaves the name out.
  if (t.max_early_data > 0) {
    Add(o, "max_early_data", t.max_early_data);
    if (!t.early_data_header.empty()) Add(o, "early_data_header_name", t.early_data_header);
  } else if (early) {
    Add(o, "max_early_data", *early);
    Add(o, "early_data_header_name", "Sec-WebSocket-Protocol");
  }
  if (!t.headers.empty() || !t.host.empty()) {
    Tree headers(Tree::value_t::object);
    for (const auto& [k, v] : t.headers) {
      // A recorded "Host" header gives way to the transport's host, and stays when that host is
      // empty.
      if (k != "Host" || t.host.empty()) Add(headers, k, v);
    }
    if (!t.host.empty()) Add(headers, "Host", t.host);
    Add(o, "headers", std::move(headers));
  }
  return o;
}

// Needs the shadow_tls record to be present. The tag built here must equal the "detour" NodeConfig
// sets on the main outbound, or the two are not linked. An unknown fingerprint becomes chrome
// without a warning, as this function has no way to return one.
Tree ShadowTLSOutbound(const node::Node& n) {
  const node::ShadowTLS& s = *n.shadow_tls;
  Tree tls = build::ObjWithSpare(1, "enabled", true, "server_name", s.sni);
  if (!s.fingerprint.empty()) {
    Add(tls, "utls",
        Obj("enabled", true, "fingerprint", KnownFingerprint(s.fingerprint) ? s.fingerprint : std::string("chrome")));
  }
  return Obj("type", "shadowtls", "tag", n.name + "/shadow-tls", "server", n.server, "server_port", n.port, "version",
             s.version, "password", s.password, "tls", std::move(tls));
}

}  // namespace

std::function<OutboundCheck()>& NewOutboundCheck() {
  static std::function<OutboundCheck()> hook;
  return hook;
}

failure::Result<NodeObjects> NodeConfig(const node::Node& node) {
  NodeObjects out;
  // Comes before the type is looked at, so a WireGuard node without its key also becomes a block
  // outbound and not an endpoint.
  if (node.missing_credentials) {
    out.outbounds.push_back(Obj("type", "block", "tag", node.name));
    out.warnings.emplace_back(
        "has no password, UUID or key (restored from a backup without them); it refuses "
        "connections until they are given");
    return out;
  }
  // An unknown fingerprint is replaced in a copy; the caller's node stays.
  std::optional<node::Node> copy;
  // Whether TLS is enabled is not asked, so a node with TLS switched off still gets the warning.
  if (node.tls && !node.tls->fingerprint.empty() && !KnownFingerprint(node.tls->fingerprint)) {
    out.warnings.push_back(strfmt::Sprintf("uTLS fingerprint %q is unknown; using chrome", node.tls->fingerprint));
    copy = node;
    copy->tls->fingerprint = "chrome";
  }
  // Binds to the copy or to the caller's node, so a node is copied only when its fingerprint
  // changes. The copy must outlive each use of n below.
  const node::Node& n = copy ? *copy : node;
  // Has to return before Outbound, which has no branch for this type and would fail it as
  // unsupported.
  if (n.type == "wireguard"sv) {
    out.endpoint = WireGuardEndpoint(n);
    return out;
  }
  OSTREL_TRY_ASSIGN(auto main, Outbound(n));
  out.outbounds.push_back(std::move(main));
  if (n.shadow_tls) {
    // The main outbound is the only element so far, so front() is the one that must go through the
    // wrapper appended next.
    Add(out.outbounds.front(), "detour", n.name + "/shadow-tls");
    out.outbounds.push_back(ShadowTLSOutbound(n));
  }
  if (n.type == "snell"sv && n.version == 5) {
    out.warnings.emplace_back("snell v5 connects with the v4 protocol, which v5 servers accept");
  }
  return out;
}

failure::Result<Tree> Outbound(const node::Node& n) {
  Tree o = build::ObjWithSpare(10, "type", n.type, "tag", n.name, "server", n.server, "server_port", n.port);
  const std::string_view t = n.type;
  if (t == "shadowsocks") {
    Add(o, "method", n.method);
    Add(o, "password", n.password);
    if (!n.plugin.empty()) {
      Add(o, "plugin", n.plugin);
      // Written even when empty, unlike most optional keys, so a plugin comes with its options
      // key.
      Add(o, "plugin_opts", n.plugin_opts);
    }
    if (n.udp_over_tcp) Add(o, "udp_over_tcp", true);
  } else if (t == "vmess") {
    Add(o, "uuid", n.uuid);
    Add(o, "security", n.security.empty() ? std::string("auto") : n.security);
    if (n.alter_id > 0) Add(o, "alter_id", n.alter_id);
    Add(o, "packet_encoding", "xudp");
    if (n.global_padding) Add(o, "global_padding", true);
    if (n.authenticated_length) Add(o, "authenticated_length", true);
  } else if (t == "vless") {
    Add(o, "uuid", n.uuid);
    if (!n.flow.empty()) Add(o, "flow", n.flow);
    Add(o, "packet_encoding", "xudp");
  } else if (t == "trojan") {
    Add(o, "password", n.password);
  } else if (t == "anytls") {
    Add(o, "password", n.password);
    if (!n.idle_session_check_interval.empty()) {
      Add(o, "idle_session_check_interval", n.idle_session_check_interval);
    }
    if (!n.idle_session_timeout.empty()) Add(o, "idle_session_timeout", n.idle_session_timeout);
    if (n.min_idle_session >= 1) Add(o, "min_idle_session", n.min_idle_session);
  } else if (t == "hysteria") {
    Add(o, "auth_str", n.password);
    // Both rates are written even at zero here, whereas hysteria2 below leaves out a rate that is
    // not above zero.
    Add(o, "up_mbps", n.up_mbps);
    Add(o, "down_mbps", n.down_mbps);
    if (!n.obfs_password.empty()) Add(o, "obfs", n.obfs_password);
    HopPorts(n, o);
  } else if (t == "hysteria2") {
    Add(o, "password", n.password);
    if (n.up_mbps > 0) Add(o, "up_mbps", n.up_mbps);
    if (n.down_mbps > 0) Add(o, "down_mbps", n.down_mbps);
    if (!n.obfs.empty()) Add(o, "obfs", Obj("type", n.obfs, "password", n.obfs_password));
    HopPorts(n, o);
  } else if (t == "tuic") {
    Add(o, "uuid", n.uuid);
    Add(o, "password", n.password);
    if (!n.congestion.empty()) Add(o, "congestion_control", n.congestion);
    if (!n.udp_relay_mode.empty()) Add(o, "udp_relay_mode", n.udp_relay_mode);
    if (n.zero_rtt) Add(o, "zero_rtt_handshake", true);
    if (!n.heartbeat.empty()) Add(o, "heartbeat", n.heartbeat);
  } else if (t == "snell") {
    Add(o, "psk", n.password);
    std::int64_t version = (n.version == 0 || n.version == 5) ? 4 : n.version;
    Add(o, "version", version);
    if (version == 4 && !n.obfs.empty() && n.obfs != "none") {
      Add(o, "obfs_mode", n.obfs);
      if (!n.obfs_host.empty()) Add(o, "obfs_host", n.obfs_host);
    }
  } else if (t == "socks") {
    Add(o, "version", "5");
    // The user name decides for both keys: without one a password is dropped, and with one the
    // password is written even if empty. The http branch does the same.
    if (!n.username.empty()) {
      Add(o, "username", n.username);
      Add(o, "password", n.password);
    }
  } else if (t == "http") {
    if (!n.username.empty()) {
      Add(o, "username", n.username);
      Add(o, "password", n.password);
    }
  } else if (t == "ssh") {
    Add(o, "user", n.username);
    if (!n.password.empty()) Add(o, "password", n.password);
    if (!n.private_key.empty()) {
      Add(o, "private_key", n.private_key);
      // A passphrase is of use only with a key, so it is not written alone.
      if (!n.private_key_passphrase.empty()) Add(o, "private_key_passphrase", n.private_key_passphrase);
    }
    if (!n.host_key.empty()) Add(o, "host_key", StringList(n.host_key));
    if (!n.host_key_algorithms.empty()) Add(o, "host_key_algorithms", StringList(n.host_key_algorithms));
  } else {
    return failure::Fail(strfmt::Sprintf("node %q: unsupported type %q", n.name, n.type));
  }
  // Both steps apply to whatever type was matched above; a TLS record that is present but disabled
  // adds nothing.
  if (n.tls && n.tls->enabled) Add(o, "tls", TLSOptions(n));
  if (n.transport) {
    OSTREL_TRY_ASSIGN(auto tr, TransportOptions(n));
    Add(o, "transport", std::move(tr));
  }
  return o;
}

Tree TLSOptions(const node::Node& n) {
  const node::TLS& t = *n.tls;
  Tree o = build::ObjWithSpare(6, "enabled", true);
  std::string_view name = t.sni;
  if (name.empty() && !IsIP(n.server)) name = n.server;
  if (!name.empty()) Add(o, "server_name", name);
  if (t.insecure) Add(o, "insecure", true);
  if (!t.alpn.empty()) {
    Add(o, "alpn", StringList(t.alpn));
  } else if (n.type == "hysteria"sv) {
    Add(o, "alpn", Arr("hysteria"));
  }
  // Written as it stands: unknown names have been replaced only if the node came through
  // NodeConfig.
  if (!t.fingerprint.empty()) Add(o, "utls", Obj("enabled", true, "fingerprint", t.fingerprint));
  if (t.reality) {
    Add(o, "reality", Obj("enabled", true, "public_key", t.reality->public_key, "short_id", t.reality->short_id));
  }
  if (t.ech && t.ech->enabled) {
    Tree ech = build::ObjWithSpare(2, "enabled", true);
    if (!t.ech->config.empty()) Add(ech, "config", StringList(ECHPEM(t.ech->config)));
    if (!t.ech->query_server_name.empty()) Add(ech, "query_server_name", t.ech->query_server_name);
    Add(o, "ech", std::move(ech));
  }
  return o;
}

std::vector<std::string> ECHPEM(std::string_view config) {
  std::string_view text = TrimSpace(config);
  std::vector<std::string> lines;
  // A text that holds this word is taken as PEM and split at newlines. Only the ends were trimmed,
  // so a carriage return inside the block stays on its line.
  if (text.find("BEGIN") != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      auto nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        lines.emplace_back(text.substr(start));
        break;
      }
      lines.emplace_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  lines.emplace_back("-----BEGIN ECH CONFIGS-----");
  lines.emplace_back(text);
  lines.emplace_back("-----END ECH CONFIGS-----");
  return lines;
}

failure::Result<Tree> TransportOptions(const node::Node& n) {
  const node::Transport& t = *n.transport;
  if (t.type == "ws"sv) return WebSocket(t);
  if (t.type == "grpc"sv) return Obj("type", "grpc", "service_name", t.service_name);
  if (t.type == "http"sv || t.type == "httpupgrade"sv) {
    Tree o = build::ObjWithSpare(2, "type", t.type);
    if (!t.host.empty()) {
      // The same field takes two shapes: a one-element list for http, a plain text for
      // httpupgrade.
      if (t.type == "http"sv) {
        Add(o, "host", Arr(t.host));
      } else {
        Add(o, "host", t.host);
      }
    }
    if (!t.path.empty()) Add(o, "path", t.path);
    return o;
  }
  return failure::Fail(strfmt::Sprintf("node %q: unsupported transport %q", n.name, t.type));
}

std::vector<std::string> ServerPorts(const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) {
    auto r = node::PortRange(p);
    if (!r) continue;
    // A single port becomes a range of itself: "443" gives "443:443", and "20000-20100" gives
    // "20000:20100".
    out.push_back(std::to_string(r->low) + ":" + std::to_string(r->high));
  }
  return out;
}

Tree WireGuardEndpoint(const node::Node& n) {
  const node::WireGuard& w = *n.wireguard;
  Tree address = Tree::array();
  for (const auto& a : w.local_address) {
    if (a.find('/') != std::string::npos) {
      address.push_back(a);
    } else {
      address.push_back(a + (a.find(':') == std::string::npos ? "/32" : "/128"));
    }
  }
  Tree peers = Tree::array();
  for (const auto& p : w.peers) {
    Tree o = Tree::object();
    // Address and port are taken from the same place. A peer that names its own server also uses
    // its own port, even if that is 0, and does not borrow the node's.
    bool own = !p.server.empty();
    o["address"] = own ? p.server : n.server;
    o["port"] = own ? p.port : n.port;
    o["public_key"] = p.public_key;
    // No allowed IPs means every IPv4 and IPv6 destination goes to this peer.
    o["allowed_ips"] = p.allowed_ips.empty() ? Tree::array({"0.0.0.0/0", "::/0"}) : StringList(p.allowed_ips);
    if (!p.pre_shared_key.empty()) o["pre_shared_key"] = p.pre_shared_key;
    // Only a list of exactly three entries is passed on; [1,2] is left out.
    if (p.reserved.size() == 3) o["reserved"] = p.reserved;
    peers.push_back(std::move(o));
  }
  Tree e = Tree::object();
  e["type"] = "wireguard";
  e["tag"] = n.name;
  e["address"] = std::move(address);
  e["private_key"] = w.private_key;
  if (w.mtu > 0) e["mtu"] = w.mtu;
  e["peers"] = std::move(peers);
  return e;
}

}  // namespace ostrel::compile
