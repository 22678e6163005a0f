/*
 * Converts a Surge configuration into a profile plus warnings about what was not carried over.
 * FromSurge adds defaults to the result of SurgeForImport, which parses the text and hands the
 * entries to SurgeImport. The passes there share known_, the policy names that may be referred to:
 * proxies and groups fill it, Chains shrinks it, and group members and rules are checked against
 * it, so the order of the passes matters. A bad entry costs a warning; the import fails on
 * unparsable text, on text that does not look like Surge, or when no proxy and no group is left.
 */
#include "internal/profile/surge.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/node/surge.h"
#include "internal/profile/starter.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"
#include "internal/surgeconf/surgeconf.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

// The whole text has to be a number that fits: "30" gives 30, while "", "30s", "+30" and an
// overflowing value give nothing. A minus sign passes, so callers check the range.
std::optional<std::int64_t> Whole(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string SecondsText(std::int64_t seconds) { return duration::Format(std::chrono::seconds(seconds)); }

const RE2& ListReference() {
  // The address ends at a comma or parenthesis, so references nested in a logical rule are found
  // too.
  static const RE2* const kRe = new RE2("(?i)(RULE-SET|DOMAIN-SET),([^,()]+)");
  return *kRe;
}

// Holds the state of one import. Run moves out_ away at the end, so an object serves for a single
// run. The methods Group and Rule hide the types of the same name, hence the profile:: prefixes
// inside the class.
class SurgeImport {
 public:
  explicit SurgeImport(std::vector<surgeconf::Entry> entries) : entries_(std::move(entries)) {}

  failure::Result<Imported> Run() {
    Profile& p = out_.profile;
    p = StarterProfile();
    // Empties the starter values that the file has to supply; the listen address stays.
    p.mode.clear();
    p.test_url.clear();
    p.dns = DNS{};
    p.proxies.clear();
    p.groups.clear();
    p.rules.clear();
    // The built-in policies count as taken, so an entry that uses one of these names is refused as
    // a duplicate.
    known_ = {"DIRECT", "REJECT"};
    std::vector<const surgeconf::Entry*> groups;
    for (const surgeconf::Entry& e : entries_) {
      if (e.section == "proxy") Proxy(e);
      // Groups wait until the proxies are read, so on a name clash the proxy wins even if the
      // group stands first in the file.
      if (e.section == "proxy group") groups.push_back(&e);
    }
    for (const surgeconf::Entry* e : groups) Group(*e);
    Chains();
    Members();
    // Rules need the final names: one that points to a proxy dropped by Chains has to be refused.
    for (const surgeconf::Entry& e : entries_) {
      if (e.section == "host") {
        Host(e);
      } else if (e.section == "rule") {
        Rule(e);
      } else if (e.section == "general") {
        General(e);
      } else if (e.section != "proxy" && e.section != "proxy group") {
        Warn(e, "section is not supported; entry skipped");
      }
    }
    // Without a FINAL, the first imported group takes the remaining traffic, or else the first
    // proxy. DIRECT is left only when there is neither, and then the next check fails the import.
    if (!final_) {
      std::string policy = "DIRECT";
      if (!p.groups.empty()) {
        policy = p.groups.front().name;
      } else if (!p.proxies.empty()) {
        policy = p.proxies.front().node.name;
      }
      p.rules.push_back("MATCH," + policy);
      out_.warnings.push_back({"[rule]", "missing FINAL; added a default MATCH policy"});
    }
    if (p.proxies.empty() && p.groups.empty()) {
      return failure::Fail("Surge configuration has no supported proxies or groups");
    }
    return std::move(out_);
  }

 private:
  static std::string Item(const surgeconf::Entry& e) { return Sprintf("[%s] line %d", e.section, e.line); }
  void Warn(const surgeconf::Entry& e, std::string reason) { out_.warnings.push_back({Item(e), std::move(reason)}); }

  void Proxy(const surgeconf::Entry& e) {
    auto sp = node::FromSurge(e.key, e.value);
    if (!sp) {
      Warn(e, sp.error().message);
      return;
    }
    if (known_.contains(sp->node.name)) {
      Warn(e, "duplicate proxy name");
      return;
    }
    known_.insert(sp->node.name);
    // Recorded before the push below moves the node and its name away. The target may stand
    // further down the file, so Chains checks it later.
    if (!sp->underlying_proxy.empty()) out_.profile.via[sp->node.name] = sp->underlying_proxy;
    out_.profile.proxies.push_back(ProxyEntry{{}, std::move(sp->node)});
    for (std::string& note : sp->notes) Warn(e, std::move(note));
  }

  // Reads a type followed by members and key=value settings. A bad interval, tolerance,
  // include-all-proxies or policy-regex-filter drops the whole group; a bad timeout, policy-path
  // or update-interval costs only that setting.
  void Group(const surgeconf::Entry& e) {
    Profile& p = out_.profile;
    auto fields = surgeconf::Fields(e.value);
    if (!fields) {
      Warn(e, fields.error().message);
      return;
    }
    const std::string type = text::Lower((*fields)[0]);
    if (type != "select" && type != "url-test" && type != "fallback" && type != "load-balance" && type != "smart") {
      Warn(e, "unsupported group type");
      return;
    }
    if (known_.contains(e.key)) {
      Warn(e, "duplicate policy name");
      return;
    }
    known_.insert(e.key);
    profile::Group g;
    g.name = e.key;
    g.type = type;
    bool keep = true;
    std::string update;
    for (std::size_t i = 1; i < fields->size(); ++i) {
      const std::string& f = (*fields)[i];
      // Splits at the first "=", so later ones stay in the value, as in an address with a query. A
      // field without one is a member, left unchecked until Members because it may name a group
      // further down.
      const auto eq = f.find('=');
      if (eq == std::string::npos) {
        g.proxies.push_back(CanonicalPolicy(surgeconf::Value(f)));
        continue;
      }
      const std::string key = text::Lower(text::TrimSpace(std::string_view(f).substr(0, eq)));
      const std::string value = surgeconf::Value(std::string_view(f).substr(eq + 1));
      if (key == "url") {
        g.url = value;
      } else if (key == "timeout") {
        double seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // !(seconds > 0) also refuses NaN, and the upper bound keeps the cast to int64 in range,
        // infinity included. "2.5" is stored as 2500; types other than fallback and smart ignore a
        // valid timeout without a warning.
        if (ec != std::errc() || end != value.data() + value.size() || !(seconds > 0) || seconds * 1000 > 9e18) {
          Warn(e, "invalid timeout");
        } else if (type == "fallback" || type == "smart") {
          g.timeout = static_cast<std::int64_t>(seconds * 1000);
        }
      } else if (key == "interval") {
        auto n = Whole(value);
        if (!n || *n <= 0) {
          Warn(e, "invalid interval");
          keep = false;
        } else {
          g.interval = SecondsText(*n);
        }
      } else if (key == "tolerance") {
        auto n = Whole(value);
        if (!n || *n < 0) {
          Warn(e, "invalid tolerance");
          keep = false;
        } else {
          g.tolerance = *n;
        }
      } else if (key == "policy-path") {
        if (!SurgeHTTP(value)) {
          Warn(e, "policy-path requires an HTTP(S) URL; local files are not imported");
        } else {
          // Numbered across all groups: the second accepted policy-path of the import becomes
          // "Surge subscription 2", whichever group it is in.
          std::string name = Sprintf("Surge subscription %d", p.subscriptions.size() + 1);
          p.subscriptions.push_back(Subscription{.name = name, .url = value, .interval = "24h"});
          g.use.push_back(std::move(name));
        }
      } else if (key == "update-interval") {
        auto n = Whole(value);
        if (!n || *n < 1) {
          Warn(e, "invalid update-interval");
        } else {
          update = SecondsText(*n);
        }
      } else if (key == "include-all-proxies") {
        if (value == "true" || value == "1") {
          g.include_all = true;
        } else if (value != "false" && value != "0") {
          Warn(e, "invalid include-all-proxies");
          keep = false;
        }
      } else if (key == "policy-regex-filter") {
        RE2 re(value, RE2::Quiet);
        if (!re.ok()) {
          Warn(e, "invalid policy-regex-filter");
          keep = false;
        } else {
          g.filter = value;
        }
      } else {
        Warn(e, "group parameter " + key + " is not imported");
      }
    }
    // Done after the loop because update-interval may stand before or after policy-path. A
    // subscription belongs to the one group that created it, so the intervals of other groups are
    // not touched.
    for (Subscription& s : p.subscriptions) {
      if (std::ranges::find(g.use, s.name) != g.use.end()) s.interval = update.empty() ? "24h" : update;
    }
    // Giving the name back makes references to this group fail their checks and lets a later group
    // take it.
    if (!keep) {
      known_.erase(g.name);
      return;
    }
    p.groups.push_back(std::move(g));
  }

  // Removes proxies whose underlying policy is unknown, then links that would close a loop.
  // Dropping one proxy can strand another, so passes repeat until one removes nothing: with A via
  // B, B via C and C missing, the first pass drops B and the second drops A.
  void Chains() {
    Profile& p = out_.profile;
    for (bool removed = true; removed;) {
      removed = false;
      for (auto it = p.via.begin(); it != p.via.end();) {
        if (known_.contains(it->second)) {
          ++it;
          continue;
        }
        // Copied, because erasing the entry destroys the key.
        const std::string name = it->first;
        it = p.via.erase(it);
        known_.erase(name);
        auto entry = std::ranges::find(p.proxies, name, [](const ProxyEntry& e) { return e.node.name; });
        if (entry != p.proxies.end()) p.proxies.erase(entry);
        out_.warnings.push_back({"proxy " + name, "underlying policy was not imported; proxy skipped"});
        removed = true;
      }
    }
    // A cascade back to its start would stop the whole profile's resolve.
    std::map<std::string, std::string> kept;
    std::swap(kept, p.via);
    // Links go back one at a time in name order, tested against those already restored. With A via
    // B and B via A, A keeps its link and B stays as a proxy without one.
    for (auto& [name, via] : kept) {
      if (ChainClosesLoop(p, name, via)) {
        out_.warnings.push_back({"proxy " + name, "underlying-proxy leads back to the proxy itself; dropped"});
      } else {
        p.via.emplace(name, std::move(via));
      }
    }
  }

  // Runs after Chains, which can still remove a proxy that a group lists.
  void Members() {
    for (profile::Group& g : out_.profile.groups) {
      std::erase_if(g.proxies, [&](const std::string& m) {
        if (known_.contains(m)) return false;
        out_.warnings.push_back({"group " + g.name, "member not imported"});
        return true;
      });
      // A group fed by a subscription or by include_all may lack listed members. Another empty one
      // gets REJECT, so its traffic is blocked, not sent out directly.
      if (g.proxies.empty() && g.use.empty() && !g.include_all) {
        g.proxies = {"REJECT"};
        out_.warnings.push_back({"group " + g.name, "empty group rejects traffic until configured"});
      }
    }
  }

  // Per-domain servers are appended in file order, while a mapping replaces an earlier one for the
  // same normalized name.
  void Host(const surgeconf::Entry& e) {
    SurgeHost h = ReadSurgeHost(e.key, e.value);
    switch (h.kind) {
      case SurgeHost::Kind::kServer:
        out_.profile.dns.policy.push_back(std::move(h.policy));
        break;
      case SurgeHost::Kind::kMapping:
        out_.profile.dns.hosts[h.name] = std::move(h.values);
        break;
      case SurgeHost::Kind::kBadValue:
        Warn(e, "invalid Host value");
        break;
      case SurgeHost::Kind::kBadServer:
        Warn(e, "unsupported per-domain DNS server");
        break;
      case SurgeHost::Kind::kBadMapping:
        Warn(e, "unsupported Host mapping");
        break;
    }
  }

  void General(const surgeconf::Entry& e) {
    Profile& p = out_.profile;
    if (text::EqualFold(e.key, "dns-server")) {
      auto fields = surgeconf::Fields(e.value);
      if (!fields) {
        Warn(e, "invalid dns-server list");
        return;
      }
      // Servers are judged one by one, so a bad one does not cost the rest of the list.
      for (const std::string& f : *fields) {
        std::string server = surgeconf::Value(f);
        if (CheckDNSServer(server)) {
          p.dns.direct.push_back(std::move(server));
        } else {
          Warn(e, "unsupported DNS server");
        }
      }
    } else if (text::EqualFold(e.key, "proxy-test-url")) {
      std::string url = surgeconf::Value(text::TrimSpace(e.value));
      if (SurgeHTTP(url)) {
        p.test_url = std::move(url);
      } else {
        Warn(e, "proxy-test-url is not an http(s) URL");
      }
    } else {
      Warn(e, "General setting " + e.key + " is not imported");
    }
  }

  // Remote rule lists become rule sets: "RULE-SET,<url>" and
  // "DOMAIN-SET,<url>" become "RULE-SET,Surge list <n>".
  std::string RewriteLists(const std::string& line) {
    std::string out;
    re2::StringPiece m[3];
    std::size_t pos = 0;
    while (pos <= line.size() &&
           ListReference().Match(line, pos, line.size(), RE2::UNANCHORED, m, 3)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - line.data());
      const std::size_t end = start + m[0].size();
      out.append(line, pos, start - pos);
      const std::string url = surgeconf::Value(std::string_view(m[2].data(), m[2].size()));
      if (!SurgeHTTP(url)) {
        out.append(m[0].data(), m[0].size());
      } else {
        // Keyed by address, so a list used in several rules gets one rule set. The name is built
        // before the insert, which makes the first one "Surge list 1".
        auto [it, fresh] = lists_.try_emplace(url, Sprintf("Surge list %d", lists_.size() + 1));
        if (fresh) out_.profile.rule_sets.push_back(RuleSet{.name = it->second, .url = url, .format = "list"});
        out += "RULE-SET," + it->second;
      }
      pos = end == start ? end + 1 : end;
    }
    if (pos < line.size()) out.append(line, pos);
    return out;
  }

  void Rule(const surgeconf::Entry& e) {
    Profile& p = out_.profile;
    if (final_) {
      Warn(e, "rule after FINAL skipped");
      return;
    }
    const std::string line = RewriteLists(e.value);
    auto r = ParseRule(line);
    if (!r) {
      if (text::Upper(line).starts_with("USER-AGENT,")) {
        Warn(e, "USER-AGENT requires MITM, which Ostrel does not support; use PROCESS-NAME, DOMAIN or IN-USER");
      } else {
        Warn(e, "unsupported or invalid rule (including its options)");
      }
      return;
    }
    if (!known_.contains(r->policy)) {
      Warn(e, "rule policy was not imported");
      return;
    }
    bool local_list = false;
    // RewriteLists has already renamed the HTTP(S) lists, so another RULE-SET value had no such
    // address. Walk covers nested conditions too.
    r->Walk([&](const profile::Rule& c) {
      if (c.type == "RULE-SET" && !c.value.starts_with("Surge list ")) local_list = true;
    });
    if (local_list) {
      Warn(e, "rule list requires an HTTP(S) URL");
      return;
    }
    if (r->type == "MATCH") {
      // Rebuilt from the policy alone, so anything else on the line is dropped; other rules keep
      // their rewritten text.
      p.rules.push_back("MATCH," + r->policy);
      final_ = true;
      return;
    }
    p.rules.push_back(line);
  }

  std::vector<surgeconf::Entry> entries_;
  Imported out_;
  // The policy names that can be referred to at this moment. A name must leave it together with
  // its proxy or group.
  std::set<std::string, std::less<>> known_;
  std::map<std::string, std::string> lists_;  // address -> rule-set name
  // Set by the first catch-all imported; it ends the rules and keeps Run from adding a default.
  bool final_ = false;
};

}  // namespace

SurgeHost ReadSurgeHost(std::string_view key, std::string_view value) {
  SurgeHost out;
  auto fields = surgeconf::Fields(value);
  if (!fields) return out;
  // Only a lone field can name a server. The lower-case copy serves the test alone, and 7 is the
  // length of "server:", so the server text keeps its case.
  if (fields->size() == 1 && text::Lower((*fields)[0]).starts_with("server:")) {
    std::string server(text::TrimSpace(std::string_view((*fields)[0]).substr(7)));
    if (!CheckDNSServer(server)) {
      out.kind = SurgeHost::Kind::kBadServer;
    } else {
      out.kind = SurgeHost::Kind::kServer;
      out.policy = {NormalizeDNSMatch(key), std::move(server)};
    }
    return out;
  }
  for (const std::string& f : *fields) out.values.values.push_back(surgeconf::Value(f));
  out.name = NormalizeHostName(key);
  std::map<std::string, HostValue> one{{out.name, out.values}};
  // Checks the mapping in a map of its own, so a failure can only belong to this entry. name and
  // values are filled either way; kind tells whether they may be used.
  out.kind = HostEntries(one).failures.empty() ? SurgeHost::Kind::kMapping : SurgeHost::Kind::kBadMapping;
  return out;
}

// Parsing is not enough: the scheme has to be http or https and the host non-empty, so a local
// file path is refused.
bool SurgeHTTP(std::string_view text) {
  auto u = netaddr::ParseURLQuiet(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

failure::Result<Imported> SurgeForImport(std::string_view data) {
  // The parser's error comes first, so malformed text is reported as such before the question
  // whether it is Surge at all.
  OSTREL_TRY_ASSIGN(auto entries, surgeconf::Parse(data));
  if (!surgeconf::LooksLike(data)) return failure::Fail("not a Surge configuration");
  return SurgeImport(std::move(entries)).Run();
}

failure::Result<Imported> FromSurge(std::string_view data) {
  auto r = SurgeForImport(data);
  if (!r) return r;
  r->profile.mode = "rule";
  // Still empty when the file gave no usable proxy-test-url.
  if (r->profile.test_url.empty()) r->profile.test_url = StarterProfile().test_url;
  return r;
}

}  // namespace ostrel::profile
