#include "internal/netaddr/url.h"

#include <string>

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::netaddr {
namespace {

using failure::Error;

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delims, and ":" "[" "]" for ports and IPv6 literals; "<" ">" '"'
    // are left too because a host cannot carry them escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) {
  return Error{{}, "invalid URL escape " + strfmt::Quote(s), {}};
}

// Whether s may stand as the escaped form of a path or fragment as it is.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasCtlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

failure::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return failure::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return failure::Fail("invalid port " + strfmt::Quote(colon_port) + " after host");
    }
    // "%25" starts the zone of an IPv6 literal, which has its own escapes.
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return failure::Fail("invalid port " + strfmt::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Encoding::kHost);
}

failure::Status ParseAuthority(std::string_view authority, URL& url) {
  auto at = authority.rfind('@');
  OSTREL_TRY_ASSIGN(auto host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  url.host = std::move(host);
  if (at == std::string_view::npos) return failure::Ok();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return failure::Fail("net/url: invalid userinfo");
  Userinfo user;
  auto colon = info.find(':');
  OSTREL_TRY_ASSIGN(auto name, Unescape(info.substr(0, colon), Encoding::kUserPassword));
  user.username = std::move(name);
  if (colon != std::string_view::npos) {
    OSTREL_TRY_ASSIGN(auto pass, Unescape(info.substr(colon + 1), Encoding::kUserPassword));
    user.password = std::move(pass);
    user.password_set = true;
  }
  url.user = std::move(user);
  return failure::Ok();
}

// Splits a leading "scheme:"; no scheme when the text does not start with one.
failure::Status SplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failure::Fail("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return failure::Ok();
    }
    break;
  }
  rest = raw;
  return failure::Ok();
}

failure::Status SetPath(URL& url, std::string_view p) {
  OSTREL_TRY_ASSIGN(auto path, Unescape(p, Encoding::kPath));
  url.path = std::move(path);
  url.raw_path = Escape(url.path, Encoding::kPath) == p ? std::string() : std::string(p);
  return failure::Ok();
}

failure::Status SetFragment(URL& url, std::string_view f) {
  OSTREL_TRY_ASSIGN(auto frag, Unescape(f, Encoding::kFragment));
  url.fragment = std::move(frag);
  url.raw_fragment = Escape(url.fragment, Encoding::kFragment) == f ? std::string() : std::string(f);
  return failure::Ok();
}

failure::Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (HasCtlByte(raw)) return failure::Fail("net/url: invalid control character in URL");
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  OSTREL_RETURN_IF_ERROR(SplitScheme(raw, url.scheme, rest));
  text::AsciiLowerInPlace(url.scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A relative path whose first segment holds ":" would read as a scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return failure::Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    OSTREL_RETURN_IF_ERROR(ParseAuthority(authority, url));
  }
  OSTREL_RETURN_IF_ERROR(SetPath(url, rest));
  return url;
}

// The parse; on failure the text that failed and the reason.
failure::Result<URL> ParseParts(std::string_view raw, std::string_view& failed_text) {
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = ParseWithoutFragment(u);
  if (!url) {
    failed_text = u;
    return url;
  }
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (auto st = SetFragment(*url, raw.substr(hash + 1)); !st) {
    failed_text = raw;
    return failure::Fail(st.error());
  }
  return url;
}

// Host and port of a URL host field: the port only when it is all digits.
std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view host) {
  std::string_view port;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

failure::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !text::IsHexDigit(s[i + 1]) || !text::IsHexDigit(s[i + 2])) {
        return failure::Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // Hosts escape only non-ASCII bytes, and "%25" before a zone.
      if (mode == Encoding::kHost && text::HexValue(s[i + 1]) < 8 && esc != "%25") {
        return failure::Fail(EscapeError(esc));
      }
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(text::HexValue(s[i + 1]) << 4 | text::HexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return failure::Fail(EscapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && c != '+' &&
        ShouldEscape(c, mode)) {
      return failure::Fail("invalid character " + strfmt::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(text::HexValue(s[i + 1]) << 4 | text::HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  auto note = [&](Error e) {
    if (!out.error) out.error = std::move(e);
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error{{}, "invalid semicolon separator in query", {}});
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    out.values[*key].push_back(std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    std::string k = QueryEscape(key);
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string Get(const Values& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Encoding::kUserPassword);
  if (password_set) s += ":" + Escape(password, Encoding::kUserPassword);
  return s;
}

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }

std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += user->String();
        out += '@';
      }
      if (!host.empty()) out += Escape(host, Encoding::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as a first segment would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

failure::Result<URL> ParseURL(std::string_view raw) {
  std::string_view failed;
  auto url = ParseParts(raw, failed);
  if (!url) {
    Error e = url.error();
    e.message = "parse " + strfmt::Quote(failed) + ": " + e.message;
    return failure::Fail(std::move(e));
  }
  return url;
}

failure::Result<URL> ParseURLQuiet(std::string_view raw) {
  std::string_view failed;
  return ParseParts(raw, failed);
}

}  // namespace ostrel::netaddr
