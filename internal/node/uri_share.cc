// Writing share links.

#include <algorithm>
#include <utility>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/node/share.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;

std::string Note(std::string_view subject) {
  std::string s(subject);
  s += " cannot be written in a share link and is left out";
  return s;
}

// Query keys collected in any order, written sorted.
class Query {
 public:
  void Add(std::string_view key, std::string value) { items_.emplace_back(key, std::move(value)); }
  bool Empty() const { return items_.empty(); }

  std::string Encode() {
    std::sort(items_.begin(), items_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : items_) {
      if (!out.empty()) out += '&';
      out += netaddr::QueryEscape(key);
      out += '=';
      out += netaddr::QueryEscape(value);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> items_;
};

std::string UserEscape(std::string_view s) { return netaddr::Escape(s, netaddr::Encoding::kUserPassword); }

// A host as a link writes it: IPv6 in brackets, "%" (an IPv6 zone's, or
// one a link carried escaped) as "%25", the only escape a host may hold.
std::string HostText(std::string_view host) {
  std::string out;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  if (v6) out += ']';
  return out;
}

std::string Address(std::string_view host, std::int64_t port) {
  std::string out = HostText(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

// scheme "://" user "@"? address ["/"] ["?" query] ["#" name]
std::string Assemble(std::string_view scheme, const std::string* user, std::string_view address,
                     Query& query, bool slash_before_query, std::string_view name) {
  std::string out(scheme);
  out += "://";
  if (user) {
    out += *user;
    out += '@';
  }
  out += address;
  if (!query.Empty()) {
    if (slash_before_query) out += '/';
    out += '?';
    out += query.Encode();
  }
  if (!name.empty()) {
    out += '#';
    out += netaddr::PathEscape(name);
  }
  return out;
}

// "user" or "user:password", each escaped for user information.
std::string UserPass(std::string_view user, std::string_view password, bool with_password) {
  std::string out = UserEscape(user);
  if (with_password) {
    out += ':';
    out += UserEscape(password);
  }
  return out;
}

void TLSKeys(const Node& n, bool with_security, Query& q, std::vector<std::string>& notes) {
  if (!n.tls || !n.tls->enabled) {
    if (with_security && n.type == "trojan") q.Add("security", "none");
    return;
  }
  const TLS& t = *n.tls;
  if (with_security) {
    if (t.reality) {
      q.Add("security", "reality");
      q.Add("pbk", t.reality->public_key);
      if (!t.reality->short_id.empty()) q.Add("sid", t.reality->short_id);
    } else {
      q.Add("security", "tls");
    }
  }
  if (!t.sni.empty()) {
    q.Add("sni", t.sni);
  } else if (n.transport && !n.transport->host.empty()) {
    // Readers take the Host as the server name when "sni" is missing.
    q.Add("sni", "");
  }
  if (t.insecure) q.Add("insecure", "1");
  if (!t.fingerprint.empty()) q.Add("fp", t.fingerprint);
  if (!t.alpn.empty()) q.Add("alpn", text::Join(t.alpn, ","));
  if (t.ech && t.ech->enabled) {
    if (t.ech->config.empty() && !t.ech->query_server_name.empty() && t.ech->resolver.starts_with("https://")) {
      q.Add("ech", t.ech->query_server_name + "+" + t.ech->resolver);
    } else {
      q.Add("ech", t.ech->config.empty() ? std::string("1") : t.ech->config);
      if (!t.ech->query_server_name.empty()) notes.push_back(Note("ECH query_server_name"));
    }
  }
}

void TransportNotes(const Transport& t, std::vector<std::string>& notes) {
  if (!t.headers.empty()) notes.push_back(Note("custom transport headers"));
  if (t.max_early_data > 0) notes.push_back(Note("WebSocket early data"));
}

failure::Status TransportKeys(const Node& n, Query& q, std::vector<std::string>& notes) {
  if (!n.transport) return {};
  const Transport& t = *n.transport;
  if (t.type == "grpc") {
    q.Add("type", "grpc");
    if (!t.service_name.empty()) q.Add("serviceName", t.service_name);
  } else if (t.type == "ws" || t.type == "http" || t.type == "httpupgrade") {
    q.Add("type", t.type);
    if (!t.host.empty()) q.Add("host", t.host);
    if (!t.path.empty()) q.Add("path", t.path);
  } else {
    return std::unexpected(Errorf("transport %q has no share-link form", t.type));
  }
  TransportNotes(t, notes);
  return {};
}

// Entries that can stand in the port part of the address: digits and "-".
// A ":" range or white space there would not read back.
bool FitsAddress(const std::vector<std::string>& ports) {
  return std::all_of(ports.begin(), ports.end(), [](const std::string& p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-';
    });
  });
}

// The address of a hysteria or hysteria2 link, with its hop ports.
std::string HopAddress(const Node& n, Query& q, std::vector<std::string>& notes) {
  if (n.ports.empty()) return Address(n.server, n.port);
  if (!n.hop_interval.empty()) notes.push_back(Note("hop_interval"));
  const std::string joined = text::Join(n.ports, ",");
  auto first = PortRange(n.ports.front());
  const bool ranged = n.ports.size() >= 2 || n.ports.front().find_first_of("-:") != std::string::npos;
  if (first && first->low == n.port && ranged && FitsAddress(n.ports)) {
    std::string out = HostText(n.server);
    out += ':';
    out += joined;
    return out;
  }
  q.Add("mport", joined);
  return Address(n.server, n.port);
}

std::string CompactJSON(const tree::Tree& t) { return tree::WriteJSON(t); }

failure::Result<ShareLink> ShadowsocksLink(const Node& n) {
  ShareLink out;
  std::string user;
  if (n.method.starts_with("2022-")) {
    user = UserPass(n.method, n.password, true);
  } else {
    user = b64::Encode(n.method + ":" + n.password, b64::Alphabet::kURL, false);
  }
  Query q;
  if (!n.plugin.empty()) {
    std::string plugin = n.plugin + ";" + n.plugin_opts;
    if (plugin.ends_with(';')) plugin.pop_back();
    q.Add("plugin", std::move(plugin));
  }
  if (n.udp_over_tcp) q.Add("uot", "1");
  if (n.shadow_tls) {
    tree::Tree j = tree::Tree::object();
    j["host"] = n.shadow_tls->sni;
    j["password"] = n.shadow_tls->password;
    j["version"] = std::to_string(n.shadow_tls->version);
    q.Add("shadow-tls", b64::Encode(CompactJSON(j)));
    if (!n.shadow_tls->fingerprint.empty()) out.notes.push_back(Note("ShadowTLS fingerprint"));
  }
  out.uri = Assemble("ss", &user, Address(n.server, n.port), q, false, n.name);
  return out;
}

// The URL form of a vmess link, for what the JSON form cannot say.
failure::Result<ShareLink> StandardVMessLink(const Node& n) {
  ShareLink out;
  Query q;
  q.Add("encryption", n.security.empty() ? std::string("auto") : n.security);
  OSTREL_RETURN_IF_ERROR(TransportKeys(n, q, out.notes));
  TLSKeys(n, true, q, out.notes);
  if (n.global_padding || n.authenticated_length) {
    out.notes.push_back(Note("global_padding and authenticated_length"));
  }
  const std::string user = UserEscape(n.uuid);
  out.uri = Assemble("vmess", &user, Address(n.server, n.port), q, false, n.name);
  return out;
}

failure::Result<ShareLink> VMessLink(const Node& n) {
  // Readers of the JSON form take the Host as the TLS server name when
  // "sni" is empty; a node that has a Host and no server name on purpose
  // keeps it only in the URL form.
  if (n.tls && n.tls->enabled && n.tls->sni.empty() && n.transport && !n.transport->host.empty() &&
      n.alter_id == 0) {
    return StandardVMessLink(n);
  }
  ShareLink out;
  // Keys in ascending order; every value is text.
  std::vector<std::pair<std::string_view, std::string>> kv = {
      {"add", n.server},
      {"aid", std::to_string(n.alter_id)},
      {"id", n.uuid},
      {"net", "tcp"},
      {"port", std::to_string(n.port)},
      {"ps", n.name},
      {"scy", n.security.empty() ? std::string("auto") : n.security},
      {"type", "none"},
      {"v", "2"},
  };
  auto set = [&](std::string_view key, std::string value) {
    for (auto& [k, v] : kv) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    kv.emplace_back(key, std::move(value));
  };
  if (n.transport) {
    const Transport& t = *n.transport;
    bool written = true;
    if (t.type == "grpc") {
      set("net", "grpc");
      set("path", t.service_name);
    } else if (t.type == "http") {
      set("net", "h2");
      set("host", t.host);
      set("path", t.path);
    } else if (t.type == "ws" || t.type == "httpupgrade") {
      set("net", t.type);
      set("host", t.host);
      set("path", t.path);
    } else {
      written = false;
    }
    if (written) TransportNotes(t, out.notes);
  }
  if (n.tls && n.tls->enabled) {
    const TLS& t = *n.tls;
    set("tls", "tls");
    set("sni", t.sni);
    set("fp", t.fingerprint);
    if (!t.alpn.empty()) set("alpn", text::Join(t.alpn, ","));
    if (t.insecure) out.notes.push_back(Note("insecure (skip certificate verification)"));
    if (t.ech) out.notes.push_back(Note("ECH"));
  }
  if (n.global_padding || n.authenticated_length) {
    out.notes.push_back(Note("global_padding and authenticated_length"));
  }
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  tree::Tree j = tree::Tree::object();
  for (auto& [k, v] : kv) j[std::string(k)] = std::move(v);
  out.uri = "vmess://" + b64::Encode(CompactJSON(j));
  return out;
}

failure::Result<ShareLink> WireGuardLink(const Node& n) {
  if (!n.wireguard || n.wireguard->peers.empty()) return std::unexpected(Errorf("wireguard node has no peer"));
  const WireGuard& wg = *n.wireguard;
  const WireGuardPeer& peer = wg.peers.front();
  ShareLink out;
  if (wg.peers.size() > 1) {
    out.notes.push_back(strfmt::Sprintf("a share link holds one peer; %d more are left out", wg.peers.size() - 1));
  }
  const std::string address = peer.server.empty() ? Address(n.server, n.port) : Address(peer.server, peer.port);
  Query q;
  q.Add("publickey", peer.public_key);
  q.Add("address", text::Join(wg.local_address, ","));
  if (!peer.pre_shared_key.empty()) q.Add("presharedkey", peer.pre_shared_key);
  if (peer.reserved.size() == 3) {
    q.Add("reserved", strfmt::Sprintf("%d,%d,%d", peer.reserved[0], peer.reserved[1], peer.reserved[2]));
  }
  if (!peer.allowed_ips.empty()) q.Add("allowedips", text::Join(peer.allowed_ips, ","));
  if (wg.mtu > 0) q.Add("mtu", std::to_string(wg.mtu));
  const std::string user = UserEscape(wg.private_key);
  out.uri = Assemble("wireguard", &user, address, q, false, n.name);
  return out;
}

}  // namespace

failure::Error ErrNoShareLink(std::string_view type) {
  failure::Error e = Errorf("%s nodes have no common share-link format; export them as Clash YAML instead", type);
  e.code = kNoShareLinkCode;
  e.details.emplace_back(type);
  return e;
}

bool IsNoShareLink(const failure::Error& e) { return e.Is(kNoShareLinkCode); }

std::string NoShareLinkType(const failure::Error& e) {
  if (!IsNoShareLink(e) || e.details.empty()) return {};
  return e.details.front();
}

failure::Result<ShareLink> ShareURI(const Node& n) {
  const std::string& t = n.type;
  if (t == "shadowsocks") return ShadowsocksLink(n);
  if (t == "vmess") return VMessLink(n);
  if (t == "wireguard") return WireGuardLink(n);

  ShareLink out;
  Query q;
  std::string user;
  bool with_user = true;
  std::string scheme = t;
  std::string address = Address(n.server, n.port);
  bool slash = false;

  if (t == "vless") {
    user = UserEscape(n.uuid);
    if (!n.flow.empty()) q.Add("flow", n.flow);
    q.Add("encryption", "none");
    OSTREL_RETURN_IF_ERROR(TransportKeys(n, q, out.notes));
    TLSKeys(n, true, q, out.notes);
  } else if (t == "trojan") {
    user = UserEscape(n.password);
    OSTREL_RETURN_IF_ERROR(TransportKeys(n, q, out.notes));
    TLSKeys(n, true, q, out.notes);
  } else if (t == "tuic") {
    user = UserPass(n.uuid, n.password, !n.password.empty());
    if (!n.congestion.empty()) q.Add("congestion_control", n.congestion);
    if (!n.udp_relay_mode.empty()) q.Add("udp_relay_mode", n.udp_relay_mode);
    if (n.zero_rtt) q.Add("reduce_rtt", "1");
    if (!n.heartbeat.empty()) out.notes.push_back(Note("heartbeat"));
    TLSKeys(n, false, q, out.notes);
    slash = true;
  } else if (t == "anytls") {
    user = UserEscape(n.password);
    if (!n.idle_session_check_interval.empty() || !n.idle_session_timeout.empty() || n.min_idle_session >= 1) {
      out.notes.push_back(Note("idle-session settings"));
    }
    TLSKeys(n, false, q, out.notes);
    slash = true;
  } else if (t == "hysteria") {
    with_user = false;
    q.Add("protocol", "udp");
    q.Add("auth", n.password);
    q.Add("upmbps", std::to_string(n.up_mbps));
    q.Add("downmbps", std::to_string(n.down_mbps));
    if (!n.obfs_password.empty()) {
      q.Add("obfs", "xplus");
      q.Add("obfsParam", n.obfs_password);
    }
    address = HopAddress(n, q, out.notes);
    TLSKeys(n, false, q, out.notes);
    slash = true;
  } else if (t == "hysteria2") {
    // A password with a ":" is written as user name and password, the way
    // other clients split it; a trailing ":" keeps its empty password part
    // so that the password reads back whole.
    if (std::size_t colon = n.password.find(':'); colon != std::string::npos) {
      user = UserPass(n.password.substr(0, colon), n.password.substr(colon + 1), true);
    } else {
      user = UserEscape(n.password);
    }
    if (!n.obfs.empty()) {
      q.Add("obfs", n.obfs);
      q.Add("obfs-password", n.obfs_password);
    }
    if (n.up_mbps > 0) q.Add("upmbps", std::to_string(n.up_mbps));
    if (n.down_mbps > 0) q.Add("downmbps", std::to_string(n.down_mbps));
    address = HopAddress(n, q, out.notes);
    TLSKeys(n, false, q, out.notes);
    slash = true;
  } else if (t == "socks" || t == "http") {
    // A password without a user name is still written (":password@").
    with_user = !n.username.empty() || !n.password.empty();
    user = UserPass(n.username, n.password, !n.password.empty());
    if (t == "socks") {
      scheme = "socks5";
      // The security key makes the reader turn TLS on again.
      TLSKeys(n, true, q, out.notes);
    } else {
      scheme = n.tls && n.tls->enabled ? "https" : "http";
      TLSKeys(n, false, q, out.notes);
    }
  } else if (t == "ssh") {
    user = UserPass(n.username, n.password, !n.password.empty());
    if (!n.private_key.empty() || !n.host_key.empty() || !n.host_key_algorithms.empty()) {
      out.notes.push_back(Note("private keys and host keys"));
    }
  } else {
    return std::unexpected(ErrNoShareLink(t));
  }
  out.uri = Assemble(scheme, with_user ? &user : nullptr, address, q, slash, n.name);
  return out;
}

}  // namespace ostrel::node
