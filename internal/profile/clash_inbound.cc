// The inbound side and name resolution of a Clash configuration: extra
// listeners, hosts, per-domain DNS servers and the fake-IP filter.

#include <re2/re2.h>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "internal/profile/choices.h"
#include "internal/profile/clash.h"
#include "internal/profile/listeners.h"
#include "internal/profile/network.h"
#include "internal/profile/starter.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

constexpr std::string_view kPolicyForms =
    "only domains (example.com, +.example.com), wildcards (*.example.com, a.*.example.com), geosite: and rule-set: "
    "are supported";
constexpr std::string_view kFakeIPForms =
    "want a domain as example.com, +.example.com, .example.com or *.example.com, geosite: or rule-set:";

// A whole number, or the decimal reading of a text (0 when it does not read).
std::int64_t Port(const tree::Tree& entry) {
  auto it = entry.find("port");
  if (it == entry.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  std::int64_t n = 0;
  // The whole text must be a number: "7890" gives 7890, while "7890/tcp" stops early and gives 0,
  // which the range check in ClashListeners then refuses.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// Anything but a text counts as absent, so a listener whose name is the bare number 12 has no
// name.
std::string TextOf(const tree::Tree& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Takes the entries in order; an accepted one claims its name and port, so a later entry that
// repeats either is refused. Refused entries claim nothing and leave both free for the next.
ConvertedListeners ClashListeners(const std::vector<tree::Tree>& entries, bool allow_lan) {
  ConvertedListeners out;
  // Starts with the ports of the starter profile, whose listen address the imported profile keeps.
  // The text beside each port says who holds it and ends up in the warning.
  std::map<std::uint16_t, std::string> reserved = BuiltinPorts(StarterProfile());
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const tree::Tree& entry = entries[i];
    const std::string name = TextOf(entry, "name");
    // The position counts from 0, so a nameless first entry is reported as "listeners[0]".
    const std::string item = name.empty() ? Sprintf("listeners[%d]", i) : "listener " + name;
    auto warn = [&](std::string reason) { out.warnings.push_back({item, std::move(reason)}); };
    const std::string type = text::Lower(TextOf(entry, "type"));
    if (std::ranges::find(kListenerTypes, type) == kListenerTypes.end()) {
      warn(Sprintf("type %q is not supported: Ostrel's listeners are mixed, socks or http (enhanced mode replaces "
                   "tun, redir and tproxy)",
                   type));
      continue;
    }
    if (!RE2::FullMatch(name, NamePattern()) || names.contains(name)) {
      warn("needs a unique name of letters, digits, - or _");
      continue;
    }
    const std::int64_t port = Port(entry);
    // The range is tested on the 64-bit value before it is narrowed; 65616 cut to 16 bits would
    // pass as port 80.
    if (port < 1 || port > 65535) {
      warn("needs a port");
      continue;
    }
    // Ports are compared without their addresses, so two listeners on the same port clash even
    // when they bind different hosts.
    if (auto held = reserved.find(static_cast<std::uint16_t>(port)); held != reserved.end()) {
      warn(Sprintf("port %d is Ostrel's %s", port, held->second));
      continue;
    }
    // Without an address of its own a listener stays on this computer
    // unless the configuration opened the LAN.
    std::string host = TextOf(entry, "listen");
    if (host.empty()) host = allow_lan ? "0.0.0.0" : "127.0.0.1";
    Listener l;
    l.name = name;
    l.type = type;
    // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with 7890 gives
    // "[::1]:7890".
    l.listen = host.find(':') != std::string::npos ? Sprintf("[%s]:%d", host, port) : Sprintf("%s:%d", host, port);
    l.rules = TextOf(entry, "rule");
    l.policy = TextOf(entry, "proxy");
    if (!l.rules.empty() && !l.policy.empty()) {
      l.policy.clear();
      warn("has rule and proxy: kept the sub-rule");
    }
    if (auto users = entry.find("users"); users != entry.end() && users->is_array()) {
      for (const tree::Tree& u : *users) {
        if (!u.is_object()) continue;
        const std::string username = TextOf(u, "username");
        auto pw = u.find("password");
        // Such a user is skipped without a warning. If no other is left, the listener counts as
        // having no users in the check below.
        if (username.empty() || pw == u.end() || pw->is_null()) continue;
        // A password written as a bare number is kept in its text form, so 123456 becomes
        // "123456".
        l.users.push_back({username, ClashText(u, "password")});
      }
    }
    // Has to follow the reading of the users, because an address that others can reach is accepted
    // only with at least one.
    if (Open(l) && l.users.empty()) {
      warn(Sprintf("listens on %s, which other devices can reach, without users: give it users or listen on "
                   "127.0.0.1 (not imported as an open proxy)",
                   l.listen));
      continue;
    }
    names.insert(name);
    reserved.emplace(static_cast<std::uint16_t>(port), item);
    out.listeners.push_back(std::move(l));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> YAMLPairs(const tree::Tree& mapping) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!mapping.is_object()) return out;
  out.reserve(mapping.size());
  for (const auto& [key, value] : mapping.items()) {
    std::vector<std::string> texts;
    if (value.is_array()) {
      for (const tree::Tree& item : value) {
        if (!item.is_primitive() || item.is_null()) {
          // A null or nested item leaves an empty text, so the items after it keep their positions
          // and the first one stays the first as written.
          texts.emplace_back();
        } else {
          texts.push_back(ClashText(tree::Tree{{"v", item}}, "v"));
        }
      }
    } else if (value.is_primitive() && !value.is_null()) {
      texts.push_back(ClashText(tree::Tree{{"v", value}}, "v"));
    }
    out.emplace_back(key, std::move(texts));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ClashPolicyMatches(std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  // The kind of the last piece with a colon, colon included. It carries over to later bare words
  // until another piece with a colon replaces it.
  std::string prefix;
  std::size_t start = 0;
  // A start equal to the size is allowed: it yields one empty piece, which is skipped, and then
  // start passes the end and the loop stops.
  while (start <= key.size()) {
    std::size_t end = key.find(',', start);
    if (end == std::string_view::npos) end = key.size();
    std::string piece(text::TrimSpace(key.substr(start, end - start)));
    start = end + 1;
    if (piece.empty()) continue;
    if (const auto colon = piece.find(':'); colon != std::string::npos) {
      prefix = piece.substr(0, colon + 1);
    } else if (piece.find_first_of(".*") == std::string::npos && !prefix.empty()) {
      piece = prefix + piece;
    }
    std::string_view bare = piece;
    if (bare.starts_with("+.")) bare.remove_prefix(2);
    if (piece.find(':') == std::string::npos && bare.find('*') != std::string_view::npos) {
      // Only the match is lowered and loses its final dot; the piece keeps its spelling for
      // warnings. "*.Example.com." gives the match "WILDCARD:*.example.com".
      std::string lowered = text::Lower(piece);
      if (lowered.ends_with('.')) lowered.pop_back();
      out.emplace_back(piece, "WILDCARD:" + lowered);
    } else {
      out.emplace_back(piece, NormalizeDNSMatch(piece));
    }
  }
  return out;
}

std::vector<ImportWarning> ImportClashDNS(Profile& p, const node::ClashConfig& c) {
  std::vector<ImportWarning> out;
  for (auto& [name, values] : YAMLPairs(c.hosts)) {
    const std::string key = NormalizeHostName(name);
    // Each host is checked in a map of its own, so a bad one costs only itself. The values are
    // copied here because they are moved into the profile afterwards.
    std::map<std::string, HostValue> one;
    one.emplace(key, HostValue{values});
    if (ExpandedHosts e = HostEntries(one); !e.failures.empty()) {
      out.push_back({"hosts " + name, e.failures.front().message});
      continue;
    }
    // If two names normalize to the same key, the later one replaces the earlier.
    p.dns.hosts[key] = HostValue{std::move(values)};
  }

  std::set<std::string, std::less<>> rule_sets;
  for (const RuleSet& rs : p.rule_sets) rule_sets.insert(rs.name);
  for (auto& [key, servers] : YAMLPairs(c.dns.nameserver_policy)) {
    const std::string item = "nameserver-policy " + key;
    if (servers.empty()) {
      out.push_back({item, "no server"});
      continue;
    }
    // Only a notice: the entry goes on with its first server, and the others are not even checked.
    if (servers.size() > 1) out.push_back({item, "only the first server is used"});
    const std::string& server = servers.front();
    if (auto s = CheckDNSServer(server); !s) {
      out.push_back({item, s.error().message});
      continue;
    }
    // One key can give several policies, each with its own copy of the server. They are judged one
    // by one, so a bad piece does not take the rest of the key with it.
    for (auto& [piece, match] : ClashPolicyMatches(key)) {
      DNSPolicy policy{std::move(match), server};
      const DNSPolicy::Split split = policy.SplitMatch();
      if (split.kind == "rule-set" && !rule_sets.contains(split.value)) {
        out.push_back({"nameserver-policy " + piece, Sprintf("rule-provider %q not imported", split.value)});
      } else if ((split.kind == "suffix" && !ValidDomain(split.value)) ||
                 (split.kind == "wildcard" && !ValidWildcard(split.value))) {
        out.push_back({"nameserver-policy " + piece, std::string(kPolicyForms)});
      } else {
        p.dns.policy.push_back(std::move(policy));
      }
    }
  }

  for (const std::string& entry : c.dns.fake_ip_filter) {
    const std::string item = "fake-ip-filter " + entry;
    const FakeIPFilter f = ParseFakeIPFilter(entry);
    if (!f.valid) {
      out.push_back({item, std::string(kFakeIPForms)});
    } else if (f.kind == "rule-set" && !rule_sets.contains(f.value)) {
      out.push_back({item, Sprintf("rule-provider %q not imported", f.value)});
    } else if (p.fake_ip_filter.size() < kMaxFakeIPFilter) {
      // Stored as written apart from outer spaces, not in its parsed form. The limit counts
      // entries in the profile, so refused ones use up no room.
      p.fake_ip_filter.emplace_back(text::TrimSpace(entry));
    } else {
      out.push_back({item, Sprintf("only the first %d entries are kept", kMaxFakeIPFilter)});
    }
  }
  return out;
}

}  // namespace ostrel::profile
