// Reading share links.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/node/share.h"
#include "internal/node/text.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;

// Lets lookups return a reference even when a key is missing; it lives as long as the program, so
// such a reference does not dangle.
const std::string kEmpty;

// The query keys the readers look at, in ascending byte order.
constexpr std::array<std::string_view, 49> kKeys = {
    "address",
    "allowInsecure",
    "allow_insecure",
    "allowedips",
    "alpn",
    "auth",
    "auth_str",
    "congestion_control",
    "down",
    "downmbps",
    "ech",
    "encryption",
    "flow",
    "fp",
    "headerType",
    "host",
    "insecure",
    "ip",
    "mport",
    "mtu",
    "obfs",
    "obfs-password",
    "obfsParam",
    "path",
    "pbk",
    "peer",
    "peer_public_key",
    "plugin",
    "pre-shared-key",
    "presharedkey",
    "protocol",
    "public-key",
    "publickey",
    "reduce_rtt",
    "reserved",
    "security",
    "serviceName",
    "shadow-tls",
    "sid",
    "skip-cert-verify",
    "sni",
    "type",
    "udp-over-tcp",
    "udp_relay_mode",
    "uot",
    "up",
    "upmbps",
    "zero_rtt",
    "zero_rtt_handshake",
};

// The position of a key in kKeys, at compile time.
consteval std::size_t K(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == name) return i;
  }
  // Reaching a throw ends constant evaluation, so a key that is not in kKeys fails to compile
  // instead of giving a wrong index.
  throw "not a known query key";
}

// The first value of each known key of a parsed query, found in one pass.
class QueryIndex {
 public:
  // Stores pointers into the given values, so the Values object must outlive the index and stay
  // unchanged. Callers keep it in a named local for that reason.
  explicit QueryIndex(const netaddr::Values& values) {
    for (const auto& [key, list] : values) {
      if (list.empty()) continue;
      // The binary search depends on the byte order of kKeys: a key added out of order could be
      // missed. Matching is exact, including letter case, and unknown keys are dropped.
      auto it = std::lower_bound(kKeys.begin(), kKeys.end(), std::string_view(key));
      if (it != kKeys.end() && *it == key) first_[static_cast<std::size_t>(it - kKeys.begin())] = &list.front();
    }
  }
  // The first value of the key, or empty text.
  const std::string& operator[](std::size_t k) const { return first_[k] ? *first_[k] : kEmpty; }
  // Tells a key written with an empty value from one that is absent; operator[] gives empty text
  // for both. ParseTLS needs the difference for "sni".
  bool Has(std::size_t k) const { return first_[k] != nullptr; }

 private:
  std::array<const std::string*, kKeys.size()> first_{};
};

// The order of the keys is their precedence, and a key with an empty value is passed over like a
// missing one. The reference points into the query's values or at kEmpty.
const std::string& FirstOf(const QueryIndex& q, std::initializer_list<std::size_t> keys) {
  for (std::size_t k : keys) {
    if (const std::string& v = q[k]; !v.empty()) return v;
  }
  return kEmpty;
}

// True when one of the keys, taken in order, has a first value of "1",
// "yes" or "true" in any letter case.
bool Yes(const QueryIndex& q, std::initializer_list<std::size_t> keys) {
  for (std::size_t k : keys) {
    const std::string v = text::AsciiLower(q[k]);
    if (v == "1" || v == "yes" || v == "true") return true;
  }
  return false;
}

std::int64_t IntOrZero(std::string_view s) { return text::ParseInt(s).value_or(0); }

std::int64_t Truncate(double v) {
  if (!std::isfinite(v)) return 0;
  // Casting a double that does not fit the integer type is undefined, so the bounds sit just
  // inside the int64 limit of about 9.22e18. In range the fraction is dropped: 12.9 gives 12 and
  // -0.5 gives 0.
  if (v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<std::int64_t>(v);
}

// --- JSON records ---

// A JSON number cut to its integer part, or a text read as a decimal
// integer; 0 for anything else.
std::int64_t AnyInt(const tree::Tree& v) {
  if (v.is_number_integer()) {
    // The integer test is also true for unsigned numbers, so they are split off here; one above
    // INT64_MAX would otherwise come out negative.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) return Truncate(v.get<double>());
  if (v.is_string()) return IntOrZero(text::TrimSpace(v.get_ref<const std::string&>()));
  return 0;
}

// Reads a text member; null leaves `out` as it is.
failure::Status Text(const tree::Tree& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return std::unexpected(Errorf("key %q: want a string, got %s", key, tree::KindName(v)));
  }
  out = v.get_ref<const std::string&>();
  return {};
}

// The record's values under their own key names, before ParseVMess moves them into a Node. A key
// that is absent leaves empty text or 0, so the two cannot be told apart later.
struct VMessJSON {
  std::string ps, add, id, scy, net, type, host, path, tls, sni, alpn, fp;
  std::int64_t port = 0, aid = 0;
};

// The JSON reader quotes the token it stopped at ("; last read: '...'"),
// which may be the user id; keep the reason and the offset only.
failure::Error WithoutToken(failure::Error e) {
  std::string& m = e.message;
  const std::size_t cut = m.find("; last read: ");
  if (cut == std::string::npos) return e;
  // The last " at offset " is taken, so the same words inside the quoted token are not mistaken
  // for the real one. "bad; last read: 'ab' at offset 7" becomes "bad at offset 7"; without an
  // offset after the cut only "bad" stays.
  const std::size_t offset = m.rfind(" at offset ");
  m = m.substr(0, cut) + (offset != std::string::npos && offset > cut ? m.substr(offset) : std::string());
  return e;
}

// Where a key of the record goes: a text field, an integer field, or
// nowhere. Keys are matched without regard to letter case.
struct VMessSlot {
  std::string* text = nullptr;
  std::int64_t* number = nullptr;
  // "tls" as a boolean, as some writers give it: true is "tls", false none.
  bool tls_flag = false;
};

// The returned pointers lead into j, so j must not move or go away while the slot is in use. At
// most one of text and number is set.
VMessSlot SlotOf(VMessJSON& j, std::string_view raw_key) {
  const std::string key = text::AsciiLower(raw_key);
  if (key == "port") return {nullptr, &j.port};
  if (key == "aid") return {nullptr, &j.aid};
  std::string* t = nullptr;
  if (key == "ps") t = &j.ps;
  else if (key == "add") t = &j.add;
  else if (key == "id") t = &j.id;
  else if (key == "scy") t = &j.scy;
  else if (key == "net") t = &j.net;
  else if (key == "type") t = &j.type;
  else if (key == "host") t = &j.host;
  else if (key == "path") t = &j.path;
  else if (key == "tls") return {&j.tls, nullptr, true};
  else if (key == "sni") t = &j.sni;
  else if (key == "alpn") t = &j.alpn;
  else if (key == "fp") t = &j.fp;
  // An unknown key leaves both pointers null, and its value is then ignored whatever its kind.
  return {t, nullptr};
}

// Reads a well-formed flat record straight from the parser's events. It
// gives up (false) on anything else, which the tree reader then words.
class VMessSax {
 public:
  explicit VMessSax(VMessJSON& j) : j_(j) {}

  // Null sets an integer field to 0 and leaves a text field as it was, which matches what AnyInt
  // and Text do on the slower path.
  bool null() { return Scalar([](VMessSlot s) { if (s.number) *s.number = 0; return true; }); }
  bool boolean(bool v) {
    return Scalar([v](VMessSlot s) {
      if (s.number) *s.number = 0;
      if (s.tls_flag) *s.text = v ? "tls" : "";
      // A boolean fits "tls", an integer field (as 0) or an unknown key. For another text field
      // this returns false, which stops the parse and leaves the error to the tree reader.
      return s.text == nullptr || s.tls_flag;
    });
  }
  bool number_integer(std::int64_t v) {
    return Scalar([v](VMessSlot s) { if (s.number) *s.number = v; return s.text == nullptr; });
  }
  bool number_unsigned(std::uint64_t v) {
    return Scalar([v](VMessSlot s) {
      // Same rule as AnyInt: a number too large for int64 reads as 0.
      if (s.number) *s.number = v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
      return s.text == nullptr;
    });
  }
  bool number_float(double v, const std::string&) {
    return Scalar([v](VMessSlot s) { if (s.number) *s.number = Truncate(v); return s.text == nullptr; });
  }
  bool string(std::string& v) {
    return Scalar([&v](VMessSlot s) {
      // The text can be moved out although the next line reads v, because a slot never has both
      // pointers set.
      if (s.text) *s.text = std::move(v);
      if (s.number) *s.number = IntOrZero(text::TrimSpace(v));
      return true;
    });
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }
  bool key(std::string& k) {
    // Nested keys overwrite slot_ as well. That has no effect on the record, since their values
    // are skipped and the next key at the record's own level sets the slot again before its value
    // arrives.
    slot_ = SlotOf(j_, k);
    return true;
  }
  bool start_object(std::size_t) { return Open(); }
  // An array is refused as the outermost value, so the record has to be an object.
  bool start_array(std::size_t) { return depth_ > 0 && Open(); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value at the record's own level goes to its slot; nested values are
  // skipped.
  template <class F>
  bool Scalar(F&& put) {
    // Depth 0 means the whole document is a bare value such as 5 or "x", not a record.
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    return put(slot_);
  }
  bool Open() {
    if (depth_ == 1) {
      // A list or object as a value: no text field takes it, an integer
      // field reads it as 0.
      if (slot_.text) return false;
      if (slot_.number) *slot_.number = 0;
    }
    ++depth_;
    // Opening a 64th level ends the fast read; up to 63 levels are walked through, with their
    // contents skipped.
    return depth_ < 64;
  }
  bool Close() {
    --depth_;
    return true;
  }

  VMessJSON& j_;
  VMessSlot slot_;
  int depth_ = 0;
};

// Tries the event reader first and builds a tree only when that gives up. The second pass reads
// the same body from the start, and it either finds a record after all or supplies the wording of
// the error.
failure::Result<VMessJSON> ReadVMessJSON(std::string_view body) {
  {
    // Kept apart from the record filled further down, so values stored before a failed fast read
    // do not leak into the result.
    VMessJSON fast;
    VMessSax sax(fast);
    bool ok = false;
    try {
      // The last argument asks for the whole input to be used, so text after the closing brace
      // fails this read.
      ok = tree::Tree::sax_parse(body.begin(), body.end(), &sax, tree::Tree::input_format_t::json, true);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) return fast;
  }
  auto doc = tree::ReadJSON(body);
  if (!doc) return std::unexpected(WithoutToken(doc.error()));
  if (!doc->is_object()) {
    return std::unexpected(Errorf("want an object, got %s", tree::KindName(*doc)));
  }
  VMessJSON j;
  for (const auto& [raw_key, value] : doc->items()) {
    const VMessSlot slot = SlotOf(j, raw_key);
    if (slot.number) *slot.number = AnyInt(value);
    // A boolean is taken for "tls" alone; with other text keys it reaches Text, which reports the
    // wrong kind.
    if (slot.tls_flag && value.is_boolean()) {
      *slot.text = value.get<bool>() ? "tls" : "";
    } else if (slot.text) {
      OSTREL_RETURN_IF_ERROR(Text(value, raw_key, *slot.text));
    }
  }
  return j;
}

// --- Shadowsocks ---

failure::Status ParseSS(std::string_view link, Node& n) {
  // The caller has matched "ss" before "://", so the first five characters are the scheme and its
  // separator.
  std::string_view rest = link.substr(5);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  n.type = "shadowsocks";
  // The fragment goes first, so a "?" inside the name does not start a query. A name that cannot
  // be unescaped is left empty, and ParseURI then builds one from the server and port.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    n.name = netaddr::PathUnescape(rest.substr(hash + 1)).value_or(std::string());
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (std::size_t qm = rest.find('?'); qm != std::string_view::npos) {
    query = rest.substr(qm + 1);
    has_query = true;
    rest = rest.substr(0, qm);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);

  std::string userinfo, address;
  // The host of the "@" form is a URL's.
  bool url_host = false;
  // With an "@" the address is plain text and only the part before it may be base64; without one
  // the whole remainder must decode to method:password@host:port. Searching from the end lets a
  // plain password contain "@".
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    url_host = true;
    std::string_view raw_user = rest.substr(0, at);
    address = rest.substr(at + 1);
    // Writers percent-encode the base64 ("%3D" padding, "%2B") or not; a
    // plain method:password may be percent-encoded too.
    const std::string unescaped = netaddr::PathUnescape(raw_user).value_or(std::string(raw_user));
    // The raw text is tried first, then the unescaped one, then the text is taken as plain. A
    // colon is demanded of a decoded result because ordinary text can happen to be valid base64
    // and would decode to noise.
    auto decoded = DecodeB64(raw_user);
    if (!decoded || decoded->find(':') == std::string::npos) decoded = DecodeB64(unescaped);
    if (decoded && decoded->find(':') != std::string::npos) {
      userinfo = std::move(*decoded);
    } else {
      userinfo = unescaped;
    }
  } else {
    auto decoded = DecodeB64(rest);
    if (!decoded && rest.find('%') != std::string_view::npos) {
      if (auto unescaped = netaddr::PathUnescape(rest)) {
        if (auto again = DecodeB64(*unescaped)) decoded = std::move(again);
      }
    }
    if (!decoded) return std::unexpected(Errorf("ss link: cannot decode: %w", decoded.error()));
    std::size_t at2 = decoded->rfind('@');
    if (at2 == std::string::npos) return std::unexpected(Errorf("ss link: missing @"));
    userinfo = decoded->substr(0, at2);
    address = decoded->substr(at2 + 1);
  }
  // The first colon divides the two, so a password keeps its own: "m:a:b" gives method "m" and
  // password "a:b".
  std::size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return std::unexpected(Errorf("ss link: userinfo must be method:password"));
  n.method = userinfo.substr(0, colon);
  n.password = userinfo.substr(colon + 1);

  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return std::unexpected(Errorf("bad host:port %q: %w", address, hp.error()));
  auto port = text::ParseInt(hp->port);
  if (!port) return std::unexpected(Errorf("bad port %q", hp->port));
  n.server = std::move(hp->host);
  if (url_host) {
    // "%25" is the one escape a written host holds (an IPv6 zone's "%");
    // everything else stays as it came.
    std::string host;
    // Copies the "%" and steps over the "25" that follows: "fe80::1%25eth0" becomes
    // "fe80::1%eth0".
    for (std::size_t i = 0; i < n.server.size(); ++i) {
      host += n.server[i];
      if (n.server.compare(i, 3, "%25") == 0) i += 2;
    }
    n.server = std::move(host);
  }
  n.port = *port;

  if (has_query) {
    const netaddr::Values values = netaddr::ParseQuery(query).values;
    const QueryIndex q(values);
    if (const std::string& plugin = q[K("plugin")]; !plugin.empty()) {
      // The text up to the first ";" is the plugin's name and the rest, with its further
      // semicolons, its options. Without one the whole value is the name.
      std::size_t semi = plugin.find(';');
      n.plugin = plugin.substr(0, semi);
      if (semi != std::string::npos) n.plugin_opts = plugin.substr(semi + 1);
      if (n.plugin == "simple-obfs") n.plugin = "obfs-local";
    }
    // Each of these two keys counts with one exact value, unlike the flags read through Yes.
    if (q[K("uot")] == "1") {
      n.udp_over_tcp = true;
    } else if (q[K("udp-over-tcp")] == "true") {
      n.udp_over_tcp = true;
    }
    if (const std::string& stls = q[K("shadow-tls")]; !stls.empty()) {
      // One message serves all failures here and leaves out the parameter's text, which can hold a
      // password.
      const auto bad = [] { return std::unexpected(Errorf("ss link: bad shadow-tls parameter")); };
      auto raw = DecodeB64(stls);
      if (!raw) return bad();
      auto doc = tree::ReadJSON(*raw);
      if (!doc || !doc->is_object()) return bad();
      ShadowTLS st;
      for (const auto& [key, value] : doc->items()) {
        std::string k = text::AsciiLower(key);
        if (k == "version") {
          st.version = AnyInt(value);
        } else if (k == "host") {
          if (!Text(value, key, st.sni)) return bad();
        } else if (k == "password") {
          if (!Text(value, key, st.password)) return bad();
        }
      }
      // A version that is missing, or that AnyInt reads as 0, becomes 3.
      if (st.version == 0) st.version = 3;
      n.shadow_tls = std::move(st);
    }
  }
  return {};
}

// --- the standard URL grammar ---

// Hop ports in the port part ("host:443,1000-2000"): fills `ports` and
// rewrites the link with the first entry's low port.
void SplitHopPorts(std::string& link, Node& n) {
  // Needs a link that contains "://", which ParseURI has checked. The search for the end begins
  // after it, so its slashes do not cut the authority short.
  const std::size_t start = link.find("://") + 3;
  std::size_t end = link.find_first_of("/?#", start);
  if (end == std::string::npos) end = link.size();
  const std::string_view authority = std::string_view(link).substr(start, end - start);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::size_t at = authority.rfind('@');
  const std::size_t bracket = authority.rfind(']');
  // A colon before the "@" belongs to the user information, and one before "]" to an IPv6 address;
  // neither starts a port.
  if (at != std::string_view::npos && colon < at) return;
  if (bracket != std::string_view::npos && colon < bracket) return;
  const std::string_view tail = authority.substr(colon + 1);
  // A single port needs no rewriting and is left to the URL parser.
  if (tail.find_first_of(",-") == std::string_view::npos) return;
  std::vector<std::string> list = text::SplitList(tail);
  if (list.empty()) return;
  auto first = PortRange(list.front());
  // When the first entry is not a port or range, the link stays untouched and the URL parser
  // judges it.
  if (!first) return;
  n.ports = std::move(list);
  link.replace(start + colon + 1, tail.size(), std::to_string(first->low));
}

// The failure of the URL parser, worded without the link's user
// information: when the link parses with its user information blanked out,
// that part is named; otherwise the parser's reason for the rest is given.
failure::Error URLFailure(std::string_view type, std::string_view link, const failure::Error& err) {
  const std::size_t start = link.find("://") + 3;
  std::size_t end = link.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = link.size();
  const std::size_t at = link.substr(0, end).rfind('@');
  // Without an "@" in the authority there is no user information to hide, so the parser's error
  // can be passed on as it is.
  if (at == std::string_view::npos || at < start) return Errorf("%s link: %w", type, err);
  std::string blanked(link.substr(0, start));
  blanked += "user";
  blanked += link.substr(at);
  auto again = netaddr::ParseURLQuiet(blanked);
  if (again) return Errorf("%s link: bad user information", type);
  return Errorf("%s link: %w", type, again.error());
}

failure::Status ParseTransport(const QueryIndex& q, Node& n) {
  const std::string& kind = q[K("type")];
  if (kind.empty() || kind == "tcp") {
    // Plain TCP leaves n.transport unset; a "headerType" of "http" is what turns it into the http
    // transport.
    if (q[K("headerType")] == "http") n.transport = Transport{.type = "http", .path = q[K("path")], .host = q[K("host")]};
  } else if (kind == "h2" || kind == "http") {
    n.transport = Transport{.type = "http", .path = q[K("path")], .host = q[K("host")]};
  } else if (kind == "grpc") {
    n.transport = Transport{.type = "grpc", .service_name = q[K("serviceName")]};
  } else if (kind == "ws" || kind == "httpupgrade") {
    // The link's own word is kept as the type, since both kinds take the same two options.
    n.transport = Transport{.type = kind, .path = q[K("path")], .host = q[K("host")]};
  } else if (kind == "xhttp" || kind == "splithttp") {
    return std::unexpected(Errorf("%s link: the xhttp transport is not supported by the proxy core", n.type));
  } else {
    return std::unexpected(Errorf("%s link: unsupported transport %q", n.type, kind));
  }
  return {};
}

void ParseTLS(const QueryIndex& q, std::string_view scheme, Node& n) {
  const std::string& security = q[K("security")];
  const std::string_view t = n.type;
  // Some types have TLS whatever "security" says, trojan has it unless the value is "none", and an
  // http node has it when the link was written as https. The others, such as vless, must ask for
  // it. n.type must therefore be set before this runs.
  const bool on = security == "tls" || security == "reality" || t == "hysteria" || t == "hysteria2" ||
                  t == "tuic" || t == "anytls" || (t == "trojan" && security != "none") ||
                  (t == "http" && scheme == "https");
  if (!on) return;
  TLS tls;
  tls.enabled = true;
  // An "sni" given empty on purpose is kept empty; without one the Host
  // stands in, as other readers do.
  if (q.Has(K("sni")) && q[K("sni")].empty() && q[K("peer")].empty()) {
    tls.sni.clear();
  } else {
    tls.sni = FirstOf(q, {K("sni"), K("peer"), K("host")});
  }
  tls.insecure = Yes(q, {K("allowInsecure"), K("insecure"), K("allow_insecure"), K("skip-cert-verify")});
  tls.fingerprint = q[K("fp")];
  if (const std::string& alpn = q[K("alpn")]; !alpn.empty()) tls.alpn = text::SplitAll(alpn);
  if (const std::string& ech = q[K("ech")]; !ech.empty()) {
    ECH e;
    e.enabled = true;
    // "<name>+https://<DoH>/...": the configuration comes from the name's
    // HTTPS record, asked of that server (the "+" often arrives as a space).
    const std::size_t plus = ech.find_first_of("+ ");
    // A separator at the very start has no name before it, so such a value is not read as a DNS
    // query form.
    if (plus != std::string::npos && plus > 0 && std::string_view(ech).substr(plus + 1).starts_with("https://")) {
      e.query_server_name = ech.substr(0, plus);
      e.resolver = ech.substr(plus + 1);
    } else if (!Yes(q, {K("ech")})) {
      // "1", "yes" or "true" just switches ECH on, without a configuration; other text is taken as
      // the configuration itself.
      e.config = ech;
    }
    tls.ech = std::move(e);
  }
  if (security == "reality") {
    tls.reality = Reality{.public_key = q[K("pbk")], .short_id = q[K("sid")]};
    // Reality gets a fingerprint even when the link names none; one given in "fp" is kept.
    if (tls.fingerprint.empty()) tls.fingerprint = "chrome";
  }
  n.tls = std::move(tls);
}

// Reads the links that follow the URL grammar. The type is stored first because ParseTransport and
// ParseTLS read it from n; then come the port, the fields of each type, and last the transport and
// TLS, which wireguard and ssh leave out.
failure::Status ParseStandard(std::string_view input, std::string_view type, Node& n) {
  n.type = type;
  // Declared outside the block because link becomes a view into it and is used until the URL is
  // parsed.
  std::string rewritten;
  std::string_view link = input;
  if (type == "hysteria" || type == "hysteria2") {
    rewritten = input;
    SplitHopPorts(rewritten, n);
    link = rewritten;
  }

  auto parsed = netaddr::ParseURLQuiet(link);
  if (!parsed) return std::unexpected(URLFailure(type, link, parsed.error()));
  const netaddr::URL& u = *parsed;
  n.name = u.fragment;
  n.server = u.Hostname();
  const std::string port_text = u.Port();
  if (auto port = text::ParseInt(port_text)) {
    n.port = *port;
  } else if (port_text.empty() && type == "http") {
    n.port = u.scheme == "https" ? 443 : 80;
  } else if (port_text.empty() && (type == "trojan" || type == "hysteria2" || type == "anytls")) {
    n.port = 443;
  } else if (port_text.empty() && type == "ssh") {
    n.port = 22;
  } else {
    return std::unexpected(Errorf("%s link: bad port %q", type, port_text));
  }

  const std::string& user = u.user ? u.user->username : kEmpty;
  const std::string& pass = u.user ? u.user->password : kEmpty;
  const bool has_pass = u.user && u.user->password_set;
  // A named local, as q keeps pointers into it until the function returns.
  const netaddr::Values values = u.Query();
  const QueryIndex q(values);

  if (type == "ssh" || type == "http" || type == "socks") {
    n.username = user;
    n.password = pass;
  } else if (type == "tuic") {
    n.uuid = user;
    n.password = pass;
    n.congestion = q[K("congestion_control")];
    n.udp_relay_mode = q[K("udp_relay_mode")];
    n.zero_rtt = Yes(q, {K("reduce_rtt"), K("zero_rtt_handshake"), K("zero_rtt")});
  } else if (type == "vless") {
    n.uuid = user;
    n.flow = q[K("flow")];
  } else if (type == "vmess") {
    n.uuid = user;
    n.flow = q[K("flow")];
    n.security = q[K("encryption")];
    if (n.security.empty()) n.security = "auto";
  } else if (type == "anytls") {
    n.password = user;
  } else if (type == "trojan" || type == "hysteria2") {
    // A password may contain a colon, which the URL grammar reads as user and password: "a" and
    // "b" are joined back into "a:b".
    n.password = has_pass ? user + ":" + pass : user;
    if (type == "hysteria2") {
      n.obfs = q[K("obfs")];
      n.obfs_password = q[K("obfs-password")];
      // Read as plain integers here; the hysteria branch goes through BandwidthMbps and so takes
      // units too.
      n.up_mbps = IntOrZero(q[K("upmbps")]);
      n.down_mbps = IntOrZero(q[K("downmbps")]);
    }
  } else if (type == "hysteria") {
    const std::string& protocol = q[K("protocol")];
    if (!protocol.empty() && protocol != "udp") {
      return std::unexpected(Errorf("hysteria link: protocol %q is not supported (only udp)", protocol));
    }
    // The query's keys come before the link's user part, which is used when both are empty.
    n.password = FirstOf(q, {K("auth"), K("auth_str")});
    if (n.password.empty()) n.password = user;
    // The fraction is dropped after the unit is applied: "1 Gbps" gives 1000, while "500kbps" is
    // 0.5 and ends as 0.
    n.up_mbps = Truncate(BandwidthMbps(FirstOf(q, {K("upmbps"), K("up")})));
    n.down_mbps = Truncate(BandwidthMbps(FirstOf(q, {K("downmbps"), K("down")})));
    const std::string& obfs = q[K("obfs")];
    if (!obfs.empty() && obfs != "xplus") {
      return std::unexpected(Errorf("hysteria link: obfs %q is not supported (only xplus)", obfs));
    }
    n.obfs_password = q[K("obfsParam")];
  } else if (type == "wireguard") {
    WireGuard wg;
    wg.private_key = user;
    wg.local_address = text::SplitList(FirstOf(q, {K("address"), K("ip")}));
    wg.mtu = IntOrZero(q[K("mtu")]);
    // A link describes one peer. Its address is not repeated here: the server and port are already
    // in n.
    WireGuardPeer peer;
    peer.public_key = FirstOf(q, {K("publickey"), K("public-key"), K("peer_public_key")});
    peer.pre_shared_key = FirstOf(q, {K("presharedkey"), K("pre-shared-key")});
    if (const std::string& reserved = q[K("reserved")]; !reserved.empty()) {
      auto r = ParseReserved(reserved);
      if (!r) return std::unexpected(Errorf("wireguard link: %w", r.error()));
      peer.reserved = std::move(*r);
    }
    peer.allowed_ips = text::SplitList(q[K("allowedips")]);
    wg.peers.push_back(std::move(peer));
    n.wireguard = std::move(wg);
    // Leaves before the transport and TLS steps, so such keys in a wireguard link have no effect.
    return {};
  }

  if (type == "hysteria" || type == "hysteria2") {
    // Adds to the entries SplitHopPorts may have stored, so ports from the address come first and
    // those from "mport" follow.
    for (std::string& p : text::SplitList(q[K("mport")])) n.ports.push_back(std::move(p));
  }
  if (type == "ssh") return {};
  if (auto s = ParseTransport(q, n); !s) return s;
  ParseTLS(q, u.scheme, n);
  return {};
}

// --- VMess ---

failure::Status ParseVMess(std::string_view link, Node& n) {
  auto body = DecodeB64(link.substr(8));
  // A body that is not base64 is taken for the URL form; the "@" in "id@host:port" belongs to
  // neither alphabet.
  if (!body) return ParseStandard(link, "vmess", n);
  auto j = ReadVMessJSON(*body);
  if (!j) return std::unexpected(Errorf("vmess link: bad JSON: %w", j.error()));
  n.type = "vmess";
  n.name = std::move(j->ps);
  n.server = std::move(j->add);
  n.port = j->port;
  n.uuid = std::move(j->id);
  n.alter_id = j->aid;
  n.security = j->scy.empty() ? "auto" : std::move(j->scy);

  const std::string& net = j->net;
  if (net.empty() || net == "tcp") {
    if (j->type == "http") n.transport = Transport{.type = "http", .path = j->path, .host = j->host};
  } else if (net == "h2" || net == "http") {
    n.transport = Transport{.type = "http", .path = j->path, .host = j->host};
  } else if (net == "grpc") {
    // For grpc the record carries the service name under "path", whereas the URL form has a key of
    // its own for it.
    n.transport = Transport{.type = "grpc", .service_name = j->path};
  } else if (net == "ws" || net == "httpupgrade") {
    n.transport = Transport{.type = net, .path = j->path, .host = j->host};
  } else {
    return std::unexpected(Errorf("vmess link: unsupported network %q", net));
  }
  // A boolean true was already turned into "tls" while reading the record, so one comparison
  // covers both spellings.
  if (j->tls == "tls") {
    TLS tls;
    tls.enabled = true;
    // The Host stands in when the record has no "sni" or an empty one.
    tls.sni = j->sni.empty() ? j->host : j->sni;
    tls.fingerprint = j->fp;
    if (!j->alpn.empty()) tls.alpn = text::SplitAll(j->alpn);
    n.tls = std::move(tls);
  }
  return {};
}

// Limits how much of the input an error message repeats: at most 40 bytes and three dots.
std::string Shorten(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  std::string out(s.substr(0, 40));
  out += "...";
  return out;
}

}  // namespace

// The entry point: picks the reader by scheme, then gives every node that was read the same
// finishing steps. Surrounding whitespace is ignored, and text without "://" is refused before a
// reader sees it.
failure::Result<Node> ParseURI(std::string_view input) {
  const std::string_view link = text::TrimSpace(input);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::unexpected(Errorf("not a share link: %q", Shorten(link)));
  const std::string_view raw_scheme = link.substr(0, sep);
  // Lower-cased so that schemes match in any letter case. The text must stay alive because scheme
  // is a view into it; the error for an unknown scheme quotes the original spelling.
  const std::string lowered = text::AsciiLower(raw_scheme);
  const std::string_view scheme = lowered;

  failure::Result<Node> out(std::in_place);
  // The readers write straight into the result. If one fails, the half-filled node is dropped and
  // just its error is returned.
  Node& n = *out;
  failure::Status read;
  if (scheme == "ss") {
    read = ParseSS(link, n);
  } else if (scheme == "vmess") {
    read = ParseVMess(link, n);
  } else if (scheme == "vless" || scheme == "trojan" || scheme == "tuic" || scheme == "anytls" ||
             scheme == "ssh") {
    read = ParseStandard(link, scheme, n);
  } else if (scheme == "socks" || scheme == "socks5") {
    // Aliases are reduced to one type name here, so the comparisons in ParseStandard see a single
    // spelling.
    read = ParseStandard(link, "socks", n);
  } else if (scheme == "http" || scheme == "https") {
    // The type no longer tells http from https; ParseStandard takes that from the parsed URL's
    // scheme, for the default port and for TLS.
    read = ParseStandard(link, "http", n);
  } else if (scheme == "hysteria" || scheme == "hy") {
    read = ParseStandard(link, "hysteria", n);
  } else if (scheme == "hysteria2" || scheme == "hy2") {
    read = ParseStandard(link, "hysteria2", n);
  } else if (scheme == "wireguard" || scheme == "wg") {
    read = ParseStandard(link, "wireguard", n);
  } else if (scheme == "naive" || scheme == "naive+https" || scheme == "naive+quic") {
    return std::unexpected(Errorf("naive links are not supported yet"));
  } else {
    return std::unexpected(Errorf("unsupported link scheme %q", raw_scheme));
  }
  if (!read) return std::unexpected(std::move(read.error()));
  if (n.name.empty()) {
    const std::string port = std::to_string(n.port);
    // An address that contains a colon is put in brackets to keep the port apart: "::1" with port
    // 443 is named "[::1]:443".
    n.name = n.server.find(':') != std::string::npos ? "[" + n.server + "]:" + port : n.server + ":" + port;
  }
  n.CompleteRead();
  // Runs last, on the node with its name and completed fields; a failure here is returned in place
  // of the node.
  OSTREL_RETURN_IF_ERROR(n.Validate());
  return out;
}

}  // namespace ostrel::node
