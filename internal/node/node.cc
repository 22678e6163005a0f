/*
 * Checks, completes, compares and masks proxy node records held in memory. A reader calls
 * CompleteRead to fill in defaults and aliases, then Validate, which stops at the first problem
 * and hands detailed rules to ValidateType, WireGuard::Validate and PortRange. CredentialFields
 * reports where credentials sit as sorted paths, and Supplies searches that order; Secrets returns
 * the values themselves. Redacted and WithPlaceholders run the same masking pass over a copy with
 * different replacement words.
 */
#include "internal/node/node.h"

#include <algorithm>
#include <array>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;

// The size is spelled out, so a new name needs the count raised too; a count larger than the list
// would add empty names at the end.
constexpr std::array<std::string_view, 10> kFingerprints = {
    "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized",
};

// Header names ignore case in HTTP, so "HOST" matches too. Secrets() and MaskHeaders share this
// test, which keeps the listed and the masked values in step.
bool IsHostHeader(std::string_view name) { return text::EqualFold(name, "Host"); }

// The transport with every header value other than Host's replaced by
// `mask` (empty values stay empty).
std::optional<Transport> MaskHeaders(const std::optional<Transport>& t, std::string_view mask) {
  if (!t || t->headers.empty()) return t;
  Transport out = *t;
  for (auto& [name, value] : out.headers) {
    if (!IsHostHeader(name) && !value.empty()) value = mask;
  }
  return out;
}

// Replacement words for one masking pass. Both tables fill this struct by position and every
// member has the same type, so a reordered member would still compile and put the wrong word into
// a field.
struct Masks {
  std::string_view uuid, password, obfs_password, private_key, passphrase, wg_private_key,
      pre_shared_key, shadow_tls_password, header;
};

// An empty field stays empty, so a masked node still shows which secrets were set.
void Mask(std::string& field, std::string_view mask) {
  if (!field.empty()) field = mask;
}

// Copies the node, then overwrites the secrets in the copy. The fields touched here are the same
// ones Secrets() lists, so a new secret field belongs in both, and in Masks.
Node Masked(const Node& n, const Masks& m) {
  Node out = n;
  Mask(out.uuid, m.uuid);
  Mask(out.password, m.password);
  Mask(out.obfs_password, m.obfs_password);
  Mask(out.private_key, m.private_key);
  Mask(out.private_key_passphrase, m.passphrase);
  if (out.wireguard) {
    Mask(out.wireguard->private_key, m.wg_private_key);
    for (auto& peer : out.wireguard->peers) Mask(peer.pre_shared_key, m.pre_shared_key);
  }
  if (out.shadow_tls) Mask(out.shadow_tls->password, m.shadow_tls_password);
  out.transport = MaskHeaders(out.transport, m.header);
  return out;
}

// Applies the rules of one protocol, chosen by an exact, case-sensitive match on type. With
// missing_credentials set, empty credentials pass, but settings that are not secret, such as the
// shadowsocks method or the hysteria bandwidth, are still required.
failure::Status ValidateType(const Node& n) {
  const bool c = n.missing_credentials;
  const std::string_view t = n.type;
  if (t == "ssh") {
    if (!c && n.username.empty()) return std::unexpected(Errorf("node %q: ssh needs a username", n.name));
  } else if (t == "http" || t == "socks") {
    // nothing required
  } else if (t == "tuic") {
    if (!c && n.uuid.empty()) return std::unexpected(Errorf("node %q: tuic needs a uuid", n.name));
  } else if (t == "vless" || t == "vmess") {
    if (!c && n.uuid.empty()) return std::unexpected(Errorf("node %q: %s needs a uuid", n.name, t));
  } else if (t == "snell") {
    if (!c && n.password.empty()) return std::unexpected(Errorf("node %q: snell needs a psk", n.name));
    if (n.version != 0 && n.version != 4 && n.version != 5 && n.version != 6) {
      return std::unexpected(
          Errorf("node %q: snell version %d is not supported (4, 5 and 6 are)", n.name, n.version));
    }
    if (!n.obfs.empty() && n.obfs != "http" && n.obfs != "tls" && n.obfs != "none") {
      return std::unexpected(Errorf("node %q: snell obfs %q, want http or tls", n.name, n.obfs));
    }
    // An empty obfs and "none" pass with version 6, while "http" or "tls" fails here after passing
    // the check above.
    if (n.version == 6 && !n.obfs.empty() && n.obfs != "none") {
      return std::unexpected(Errorf("node %q: snell v6 has no obfs", n.name));
    }
  } else if (t == "trojan" || t == "anytls" || t == "hysteria2") {
    if (!c && n.password.empty()) return std::unexpected(Errorf("node %q: %s needs a password", n.name, t));
  } else if (t == "hysteria") {
    if (n.up_mbps <= 0 || n.down_mbps <= 0) {
      return std::unexpected(Errorf("node %q: hysteria needs up and down bandwidth (Mbps)", n.name));
    }
  } else if (t == "wireguard") {
    // An absent record fails even when credentials are missing, as it also lacks the local address
    // and peers.
    failure::Status s = n.wireguard ? n.wireguard->Validate(!c)
                                    : failure::Status(std::unexpected(Errorf("wireguard needs a private key")));
    if (!s) return std::unexpected(Errorf("node %q: %w", n.name, s.error()));
  } else if (t == "shadowsocks") {
    if (n.method.empty() || (!c && n.password.empty())) {
      return std::unexpected(Errorf("node %q: shadowsocks needs method and password", n.name));
    }
  } else {
    return std::unexpected(Errorf("node %q: unsupported type %q", n.name, t));
  }
  return {};
}

bool KnownTransport(std::string_view type) {
  return type == "ws" || type == "grpc" || type == "http" || type == "httpupgrade";
}

}  // namespace

failure::Status WireGuard::Validate(bool require_private_key) const {
  if (require_private_key && private_key.empty()) return std::unexpected(Errorf("wireguard needs a private key"));
  if (local_address.empty()) return std::unexpected(Errorf("wireguard needs a local address"));
  if (peers.empty()) return std::unexpected(Errorf("wireguard needs a peer"));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const WireGuardPeer& p = peers[i];
    // Messages count peers from 1, unlike the paths of CredentialFields, which count from 0:
    // peers[1] is "peer 2" here and "wireguard.peers.1" there.
    const std::size_t num = i + 1;
    if (p.public_key.empty()) return std::unexpected(Errorf("wireguard peer %d needs a public key", num));
    if (!p.reserved.empty() && p.reserved.size() != 3) {
      return std::unexpected(Errorf("wireguard peer %d: reserved needs 3 bytes", num));
    }
    for (std::int64_t v : p.reserved) {
      if (v < 0 || v > 255) {
        return std::unexpected(Errorf("wireguard peer %d: reserved byte %d out of range", num, v));
      }
    }
  }
  return {};
}

void Node::CompleteRead() {
  if (type == "shadowsocks") {
    // Aliases are matched on a lower-case copy, so "AEAD_AES_128_GCM" becomes "aes-128-gcm"; a
    // method that is no alias keeps its own spelling.
    const std::string lower = text::AsciiLower(method);
    if (lower == "chacha20-poly1305" || lower == "aead_chacha20_poly1305") method = "chacha20-ietf-poly1305";
    if (lower == "aead_aes_128_gcm") method = "aes-128-gcm";
    if (lower == "aead_aes_256_gcm") method = "aes-256-gcm";
    // The rename comes first so that a simple-obfs node also gets the default mode below.
    if (plugin == "simple-obfs") plugin = "obfs-local";
    if (plugin == "obfs-local") {
      // The added ";" lets one search find the option at the start or after another, without
      // matching other keys. For "obfs-host=a.com" there is no ";obfs=", so the result is
      // "obfs=http;obfs-host=a.com"; "obfs=tls" is left alone.
      const bool has_mode = (";" + plugin_opts).find(";obfs=") != std::string::npos;
      if (!has_mode) plugin_opts = plugin_opts.empty() ? "obfs=http" : "obfs=http;" + plugin_opts;
    }
  }
  // The prefix match also takes longer flow names such as "xtls-rprx-vision-udp443". Nodes with a
  // REALITY record, disabled TLS or a fingerprint of their own are left unchanged.
  if (type == "vless" && flow.starts_with("xtls-rprx-vision") && tls && tls->enabled && !tls->reality &&
      tls->fingerprint.empty()) {
    tls->fingerprint = "chrome";
  }
}

failure::Status Node::Validate() const {
  if (text::TrimSpace(name).empty()) return std::unexpected(Errorf("node has no name"));
  if (server.empty()) return std::unexpected(Errorf("node %q: server is empty", name));
  if (port < 1 || port > 65535) return std::unexpected(Errorf("node %q: port %d out of range", name, port));
  if (auto s = ValidateType(*this); !s) return s;
  if (!missing_credentials && tls && tls->reality && tls->reality->public_key.empty()) {
    return std::unexpected(Errorf("node %q: reality needs a public key", name));
  }
  for (const std::string& p : ports) {
    if (auto r = PortRange(p); !r) return std::unexpected(Errorf("node %q: ports: %w", name, r.error()));
  }
  if (shadow_tls) {
    if (type != "shadowsocks") return std::unexpected(Errorf("node %q: shadow_tls only wraps shadowsocks", name));
    if (shadow_tls->version != 2 && shadow_tls->version != 3) {
      return std::unexpected(Errorf("node %q: shadow_tls version %d, want 2 or 3", name, shadow_tls->version));
    }
    // The sni is no credential, so it is required even when missing_credentials excuses the
    // password.
    if (shadow_tls->sni.empty() || (!missing_credentials && shadow_tls->password.empty())) {
      return std::unexpected(Errorf("node %q: shadow_tls needs a password and an sni", name));
    }
  }
  // The proxy core knows these four transports only; catch any other here so
  // that the node is reported on its own instead of failing a compile later.
  if (transport && !KnownTransport(transport->type)) {
    return std::unexpected(Errorf(
        "node %q: transport type %q is not supported (ws, grpc, http and httpupgrade are)", name,
        transport->type));
  }
  return {};
}

std::vector<std::string> Node::CredentialFields() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view path, const std::string& v) {
    if (!v.empty()) out.emplace_back(path);
  };
  add("password", password);
  add("uuid", uuid);
  add("username", username);
  add("obfs_password", obfs_password);
  add("plugin_opts", plugin_opts);
  add("private_key", private_key);
  add("private_key_passphrase", private_key_passphrase);
  if (transport) {
    if (!transport->headers.empty()) out.emplace_back("transport.headers");
    add("transport.path", transport->path);
    add("transport.service_name", transport->service_name);
  }
  if (tls && tls->reality) {
    add("tls.reality.public_key", tls->reality->public_key);
    add("tls.reality.short_id", tls->reality->short_id);
  }
  if (wireguard) {
    add("wireguard.private_key", wireguard->private_key);
    for (std::size_t i = 0; i < wireguard->peers.size(); ++i) {
      if (!wireguard->peers[i].pre_shared_key.empty()) {
        out.push_back("wireguard.peers." + std::to_string(i) + ".pre_shared_key");
      }
    }
  }
  if (shadow_tls) add("shadow_tls.password", shadow_tls->password);
  // Supplies runs a binary search on this list, so the order is needed for its answers, not just
  // for display.
  std::sort(out.begin(), out.end());
  return out;
}

bool Node::Supplies(std::span<const std::string> paths) const {
  // all_of is true for an empty range, so without this line a node would supply an empty list of
  // paths.
  if (paths.empty()) return false;
  const std::vector<std::string> have = CredentialFields();
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return std::binary_search(have.begin(), have.end(), p);
  });
}

std::vector<std::string> Node::Secrets() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) {
    if (!v.empty()) out.push_back(v);
  };
  add(uuid);
  add(password);
  add(obfs_password);
  add(private_key);
  add(private_key_passphrase);
  if (wireguard) {
    add(wireguard->private_key);
    for (const auto& peer : wireguard->peers) add(peer.pre_shared_key);
  }
  if (shadow_tls) add(shadow_tls->password);
  if (transport) {
    for (const auto& [header, value] : transport->headers) {
      if (!IsHostHeader(header)) add(value);
    }
  }
  return out;
}

Node Node::Redacted() const {
  static constexpr Masks kStars{"***", "***", "***", "***", "***", "***", "***", "***", "***"};
  return Masked(*this, kStars);
}

Node WithPlaceholders(const Node& n) {
  // Filled by position: the sixth word is for the WireGuard key and the eighth for the ShadowTLS
  // password, and both reuse words given to other fields.
  static constexpr Masks kWords{
      "YOUR_UUID",        "YOUR_PASSWORD",       "YOUR_OBFS_PASSWORD",
      "YOUR_PRIVATE_KEY", "YOUR_PASSPHRASE",     "YOUR_PRIVATE_KEY",
      "YOUR_PRE_SHARED_KEY", "YOUR_PASSWORD",    "YOUR_HEADER_VALUE",
  };
  return Masked(n, kWords);
}

bool SameDestination(const Node& a, const Node& b) {
  // A named empty string lets the conditionals below bind references without copying.
  static const std::string kEmpty;
  const std::string& sni_a = a.tls ? a.tls->sni : kEmpty;
  const std::string& sni_b = b.tls ? b.tls->sni : kEmpty;
  const std::string& host_a = a.transport ? a.transport->host : kEmpty;
  const std::string& host_b = b.transport ? b.transport->host : kEmpty;
  return a.type == b.type && a.port == b.port && sni_a == sni_b && host_a == host_b &&
         text::EqualFold(a.server, b.server);
}

failure::Result<PortBounds> PortRange(std::string_view input) {
  const std::string_view t = text::TrimSpace(input);
  std::size_t cut = t.find('-');
  // A dash is looked for first, so "1000:2000-3000" splits into "1000:2000" and "3000" and fails
  // on the low part.
  if (cut == std::string_view::npos) cut = t.find(':');
  std::optional<std::int64_t> low, high;
  if (cut == std::string_view::npos) {
    low = high = text::ParseInt(text::TrimSpace(t));
  } else {
    low = text::ParseInt(text::TrimSpace(t.substr(0, cut)));
    high = text::ParseInt(text::TrimSpace(t.substr(cut + 1)));
  }
  // Together these tests bound both ends: low is at least 1, high is at most 65535, and low cannot
  // exceed high.
  if (!low || !high || *low < 1 || *high > 65535 || *high < *low) {
    return std::unexpected(Errorf("bad port or range %q", t));
  }
  return PortBounds{*low, *high};
}

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> Fingerprints() { return kFingerprints; }

}  // namespace ostrel::node
