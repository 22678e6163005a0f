/*
 * Works out which ports a profile takes and checks the settings that claim them, along with the
 * gateway section and the links between sub-rule tables. CheckListeners starts from the ports of
 * the built-in settings and adds those of the listeners one by one, so on a clash the earlier
 * holder keeps the port and the later listener gets the error. The list checks gather their
 * problems and go on, while the walk over sub-rule tables stops at the first one. Accessors for
 * the gateway fill in defaults, so an absent section and an empty field read alike.
 */
#include "internal/profile/listeners.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "internal/netaddr/addr.h"
#include "internal/profile/choices.h"
#include "internal/profile/rule.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::profile {
namespace {

using strfmt::Errorf;
using strfmt::Sprintf;

// A decimal port from 1 to 65535, digits only.
std::optional<std::uint16_t> Port(std::string_view digits) {
  // Digits are checked first so that a sign or a space is refused whatever ParseInt accepts.
  if (!ostrel::text::IsDecimal(digits)) return std::nullopt;
  const auto value = ostrel::text::ParseInt(digits);
  // The range is tested before the cast, which would otherwise wrap: 65537 would turn into port 1.
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// `from` may be at most parts.size(), as the copy starts at that offset.
std::string Path(const std::vector<std::string>& parts, std::size_t from = 0) {
  return ostrel::text::Join(
      std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end()),
      " -> ");
}

// Depth-first walk whose path_ holds the tables from the start to the current one. A failed visit
// leaves path_ as it was, so Reset must come before the next start. The edges are held by
// reference and must outlive the walk.
class NestingWalk {
 public:
  explicit NestingWalk(const std::map<std::string, std::vector<std::string>>& edges)
      : edges_(edges) {}

  failure::Status Visit(const std::string& table) {
    // Only the current path is searched, before the table is added. With a -> b -> c and then b
    // again, the match is at index 1, so the text is "b -> c" plus " -> b", without the "a" that
    // led there.
    if (auto on = std::find(path_.begin(), path_.end(), table); on != path_.end()) {
      std::string loop = Path(path_, static_cast<std::size_t>(on - path_.begin()));
      loop += " -> " + table;
      return failure::Fail(Sprintf("sub_rules: SUB-RULE loop %s", loop));
    }
    path_.push_back(table);
    // Counted after the push, so eight tables pass and the ninth fails and appears in the message.
    // This also bounds the recursion; a loop of nine tables is reported as too deep, since the
    // limit is met before a name repeats.
    if (path_.size() > kMaxSubRuleDepth) {
      return failure::Fail(Sprintf("sub_rules: SUB-RULE nests more than %d tables deep (%s)",
                                   kMaxSubRuleDepth, Path(path_)));
    }
    // A table without an entry ends the branch and is no error here.
    if (auto it = edges_.find(table); it != edges_.end()) {
      for (const std::string& next : it->second) {
        if (auto s = Visit(next); !s) return s;
      }
    }
    // Leaving the path lets two branches share a table: a -> b -> d and a -> c -> d is not a loop.
    path_.pop_back();
    return failure::Ok();
  }

  void Reset() { path_.clear(); }

 private:
  const std::map<std::string, std::vector<std::string>>& edges_;
  std::vector<std::string> path_;
};

// Reads s[at] and s[at + 1], so the caller must have checked the length. `out` is written only
// when both are hexadecimal digits.
bool HexByte(std::string_view s, std::size_t at, std::uint8_t& out) {
  const int hi = ostrel::text::HexValue(s[at]);
  const int lo = ostrel::text::HexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

bool MACLength(std::size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

failure::Result<ListenAddress> ListenerPort(std::string_view listen) {
  auto hp = netaddr::SplitHostPort(listen);
  if (!hp) return failure::Fail(Sprintf("listen %q: want host:port, such as 127.0.0.1:7920", listen));
  auto port = Port(hp->port);
  if (!port) return failure::Fail(Sprintf("listen %q: bad port", listen));
  return ListenAddress{std::move(hp->host), *port};
}

bool Open(const Listener& l) {
  auto addr = ListenerPort(l.listen);
  // A malformed address counts as not open, so ListenerWarnings adds nothing to the error
  // CheckListeners gives for it.
  if (!addr) return false;
  if (text::EqualFold(addr->host, "localhost")) return false;
  auto ip = netaddr::Addr::Parse(addr->host);
  // Names and the empty host of ":7920" do not parse as addresses and count as reachable. No name
  // is looked up.
  if (!ip) return true;
  return !ip->IsLoopback();
}

std::vector<std::string> ListenerWarnings(const Profile& p) {
  std::vector<std::string> out;
  for (const Listener& l : p.listeners) {
    if (!Open(l) || !l.users.empty()) continue;
    out.push_back(Sprintf(
        "listener %s listens on %s without a password: any device that can reach it can use it "
        "(add users, or listen on 127.0.0.1)",
        l.name, l.listen));
  }
  return out;
}

const Listener* FindListener(const Profile& p, std::string_view name) {
  for (const Listener& l : p.listeners) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

std::map<std::uint16_t, std::string> BuiltinPorts(const Profile& p) {
  std::map<std::uint16_t, std::string> out;
  auto take = [&](std::string_view name, std::string_view listen) {
    if (listen.empty()) return;
    // emplace keeps the first setting on a port, so the order of the calls below decides which
    // name a clash reports. The host is ignored, and an address that does not parse takes no port.
    if (auto a = ListenerPort(listen)) out.emplace(a->port, std::string(name));
  };
  take("listen", p.listen);
  take("socks_listen", p.socks_listen);
  take("http_listen", p.http_listen);
  // Empty means the default address here, while the other settings take no port when empty.
  take("browser_listen", p.browser_listen.empty() ? std::string(kDefaultBrowserListen)
                                                  : p.browser_listen);
  if (GatewayOn(p)) take("gateway dns_listen", GatewayDNS(p));
  return out;
}

std::vector<failure::Error> CheckListeners(const Profile& p, const PolicyNames& known) {
  std::vector<failure::Error> out;
  std::map<std::uint16_t, std::string> ports = BuiltinPorts(p);
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < p.listeners.size(); ++i) {
    const Listener& l = p.listeners[i];
    const std::string label =
        l.name.empty() ? Sprintf("listeners[%d]", i) : Sprintf("listener %q", l.name);
    // A name that breaks the pattern is not also reported as a duplicate.
    if (!RE2::FullMatch(l.name, NamePattern())) {
      out.push_back(Errorf(
          "%s: name must be 1-64 letters, digits, - or _, starting with a letter or digit", label));
    } else if (seen.count(l.name) != 0) {
      out.push_back(Errorf("%s: name already used by another listener", label));
    }
    seen.insert(l.name);
    if (std::ranges::find(kListenerTypes, l.type) == kListenerTypes.end()) {
      out.push_back(Errorf("%s: type %q, want mixed, socks or http", label, l.type));
    }
    if (auto a = ListenerPort(l.listen); !a) {
      out.push_back(Errorf("%s: %w", label, a.error()));
    } else if (auto held = ports.find(a->port); held != ports.end()) {
      out.push_back(Errorf("%s: port %d is already used by %s", label, a->port, held->second));
    } else {
      // Only a free port is recorded, so a third listener on it is still told of the first holder.
      ports.emplace(a->port, label);
    }
    for (std::size_t u = 0; u < l.users.size(); ++u) {
      if (l.users[u].username.empty() || l.users[u].password.empty()) {
        out.push_back(Errorf("%s: users[%d] needs a username and a password", label, u));
      }
    }
    // With both set, neither name is looked up. With both empty there is nothing to report.
    if (!l.rules.empty() && !l.policy.empty()) {
      out.push_back(Errorf("%s: set rules or policy, not both", label));
    } else if (!l.rules.empty()) {
      if (p.sub_rules.find(l.rules) == p.sub_rules.end()) {
        out.push_back(Errorf("%s: unknown sub-rule table %q", label, l.rules));
      }
    } else if (!l.policy.empty()) {
      // Without a lookup function each policy name is unknown; calling an empty std::function
      // would throw.
      if (!known || !known(l.policy)) {
        out.push_back(Errorf("%s: unknown policy %q", label, l.policy));
      }
    }
  }
  return out;
}

failure::Status SubRuleCycle(const std::vector<std::string>& roots,
                             const std::map<std::string, std::vector<std::string>>& edges) {
  NestingWalk walk(edges);
  std::set<std::string, std::less<>> started;
  for (const std::string& root : roots) {
    // A table named by several main rules is walked once as a root.
    if (!started.insert(root).second) continue;
    walk.Reset();
    if (auto s = walk.Visit(root); !s) return s;
  }
  // Roots alone do not show the full depth: in a chain t1 to t9 with root t2, the walk sees eight
  // tables and passes, and only the start at t1 sees nine. Tables that name no other cannot fail,
  // so they are skipped.
  for (const auto& [table, names] : edges) {
    if (names.empty()) continue;
    walk.Reset();
    if (auto s = walk.Visit(table); !s) return s;
  }
  return failure::Ok();
}

bool GatewayOn(const Profile& p) { return p.gateway.has_value() && p.gateway->enabled; }

std::vector<std::string> GatewayInterfaces(const Profile& p) {
  // The enabled flag plays no part here; callers that care ask GatewayOn, as BuiltinPorts does.
  if (p.gateway && !p.gateway->interfaces.empty()) return p.gateway->interfaces;
  return {std::string(kDefaultGatewayInterface)};
}

std::string GatewayDNS(const Profile& p) {
  if (p.gateway && !p.gateway->dns_listen.empty()) return p.gateway->dns_listen;
  return std::string(kDefaultGatewayDNS);
}

std::vector<failure::Error> CheckGateway(const Profile& p) {
  std::vector<failure::Error> out;
  if (!p.gateway) return out;
  const Gateway& g = *p.gateway;
  // Only this check depends on enabled. The others also run for a section that is switched off.
  if (g.enabled && p.tun) {
    out.push_back(Errorf("gateway and tun cannot both be on: a router captures its LAN with gateway"));
  }
  for (const std::string& name : g.interfaces) {
    // Linux allows interface names of at most 15 bytes.
    if (name.empty() || name.size() > 15 || name.find_first_of(" /\t") != std::string::npos) {
      out.push_back(Errorf("gateway interface %q: not an interface name", name));
    }
  }
  for (const std::string& mac : g.exclude_mac) {
    if (auto m = ParseMAC(mac); !m) {
      out.push_back(Errorf("gateway exclude_mac %q: %v", mac, m.error().message));
    }
  }
  // Empty is fine, as GatewayDNS then supplies the default.
  if (!g.dns_listen.empty()) {
    auto hp = netaddr::SplitHostPort(g.dns_listen);
    if (!hp || !Port(hp->port)) {
      out.push_back(Errorf("gateway dns_listen %q: want host:port", g.dns_listen));
    }
  }
  return out;
}

failure::Result<std::vector<std::uint8_t>> ParseMAC(std::string_view s) {
  auto bad = [] { return failure::Fail("invalid MAC address"); };
  // The shortest accepted form is six bytes in dotted groups, "0011.22aa.bbcc", with 14
  // characters. The check also makes s[2] and s[4] below readable.
  if (s.size() < 14) return bad();
  std::vector<std::uint8_t> out;
  if (s[2] == ':' || s[2] == '-') {
    // n pairs with separators take 3n - 1 characters: 17 gives (17 + 1) / 3 = 6 bytes.
    if ((s.size() + 1) % 3 != 0) return bad();
    const std::size_t n = (s.size() + 1) / 3;
    if (!MACLength(n)) return bad();
    out.resize(n);
    for (std::size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!HexByte(s, x, out[i])) return bad();
      // Each separator must equal the first, so ":" and "-" do not mix. The last pair has none
      // after it, hence the bound.
      if (x + 2 < s.size() && s[x + 2] != s[2]) return bad();
    }
    return out;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    // Groups of four digits take 5 characters each, less one at the end: 14 gives 2 * 15 / 5 = 6
    // bytes. The result is even, so out[i + 1] below stays in range.
    const std::size_t n = 2 * (s.size() + 1) / 5;
    if (!MACLength(n)) return bad();
    out.resize(n);
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      if (!HexByte(s, x, out[i]) || !HexByte(s, x + 2, out[i + 1])) return bad();
      if (x + 4 < s.size() && s[x + 4] != '.') return bad();
    }
    return out;
  }
  return bad();
}

}  // namespace ostrel::profile
