#include "internal/node/surge.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/surgeconf/surgeconf.h"
#include "internal/text/text.h"

namespace ostrel::node {

namespace {

using failure::Fail;

bool IsHex(std::string_view s) { return std::all_of(s.begin(), s.end(), text::IsHexDigit); }

// The parameters of one line; reading one removes it, so what is left at the
// end is what nothing read.
class Params {
 public:
  void Put(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  bool Has(const std::string& name) const { return values_.contains(name); }

  std::string Take(const std::string& name) {
    auto it = values_.find(name);
    if (it == values_.end()) return {};
    std::string v = std::move(it->second);
    values_.erase(it);
    return v;
  }

  failure::Result<bool> TakeBool(const std::string& name) {
    std::string v = Take(name);
    if (v.empty()) return false;
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
      return false;
    }
    return Fail(strfmt::Sprintf("invalid %s boolean", name));
  }

  // In ascending byte order of their names.
  const std::map<std::string, std::string>& Left() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

std::vector<std::string> SplitALPN(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',' || s[i] == ';') {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

failure::Status FillProtocol(const std::string& protocol, node::Node& n, Params& params,
                             std::string& public_key) {
  if (protocol == "ss") {
    n.type = "shadowsocks";
    n.method = params.Take("encrypt-method");
    n.password = params.Take("password");
    if (params.Has("shadow-tls-password")) {
      node::ShadowTLS st;
      st.password = params.Take("shadow-tls-password");
      st.sni = params.Take("shadow-tls-sni");
      st.version = 2;
      if (std::string version = params.Take("shadow-tls-version"); !version.empty()) {
        auto v = text::ParseInt(version);
        if (!v || (*v != 2 && *v != 3)) return Fail("unsupported shadow-tls-version; use 2 or 3");
        st.version = *v;
      }
      n.shadow_tls = std::move(st);
    }
  } else if (protocol == "anytls") {
    n.type = "anytls";
    n.password = params.Take("password");
  } else if (protocol == "http" || protocol == "https") {
    n.type = "http";
    n.username = params.Take("username");
    n.password = params.Take("password");
  } else if (protocol == "socks5" || protocol == "socks5-tls") {
    n.type = "socks";
    n.username = params.Take("username");
    n.password = params.Take("password");
  } else if (protocol == "trojan") {
    n.type = "trojan";
    n.password = params.Take("password");
  } else if (protocol == "vless") {
    n.type = "vless";
    n.uuid = params.Take("username");
    n.flow = params.Take("flow");
    if (params.Has("reality-public-key")) {
      public_key = params.Take("reality-public-key");
      if (public_key.empty()) return Fail("invalid reality-public-key");
    }
  } else if (protocol == "vmess") {
    n.type = "vmess";
    n.uuid = params.Take("username");
    n.security = params.Take("encrypt-method");
    if (n.security.empty()) n.security = "aes-128-gcm";
    if (params.Take("vmess-aead") != "true") {
      return Fail("legacy VMess is unsupported; set vmess-aead=true");
    }
  } else if (protocol == "snell") {
    n.type = "snell";
    n.password = params.Take("psk");
    n.obfs = params.Take("obfs");
    n.obfs_host = params.Take("obfs-host");
    std::string version = params.Take("version");
    if (version.empty()) {
      n.version = 4;
    } else {
      auto v = text::ParseInt(version);
      if (!v || *v < 4 || *v > 6) return Fail("unsupported Snell version; use version 4, 5 or 6");
      n.version = *v;
    }
  } else if (protocol == "tuic" || protocol == "tuic-v5") {
    n.type = "tuic";
    n.uuid = params.Take("uuid");
    n.password = params.Take("password");
    if (params.Has("token")) return Fail("TUIC v4 is unsupported; use TUIC v5 with uuid");
    n.congestion = params.Take("congestion-controller");
    n.udp_relay_mode = params.Take("udp-relay-mode");
  } else if (protocol == "hysteria2") {
    n.type = "hysteria2";
    n.password = params.Take("password");
    for (const auto& [key, field] : {std::pair{"download-bandwidth", &node::Node::down_mbps},
                                     std::pair{"upload-bandwidth", &node::Node::up_mbps}}) {
      std::string v = params.Take(key);
      if (v.empty()) continue;
      auto mbps = text::ParseInt(v);
      if (!mbps || *mbps < 1) return Fail(strfmt::Sprintf("invalid %s", key));
      n.*field = *mbps;
    }
    std::string salamander = params.Take("salamander-password");
    if (!salamander.empty()) {
      n.obfs = "salamander";
      n.obfs_password = salamander;
    }
  } else {
    return Fail("unsupported proxy protocol");
  }
  return failure::Ok();
}

failure::Status ApplyTLS(const std::string& protocol, bool has_public_key, node::Node& n,
                         Params& params) {
  OSTREL_TRY_ASSIGN(auto tls, params.TakeBool("tls"));
  if ((n.type == "shadowsocks" || n.type == "snell") && tls) {
    return Fail("TLS wrapping is unsupported for this proxy protocol");
  }
  OSTREL_TRY_ASSIGN(auto skip, params.TakeBool("skip-cert-verify"));
  std::string sni = params.Take("sni");
  std::string alpn = params.Take("alpn");
  bool wanted = tls || has_public_key || protocol == "https" || protocol == "socks5-tls" || n.type == "trojan" ||
                n.type == "hysteria2" || n.type == "tuic" || n.type == "anytls";
  if (!wanted) {
    if (skip || !sni.empty() || !alpn.empty()) return Fail("TLS parameters require TLS");
    return failure::Ok();
  }
  node::TLS record;
  record.enabled = true;
  record.sni = sni;
  record.insecure = skip;
  if (!alpn.empty()) record.alpn = SplitALPN(alpn);
  n.tls = std::move(record);
  return failure::Ok();
}

failure::Result<std::vector<std::string>> ApplySurgeVLESS(node::Node& n,
                                                          const std::string& public_key,
                                                          Params& params) {
  std::vector<std::string> notes;
  std::string encryption = params.Take("encryption");
  if (!encryption.empty() && encryption != "none") return Fail("VLESS encryption is unsupported");

  if (n.flow == "xtls-rprx-vision-udp443") n.flow = "xtls-rprx-vision";
  if (!n.flow.empty() && n.flow != "xtls-rprx-vision") return Fail("unsupported VLESS flow");
  if (!n.flow.empty() && !n.tls) return Fail("VLESS Vision requires TLS or REALITY");

  std::string short_id = params.Take("reality-short-id");
  if (!public_key.empty()) {
    std::string key = public_key;
    if (key.ends_with('=')) key.pop_back();
    std::replace(key.begin(), key.end(), '+', '-');
    std::replace(key.begin(), key.end(), '/', '_');
    auto raw = b64::Decode(key, b64::Alphabet::kURL, false);
    if (!raw || raw->size() != 32) return Fail("invalid reality-public-key");
    if (short_id.size() % 2 != 0 || short_id.size() > 16 || !IsHex(short_id)) {
      return Fail("invalid reality-short-id");
    }
    n.tls->reality = node::Reality{b64::Encode(*raw, b64::Alphabet::kURL, false), short_id};
    if (n.tls->insecure) {
      n.tls->insecure = false;
      notes.emplace_back("skip-cert-verify is not applied to REALITY");
    }
  } else if (!short_id.empty()) {
    return Fail("reality-short-id requires reality-public-key");
  }

  std::string fp = params.Take("client-fingerprint");
  if (fp.empty() || fp == "none") {
    if (!public_key.empty()) n.tls->fingerprint = "chrome";
    return notes;
  }
  if (!n.tls) return Fail("client-fingerprint requires TLS or REALITY");
  const auto known = node::Fingerprints();
  if (std::find(known.begin(), known.end(), fp) != known.end()) {
    n.tls->fingerprint = fp;
    return notes;
  }
  if (fp == "auto") {
    n.tls->fingerprint = "safari";
    notes.emplace_back("automatic client-fingerprint imported as safari");
    return notes;
  }
  if (auto dash = fp.find('-'); dash != std::string::npos) {
    auto version = text::ParseInt(std::string_view(fp).substr(dash + 1));
    auto family = std::string_view(fp).substr(0, dash);
    if (version && *version > 0) {
      if (family == "apple") {
        n.tls->fingerprint = "safari";
        notes.emplace_back("versioned Apple fingerprint imported as safari");
        return notes;
      }
      if (family == "chromium") {
        n.tls->fingerprint = "chrome";
        notes.emplace_back("versioned Chromium fingerprint imported as chrome");
        return notes;
      }
    }
  }
  return Fail("unsupported VLESS client-fingerprint");
}

failure::Status ApplyWebSocket(node::Node& n, Params& params) {
  OSTREL_TRY_ASSIGN(auto ws, params.TakeBool("ws"));
  if (!ws) return failure::Ok();
  if (n.type != "vmess" && n.type != "trojan") {
    return Fail("WebSocket transport is only supported for VMess and Trojan");
  }
  node::Transport t;
  t.type = "ws";
  t.path = params.Take("ws-path");
  if (t.path.empty()) t.path = "/";
  std::string headers = params.Take("ws-headers");
  if (!headers.empty()) {
    std::size_t start = 0;
    while (true) {
      auto bar = headers.find('|', start);
      std::string_view piece =
          std::string_view(headers).substr(start, bar == std::string::npos ? std::string::npos
                                                                           : bar - start);
      auto colon = piece.find(':');
      if (colon == std::string_view::npos) return Fail("invalid ws-headers");
      t.headers[std::string(text::TrimSpace(piece.substr(0, colon)))] =
          std::string(text::TrimSpace(piece.substr(colon + 1)));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  OSTREL_TRY_ASSIGN(auto upgrade, params.TakeBool("ws-http-upgrade"));
  if (upgrade) t.type = "httpupgrade";
  n.transport = std::move(t);
  return failure::Ok();
}

bool IsDroppedParam(std::string_view name) {
  return name == "ecn" || name == "tfo" || name == "reuse" || name == "test-udp" ||
         name == "test-url" || name == "udp-relay" || name == "test-timeout";
}

}  // namespace

failure::Result<SurgeProxy> FromSurge(std::string_view name, std::string_view value) {
  OSTREL_TRY_ASSIGN(auto fields, surgeconf::Fields(value));
  if (fields.size() < 3) return Fail("proxy needs protocol, server and port");

  SurgeProxy out;
  node::Node& n = out.node;
  auto port = text::ParseInt(fields[2]);
  if (!port) return Fail("invalid port");
  n.name = std::string(name);
  n.server = surgeconf::Value(fields[1]);
  n.port = *port;

  Params params;
  std::size_t first = 3;
  // "name = http, host, port, user, pass": the older positional form.
  const std::string protocol = text::AsciiLower(fields[0]);
  if (protocol == "http" || protocol == "https" || protocol == "socks5" || protocol == "socks5-tls") {
    for (const char* key : {"username", "password"}) {
      if (first >= fields.size() || fields[first].find('=') != std::string_view::npos) break;
      params.Put(key, surgeconf::Value(fields[first]));
      ++first;
    }
  }
  for (std::size_t i = first; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    auto eq = field.find('=');
    if (eq == std::string_view::npos) return Fail("expected proxy parameter name=value");
    std::string key = text::AsciiLower(text::TrimSpace(field.substr(0, eq)));
    if (params.Has(key)) return Fail(strfmt::Sprintf("duplicate proxy parameter %s", key));
    params.Put(std::move(key), surgeconf::Value(field.substr(eq + 1)));
  }

  out.underlying_proxy = params.Take("underlying-proxy");

  std::string public_key;
  OSTREL_RETURN_IF_ERROR(FillProtocol(protocol, n, params, public_key));
  OSTREL_RETURN_IF_ERROR(ApplyTLS(protocol, !public_key.empty(), n, params));
  if (n.type == "vless") {
    OSTREL_TRY_ASSIGN(auto notes, ApplySurgeVLESS(n, public_key, params));
    out.notes = std::move(notes);
  }
  OSTREL_RETURN_IF_ERROR(ApplyWebSocket(n, params));

  for (const auto& [key, unused] : params.Left()) {
    if (!IsDroppedParam(key)) return Fail(strfmt::Sprintf("unsupported proxy parameter %s", key));
    out.notes.push_back(key + " is not imported");
  }

  n.CompleteRead();
  if (!n.Validate()) return Fail("proxy has invalid or missing required fields");
  return out;
}

failure::Result<ImportResult> ParseSurgeProxies(std::string_view body) {
  OSTREL_TRY_ASSIGN(auto entries, surgeconf::Parse(body));
  ImportResult result;
  result.format = "surge";
  for (const auto& e : entries) {
    if (e.section != "proxy") continue;
    const std::string at = strfmt::Sprintf("proxy at line %d", e.line);
    auto p = FromSurge(e.key, e.value);
    if (!p) {
      result.skipped.push_back({at, p.error().message});
      continue;
    }
    if (!p->underlying_proxy.empty()) {
      result.skipped.push_back({at, "subscription proxy chains require a profile-level via mapping"});
      continue;
    }
    for (auto& note : p->notes) result.skipped.push_back({e.key, std::move(note)});
    result.nodes.push_back(std::move(p->node));
  }
  if (result.nodes.empty()) return Fail("Surge subscription has no supported proxies");
  return result;
}

}  // namespace ostrel::node
