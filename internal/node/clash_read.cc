// Reading Clash proxy entries.

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/failure/try.h"
#include "internal/node/clash.h"
#include "internal/node/text.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;

// Shared empty block for Opts, which returns a reference and so needs an object that outlives the
// call. It is allocated on first use and never freed, so the reference holds even during static
// destruction at exit.
const tree::Tree& EmptyObject() {
  static const tree::Tree* const kEmpty = new tree::Tree(tree::Tree::object());
  return *kEmpty;
}

// The value under `key`, or nullptr when `m` is no object or lacks the key.
const tree::Tree* Find(const tree::Tree& m, std::string_view key) {
  // The returned pointer leads into `m` itself, so it is valid only while `m` lives unmodified. A
  // key holding null is found and gives a pointer, which lets ClashReserved tell null from absent.
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// A nested option block: the value when it is an object, else an empty one.
const tree::Tree& Opts(const tree::Tree& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  // A null, list or text under the key looks like an absent block here, so callers can read
  // options from the result without testing its shape.
  return v != nullptr && v->is_object() ? *v : EmptyObject();
}

// An option block that holds at least one key.
bool HasOpts(const tree::Tree& m, std::string_view key) { return !Opts(m, key).empty(); }

// Cuts the fraction off: -2.7 gives -2. NaN, infinities and values outside the int64 range give 0,
// since converting them with static_cast is undefined behaviour.
std::int64_t TruncateFloat(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  // The literal 9223372036854775807.0 rounds to 2^63 as a double, one past the int64 maximum,
  // hence `>=`. The lower bound -2^63 is exactly representable and valid, hence `<`.
  if (d >= 9223372036854775807.0 || d < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(d);
}

// The first white-space separated word of `s` as a signed decimal integer.
std::int64_t FirstWordInt(std::string_view s) {
  s = text::TrimSpace(s);
  // For "100 Mbps" `end` stops at 3 and "100" is parsed. Blank text leaves an empty word and gives
  // 0, as does a word that does not parse.
  std::size_t end = 0;
  while (end < s.size() && !text::IsAsciiSpace(s[end])) ++end;
  return text::ParseInt(s.substr(0, end)).value_or(0);
}

// How `int` reads one value (also list elements of `reserved`).
std::int64_t IntOf(const tree::Tree& v) {
  // is_number_integer() is true for unsigned values too, so the unsigned case must be tested first
  // to be seen.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return TruncateFloat(v.get<double>());
  if (v.is_string()) return FirstWordInt(v.get_ref<const std::string&>());
  // Booleans, null, lists and objects count as 0, the same as a missing key in Int.
  return 0;
}

// Reads the reserved bytes of a WireGuard peer. An absent key gives an empty list, but a key that
// is present must hold three values, so null or a bare number such as 7 is refused.
failure::Result<std::vector<std::int64_t>> ClashReserved(const tree::Tree& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  if (v == nullptr) return std::vector<std::int64_t>{};
  if (v->is_array()) {
    if (v->size() != 3) return std::unexpected(Errorf("reserved: want three bytes"));
    std::vector<std::int64_t> out;
    // Only the count is checked here: [1, 2, 300] is returned as it stands and refused later by
    // Validate. An element that IntOf cannot read becomes 0.
    for (const tree::Tree& e : *v) out.push_back(IntOf(e));
    return out;
  }
  if (v->is_string()) return ParseReserved(v->get_ref<const std::string&>());
  return std::unexpected(Errorf("reserved: want three bytes"));
}

// One WireGuard peer; the peer is filled even when its reserved bytes fail.
WireGuardPeer ClashPeer(const tree::Tree& m, failure::Status& status) {
  WireGuardPeer p;
  p.server = clash::Str(m, "server");
  p.port = clash::Int(m, "port");
  p.public_key = clash::Str(m, "public-key");
  p.pre_shared_key = clash::Str(m, "pre-shared-key");
  p.allowed_ips = clash::Strs(m, "allowed-ips");
  auto reserved = ClashReserved(m, "reserved");
  if (reserved) {
    p.reserved = std::move(*reserved);
    status = failure::Ok();
  } else {
    status = std::unexpected(reserved.error());
  }
  return p;
}

// Builds the settings from either of two layouts: a `peers` list, or a flat entry whose own keys
// describe the one peer. Failures leave here without the proxy name; FromClash wraps them with it.
failure::Result<WireGuard> ClashWireGuard(const ClashProxy& e) {
  // An empty option map passes, because HasOpts needs at least one key.
  if (HasOpts(e, "amnezia-wg-option")) return std::unexpected(Errorf("AmneziaWG is not supported"));
  WireGuard wg;
  wg.private_key = clash::Str(e, "private-key");
  wg.mtu = clash::Int(e, "mtu");
  // The fixed key order puts the IPv4 address first in local_address, whichever key the entry
  // lists first.
  for (const char* key : {"ip", "ipv6"}) {
    std::string addr = clash::Str(e, key);
    if (addr.empty()) continue;
    if (addr.find('/') == std::string::npos) addr += addr.find(':') == std::string::npos ? "/32" : "/128";
    wg.local_address.push_back(std::move(addr));
  }
  const tree::Tree* peers = Find(e, "peers");
  // An empty list, or a `peers` value that is no list, falls through to the flat layout.
  if (peers != nullptr && peers->is_array() && !peers->empty()) {
    for (const tree::Tree& p : *peers) {
      // A separate pass over the whole list, so a non-map element is reported ahead of bad
      // reserved bytes in an earlier peer.
      if (!p.is_object()) return std::unexpected(Errorf("peers: want a list of maps"));
    }
    for (const tree::Tree& p : *peers) {
      failure::Status status;
      wg.peers.push_back(ClashPeer(p, status));
      OSTREL_RETURN_IF_ERROR(status);
    }
  } else {
    failure::Status status;
    WireGuardPeer p = ClashPeer(e, status);
    OSTREL_RETURN_IF_ERROR(status);
    // In the flat layout server and port belong to the node, where FromClash has already stored
    // them, so the peer's copies are dropped. ToClash writes a lone peer that has its own server
    // as a `peers` list instead.
    p.server.clear();
    p.port = 0;
    wg.peers.push_back(std::move(p));
  }
  return wg;
}

// Translates `plugin` and `plugin-opts` into the node's plugin fields, or into n.shadow_tls, in
// which case n.plugin stays empty. The refusal quotes n.name, so the name must be read before this
// runs.
failure::Status ReadShadowsocksPlugin(const ClashProxy& e, Node& n) {
  const std::string plugin = clash::Str(e, "plugin");
  if (plugin.empty()) return failure::Ok();
  const tree::Tree& opts = Opts(e, "plugin-opts");
  if (plugin == "obfs") {
    std::string mode = clash::Str(opts, "mode");
    // The node holds one option text instead of a map: {mode: tls, host: h} becomes
    // "obfs=tls;obfs-host=h", and without a mode it starts with "obfs=http".
    n.plugin = "obfs-local";
    n.plugin_opts = "obfs=" + (mode.empty() ? std::string("http") : mode);
    if (std::string host = clash::Str(opts, "host"); !host.empty()) n.plugin_opts += ";obfs-host=" + host;
  } else if (plugin == "v2ray-plugin") {
    std::string mode = clash::Str(opts, "mode");
    // The parts keep a fixed order, with `tls` as a bare flag: {tls: true, path: /p} gives
    // "mode=websocket;tls;path=/p".
    std::vector<std::string> parts{"mode=" + (mode.empty() ? std::string("websocket") : mode)};
    if (clash::Bool(opts, "tls")) parts.push_back("tls");
    if (std::string host = clash::Str(opts, "host"); !host.empty()) parts.push_back("host=" + host);
    if (std::string path = clash::Str(opts, "path"); !path.empty()) parts.push_back("path=" + path);
    n.plugin = "v2ray-plugin";
    n.plugin_opts = text::Join(parts, ";");
  } else if (plugin == "shadow-tls") {
    ShadowTLS st;
    st.version = clash::Int(opts, "version");
    if (st.version == 0) st.version = 2;
    st.password = clash::Str(opts, "password");
    st.sni = clash::Str(opts, "host");
    // The fingerprint sits on the entry itself, not in `plugin-opts`.
    st.fingerprint = clash::Str(e, "client-fingerprint");
    n.shadow_tls = std::move(st);
  } else {
    return std::unexpected(Errorf("clash proxy %q: unsupported ss plugin %q", n.name, plugin));
  }
  return failure::Ok();
}

void ReadHysteriaCommon(const ClashProxy& e, Node& n) {
  // Fractions of a megabit are cut off: "1 Gbps" gives 1000, but "500kbps" is below 1 and ends as
  // 0.
  n.up_mbps = TruncateFloat(BandwidthMbps(clash::Str(e, "up")));
  n.down_mbps = TruncateFloat(BandwidthMbps(clash::Str(e, "down")));
  // SplitList trims its pieces, unlike clash::Strs: "1000-2000, 3000" gives "1000-2000" and
  // "3000".
  n.ports = text::SplitList(clash::Str(e, "ports"));
  // Str turns the number 30 into "30", so numbers and texts both reach Seconds in a form it can
  // complete to "30s".
  n.hop_interval = clash::Seconds(clash::Str(e, "hop-interval"));
}

// Fills the protocol fields, or refuses what the entry asks for.
failure::Status ReadProtocol(const ClashProxy& e, const std::string& type, Node& n) {
  using clash::Bool;
  using clash::Int;
  using clash::Str;
  using clash::Strs;
  // `n.type` takes the node's own name for the protocol, which can differ from the entry's and is
  // what AlwaysTLS compares later.
  if (type == "ss") {
    n.type = "shadowsocks";
    n.method = Str(e, "cipher");
    n.password = Str(e, "password");
    n.udp_over_tcp = Bool(e, "udp-over-tcp");
    return ReadShadowsocksPlugin(e, n);
  }
  if (type == "vmess") {
    n.type = "vmess";
    n.uuid = Str(e, "uuid");
    n.alter_id = Int(e, "alterId");
    n.security = Str(e, "cipher");
    if (n.security.empty()) n.security = "auto";
    n.global_padding = Bool(e, "global-padding");
    n.authenticated_length = Bool(e, "authenticated-length");
    return failure::Ok();
  }
  if (type == "vless") {
    n.type = "vless";
    n.uuid = Str(e, "uuid");
    n.flow = Str(e, "flow");
    return failure::Ok();
  }
  if (type == "trojan") {
    n.type = "trojan";
    n.password = Str(e, "password");
    return failure::Ok();
  }
  if (type == "snell") {
    n.type = "snell";
    n.password = Str(e, "psk");
    n.version = Int(e, "version");
    // An absent version is read as 1, which Validate then refuses, so a snell entry has to state
    // its version.
    if (n.version == 0) n.version = 1;
    if (HasOpts(e, "obfs-opts")) {
      const tree::Tree& opts = Opts(e, "obfs-opts");
      n.obfs = Str(opts, "mode");
      n.obfs_host = Str(opts, "host");
    }
    return failure::Ok();
  }
  if (type == "socks5" || type == "http") {
    n.type = type == "socks5" ? "socks" : "http";
    n.username = Str(e, "username");
    n.password = Str(e, "password");
    return failure::Ok();
  }
  if (type == "ssh") {
    n.type = "ssh";
    n.username = Str(e, "username");
    n.password = Str(e, "password");
    n.private_key = Str(e, "private-key");
    n.private_key_passphrase = Str(e, "private-key-passphrase");
    n.host_key = Strs(e, "host-key");
    n.host_key_algorithms = Strs(e, "host-key-algorithms");
    return failure::Ok();
  }
  if (type == "tuic") {
    n.type = "tuic";
    n.uuid = Str(e, "uuid");
    n.password = Str(e, "password");
    // `token` marks the v4 form only when there is no uuid; an entry with both is read as v5 and
    // the token is ignored.
    if (n.uuid.empty() && !Str(e, "token").empty()) {
      return std::unexpected(Errorf("clash proxy %q: TUIC v4 (token) is not supported; use TUIC v5", n.name));
    }
    n.congestion = Str(e, "congestion-controller");
    n.udp_relay_mode = Str(e, "udp-relay-mode");
    n.zero_rtt = Bool(e, "reduce-rtt");
    if (std::string hb = Str(e, "heartbeat-interval"); !hb.empty()) n.heartbeat = clash::Millis(hb);
    return failure::Ok();
  }
  if (type == "anytls") {
    n.type = "anytls";
    n.password = Str(e, "password");
    n.idle_session_check_interval = clash::Seconds(Str(e, "idle-session-check-interval"));
    n.idle_session_timeout = clash::Seconds(Str(e, "idle-session-timeout"));
    n.min_idle_session = Int(e, "min-idle-session");
    return failure::Ok();
  }
  if (type == "hysteria") {
    n.type = "hysteria";
    if (std::string protocol = Str(e, "protocol"); !protocol.empty() && protocol != "udp") {
      return std::unexpected(
          Errorf("clash proxy %q: hysteria protocol %q is not supported (only udp)", n.name, protocol));
    }
    n.password = Str(e, "auth-str");
    // `auth-str` is plain text and wins. `auth` is base64 and is decoded only when `auth-str` is
    // empty, so a malformed `auth` beside a filled `auth-str` causes no failure.
    if (n.password.empty()) {
      if (std::string auth = Str(e, "auth"); !auth.empty()) {
        auto decoded = DecodeB64(auth);
        if (!decoded) return std::unexpected(Errorf("clash proxy %q: hysteria auth is not base64", n.name));
        n.password = std::move(*decoded);
      }
    }
    n.obfs_password = Str(e, "obfs");
    ReadHysteriaCommon(e, n);
    return failure::Ok();
  }
  if (type == "hysteria2" || type == "hy2") {
    n.type = "hysteria2";
    n.password = Str(e, "password");
    n.obfs = Str(e, "obfs");
    n.obfs_password = Str(e, "obfs-password");
    ReadHysteriaCommon(e, n);
    return failure::Ok();
  }
  if (type == "naive") return std::unexpected(Errorf("clash proxy %q: naive is not supported yet", n.name));
  return std::unexpected(Errorf("clash proxy %q: unsupported type %q", n.name, type));
}

// Fills n.transport from `network` and its option block. The transport is built in a local and
// moved in at the end, so a refusal leaves the node without one; plain TCP leaves it unset too.
failure::Status ReadTransport(const ClashProxy& e, Node& n) {
  const std::string network = clash::Str(e, "network");
  if (network.empty() || network == "tcp") return failure::Ok();
  Transport t;
  if (network == "ws") {
    const tree::Tree& opts = Opts(e, "ws-opts");
    t.type = "ws";
    t.path = clash::Str(opts, "path");
    t.max_early_data = clash::Int(opts, "max-early-data");
    t.early_data_header = clash::Str(opts, "early-data-header-name");
    const tree::Tree& headers = Opts(opts, "headers");
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      // The host has its own field, so its header is matched in any letter case and kept out of
      // `headers`. Str flattens the values: the number 1 becomes "1", a list becomes empty text.
      if (text::EqualFold(it.key(), "host")) {
        t.host = clash::Str(headers, it.key());
      } else {
        t.headers[it.key()] = clash::Str(headers, it.key());
      }
    }
    // Must follow the early-data reads, since it clears them: HTTP upgrade shares the ws block but
    // keeps no early data.
    if (clash::Bool(opts, "v2ray-http-upgrade")) {
      t.type = "httpupgrade";
      t.max_early_data = 0;
      t.early_data_header.clear();
    }
  } else if (network == "h2") {
    const tree::Tree& opts = Opts(e, "h2-opts");
    t.type = "http";
    // The node holds one host, so [x.example, y] keeps x.example and drops the rest.
    if (auto hosts = clash::Strs(opts, "host"); !hosts.empty()) t.host = hosts.front();
    t.path = clash::Str(opts, "path");
  } else if (network == "http") {
    const tree::Tree& opts = Opts(e, "http-opts");
    t.type = "http";
    // Only the first path is used, and the `headers` of this block, Host included, are not read.
    if (auto paths = clash::Strs(opts, "path"); !paths.empty()) t.path = paths.front();
  } else if (network == "grpc") {
    t.type = "grpc";
    t.service_name = clash::Str(Opts(e, "grpc-opts"), "grpc-service-name");
  } else if (network == "xhttp" || network == "splithttp") {
    return std::unexpected(Errorf("clash proxy %q: the xhttp transport is not supported by the proxy core", n.name));
  } else {
    return std::unexpected(Errorf("clash proxy %q: unsupported network %q", n.name, network));
  }
  n.transport = std::move(t);
  return failure::Ok();
}

// Takes the node's type name, not the entry's, so "hy2" has already become "hysteria2" when it
// gets here.
bool AlwaysTLS(std::string_view type) {
  return type == "trojan" || type == "hysteria" || type == "hysteria2" || type == "tuic" || type == "anytls";
}

void ReadTLS(const ClashProxy& e, Node& n) {
  // Without the flag the other TLS keys are ignored, so a stray `sni` on plain vmess has no
  // effect.
  if (!clash::Bool(e, "tls") && !AlwaysTLS(n.type)) return;
  TLS tls;
  tls.enabled = true;
  tls.sni = clash::Str(e, "servername");
  if (tls.sni.empty()) tls.sni = clash::Str(e, "sni");
  tls.insecure = clash::Bool(e, "skip-cert-verify");
  // Pieces are not trimmed: 'h2, http/1.1' gives "h2" and " http/1.1".
  tls.alpn = clash::Strs(e, "alpn");
  tls.fingerprint = clash::Str(e, "client-fingerprint");
  // An empty map counts as no REALITY and so brings no default fingerprint either.
  if (HasOpts(e, "reality-opts")) {
    const tree::Tree& opts = Opts(e, "reality-opts");
    tls.reality = Reality{clash::Str(opts, "public-key"), clash::Str(opts, "short-id")};
    if (tls.fingerprint.empty()) tls.fingerprint = "chrome";
  }
  const tree::Tree& ech = Opts(e, "ech-opts");
  if (clash::Bool(ech, "enable")) {
    tls.ech = ECH{true, clash::Str(ech, "config"), clash::Str(ech, "query-server-name")};
  }
  n.tls = std::move(tls);
}

}  // namespace

namespace clash {

// Numbers become text, so a password or version written without quotes in YAML still reads. Null,
// lists and objects give empty text.
std::string Str(const ClashProxy& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  if (v == nullptr) return {};
  switch (v->type()) {
    case tree::Tree::value_t::string:
      return v->get<std::string>();
    case tree::Tree::value_t::number_integer:
      return std::to_string(v->get<std::int64_t>());
    case tree::Tree::value_t::number_unsigned:
      return std::to_string(v->get<std::uint64_t>());
    case tree::Tree::value_t::number_float: {
      const double d = v->get<double>();
      if (!std::isfinite(d)) return strfmt::FormatFloat(d);
      // Room for the longest fixed forms: the largest double has 309 integer digits and the
      // smallest needs 324 decimals.
      char buf[400];
      // Fixed notation avoids exponents: 1e20 gives "100000000000000000000". to_chars adds no
      // terminating zero, so the text ends at `ptr`.
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return strfmt::FormatFloat(d);
      return std::string(buf, ptr);
    }
    case tree::Tree::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    default:
      return {};
  }
}

std::int64_t Int(const ClashProxy& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  return v == nullptr ? 0 : IntOf(*v);
}

std::vector<std::string> Strs(const ClashProxy& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return out;
    std::size_t start = 0;
    while (true) {
      // For "h2, http/1.1," the loop gives "h2", " http/1.1" and, after the last comma, an empty
      // piece.
      std::size_t comma = s.find(',', start);
      out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const tree::Tree& e : *v) {
      // Elements that are no text are skipped, not converted: [a, 1, b] gives a and b.
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool Bool(const ClashProxy& m, std::string_view key) {
  const tree::Tree* v = Find(m, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get_ref<const std::string&>() == "true";
}

std::string Seconds(std::string_view s) {
  s = text::TrimSpace(s);
  // Empty text is not decimal and stays empty, so an absent duration remains unset.
  if (text::IsDecimal(s)) return std::string(s) + "s";
  return std::string(s);
}

std::string Millis(std::string_view s) {
  s = text::TrimSpace(s);
  if (text::IsDecimal(s)) return std::string(s) + "ms";
  return std::string(s);
}

}  // namespace clash

// Reads the common keys, then protocol, transport and TLS. This order decides which failure is
// reported: an unsupported type comes before an unsupported network, and both before validation.
// The name is read first because the messages quote it.
failure::Result<Node> FromClash(const ClashProxy& entry) {
  Node n;
  n.name = clash::Str(entry, "name");
  n.server = clash::Str(entry, "server");
  n.port = clash::Int(entry, "port");
  const std::string type = clash::Str(entry, "type");
  // WireGuard skips the transport and TLS steps, so `network` and `tls` on such an entry are
  // ignored.
  if (type == "wireguard") {
    n.type = "wireguard";
    auto wg = ClashWireGuard(entry);
    if (!wg) return std::unexpected(Errorf("clash proxy %q: %w", n.name, wg.error()));
    // With no server on the entry, the first peer supplies server and port together, replacing a
    // port read from the entry.
    if (n.server.empty() && !wg->peers.empty()) {
      n.server = wg->peers.front().server;
      n.port = wg->peers.front().port;
    }
    n.wireguard = std::move(*wg);
  } else {
    OSTREL_RETURN_IF_ERROR(ReadProtocol(entry, type, n));
    OSTREL_RETURN_IF_ERROR(ReadTransport(entry, n));
    ReadTLS(entry, n);
  }
  n.CompleteRead();
  OSTREL_RETURN_IF_ERROR(n.Validate());
  return n;
}

}  // namespace ostrel::node
