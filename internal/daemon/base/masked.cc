#include "internal/daemon/base/masked.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/daemon/base/scrub.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/node/share.h"
#include "internal/profile/override.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

namespace {

constexpr std::string_view kHeadersKey = "transport.headers";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

bool EndsInEllipsis(std::string_view s) { return s.ends_with(kEllipsis); }

// A masked address: shortened by MaskURL or MaskDNSServer.
bool LooksMasked(std::string_view s) {
  return EndsInEllipsis(s) || s.find(kPlaceholder) != std::string_view::npos;
}

bool HasToken(std::string_view address) { return !TokenURLParts(address).empty(); }

bool DNSHidesSomething(std::string_view server) { return HasToken(server) || !DNSAccountID(server).empty(); }

// Takes back every masked address of a list from the saved addresses whose
// masked form equals it.
Outcome MergeAddress(std::string& incoming, std::string_view name, const std::vector<const std::string*>& saved,
                     std::string (*mask)(std::string_view), bool (*hides)(std::string_view)) {
  if (!LooksMasked(incoming)) return {};
  for (const std::string* s : saved) {
    if (hides(*s) && mask(*s) == incoming) {
      incoming = *s;
      return {};
    }
  }
  return std::unexpected(PlaceholderErr(name, "a new or changed address needs to be given in full"));
}

std::string MaskTokenURL(std::string_view address) { return MaskURL(address); }
std::string MaskDNS(std::string_view address) { return MaskDNSServer(address); }

}  // namespace

std::vector<std::string> NodeSecrets(const node::Node& n) {
  std::vector<std::string> out;
  for (const std::string* f : {&n.uuid, &n.password, &n.obfs_password, &n.private_key, &n.private_key_passphrase}) {
    if (!f->empty()) out.push_back(*f);
  }
  if (n.wireguard) {
    if (!n.wireguard->private_key.empty()) out.push_back(n.wireguard->private_key);
    for (const auto& peer : n.wireguard->peers) {
      if (!peer.pre_shared_key.empty()) out.push_back(peer.pre_shared_key);
    }
  }
  if (n.shadow_tls && !n.shadow_tls->password.empty()) out.push_back(n.shadow_tls->password);
  return out;
}

std::string WholeMasked(std::string_view link, std::string_view name) {
  const auto sep = link.find("://");
  if (sep == std::string_view::npos) return std::string(kPlaceholder);
  const std::string_view rest = link.substr(sep + 3);
  std::string out = std::string(link.substr(0, sep)) + "://" + std::string(kPlaceholder);
  if (const auto hash = rest.rfind('#'); hash != std::string_view::npos) {
    out += rest.substr(hash);
  } else if (!name.empty()) {
    out += "#" + netaddr::PathEscape(name);
  }
  return out;
}

bool RevealsSecret(std::string_view masked, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (masked.find(s) != std::string_view::npos) return true;
  }
  auto parsed = node::ParseURI(masked);
  if (!parsed) return false;
  for (const auto& got : NodeSecrets(*parsed)) {
    if (std::find(secrets.begin(), secrets.end(), got) != secrets.end()) return true;
  }
  return false;
}

std::string MaskURI(std::string_view link) {
  auto parsed = node::ParseURI(link);
  if (!parsed) return WholeMasked(link, "");
  const auto secrets = NodeSecrets(*parsed);
  if (secrets.empty()) return std::string(link);
  std::string out(link);
  for (const auto& s : secrets) {
    for (const std::string& form : {s, netaddr::QueryEscape(s), netaddr::PathEscape(s),
                                    netaddr::Escape(s, netaddr::Encoding::kUserPassword)}) {
      ReplaceAll(out, form, kPlaceholder);
    }
  }
  if (RevealsSecret(out, secrets)) return WholeMasked(link, parsed->name);
  return out;
}

std::string EntryName(const profile::ProxyEntry& e) {
  if (!e.node.name.empty() || e.uri.empty()) return e.node.name;
  if (auto n = node::ParseURI(e.uri)) return n->name;
  const auto hash = e.uri.rfind('#');
  if (hash == std::string::npos) return {};
  const std::string raw = e.uri.substr(hash + 1);
  auto unescaped = netaddr::PathUnescape(raw);
  return unescaped ? *unescaped : raw;
}

bool HasPlaceholder(const node::Node& n) {
  if (n.transport) {
    for (const auto& [k, v] : n.transport->headers) {
      if (v == kPlaceholder) return true;
    }
  }
  for (const std::string* f : {&n.uuid, &n.password, &n.obfs_password, &n.private_key, &n.private_key_passphrase}) {
    if (*f == kPlaceholder) return true;
  }
  if (n.wireguard) {
    if (n.wireguard->private_key == kPlaceholder) return true;
    for (const auto& peer : n.wireguard->peers) {
      if (peer.pre_shared_key == kPlaceholder) return true;
    }
  }
  return n.shadow_tls && n.shadow_tls->password == kPlaceholder;
}

api::Error PlaceholderErr(std::string_view name, std::string_view suggestion) {
  api::Error e = api::NewError(
      api::kInvalid,
      fmt::format("{} still has a hidden secret ({}) and no saved one to keep", strfmt::Quote(name), kPlaceholder),
      std::string(suggestion));
  return Reason(std::move(e), kReasonSecretPlaceholder, "name", name);
}

// --- masking ---

profile::Profile MaskedProfile(const profile::Profile& p) {
  profile::Profile m = p.Clone();
  for (auto& e : m.proxies) {
    if (!e.uri.empty()) {
      e.uri = MaskURI(e.uri);
    } else {
      e.node = e.node.Redacted();
    }
  }
  for (auto& s : m.subscriptions) s.url = MaskURL(s.url);
  for (auto& o : m.overrides) MaskOverride(o);
  for (auto& l : m.listeners) {
    for (auto& u : l.users) u.password = std::string(kPlaceholder);
  }
  // Addresses that carry a token are not shown either.
  for (auto& rs : m.rule_sets) {
    if (HasToken(rs.url)) rs.url = MaskURL(rs.url);
  }
  if (HasToken(m.test_url)) m.test_url = MaskURL(m.test_url);
  for (auto* list : {&m.dns.remote, &m.dns.direct}) {
    for (auto& server : *list) {
      if (DNSHidesSomething(server)) server = MaskDNSServer(server);
    }
  }
  return m;
}

std::map<std::string, std::string> ToStringMap(const tree::Tree& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_boolean()) {
      out[k] = v.get<bool>() ? "true" : "false";
    } else if (v.is_number_integer()) {
      out[k] = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      out[k] = strfmt::FormatFloat(v.get<double>());
    } else if (v.is_null()) {
      out[k] = "";
    } else {
      out[k] = tree::WriteJSON(v);
    }
  }
  return out;
}

void MaskOverride(profile::Override& o) {
  if (!o.nodes) return;
  for (auto& e : o.nodes->add) {
    if (!e.uri.empty()) {
      e.uri = MaskURI(e.uri);
      continue;
    }
    e.node = e.node.Redacted();
    if (e.node.transport && !e.node.transport->headers.empty()) {
      for (auto& [k, v] : e.node.transport->headers) v = std::string(kPlaceholder);
    }
  }
  for (auto& patch : o.nodes->patch) {
    auto it = patch.set.find(std::string(kHeadersKey));
    if (it == patch.set.end()) continue;
    tree::Tree masked = tree::Tree::object();
    for (const auto& [k, v] : ToStringMap(it->second)) masked[k] = std::string(kPlaceholder);
    it->second = std::move(masked);
  }
}

// --- merging ---

api::Result<std::vector<std::string>> MergeEntrySecrets(std::vector<profile::ProxyEntry>& incoming,
                                                        const std::vector<profile::ProxyEntry>& saved) {
  std::map<std::string, const profile::ProxyEntry*> by_name;
  for (const auto& e : saved) by_name[EntryName(e)] = &e;
  std::vector<std::string> filled;
  for (auto& entry : incoming) {
    const std::string name = EntryName(entry);
    const auto found = by_name.find(name);
    const profile::ProxyEntry* old = found == by_name.end() ? nullptr : found->second;
    if (!entry.uri.empty()) {
      if (entry.uri.find(kPlaceholder) == std::string::npos) continue;
      if (old == nullptr || old->uri.empty() || MaskURI(old->uri) != entry.uri) {
        return std::unexpected(PlaceholderErr(name, "show secrets and edit the link with them, or paste the full link"));
      }
      entry.uri = old->uri;
      filled.push_back(name);
      continue;
    }
    node::Node& n = entry.node;
    if (!HasPlaceholder(n)) continue;
    if (old == nullptr) return std::unexpected(PlaceholderErr(name, "a new or renamed node needs its own password or key"));
    auto resolved = old->Resolve();
    if (!resolved) return std::unexpected(PlaceholderErr(name, "show secrets and edit with them"));
    const node::Node& s = *resolved;
    if (!node::SameDestination(n, s)) {
      return std::unexpected(PlaceholderErr(name, "the node now goes to another server; give its password or key again"));
    }
    if (n.transport) {
      bool any = false;
      for (const auto& [k, v] : n.transport->headers) any = any || v == kPlaceholder;
      if (any) {
        node::Transport t = *n.transport;
        std::map<std::string, std::string> headers;
        for (const auto& [k, v] : n.transport->headers) {
          if (v != kPlaceholder) {
            headers[k] = v;
            continue;
          }
          const auto sh = s.transport ? s.transport->headers.find(k) : std::map<std::string, std::string>::const_iterator{};
          if (!s.transport || sh == s.transport->headers.end()) {
            return std::unexpected(PlaceholderErr(name, "header " + k + " has no saved value; give the value"));
          }
          headers[k] = sh->second;
        }
        t.headers = std::move(headers);
        n.transport = std::move(t);
      }
    }
    bool missing = false;
    auto take = [&](std::string& field, const std::string& from) {
      if (field != kPlaceholder) return;
      if (from.empty()) missing = true;
      field = from;
    };
    take(n.uuid, s.uuid);
    take(n.password, s.password);
    take(n.obfs_password, s.obfs_password);
    take(n.private_key, s.private_key);
    take(n.private_key_passphrase, s.private_key_passphrase);
    if (n.wireguard) {
      node::WireGuard wg = *n.wireguard;
      take(wg.private_key, s.wireguard ? s.wireguard->private_key : std::string());
      for (std::size_t i = 0; i < wg.peers.size(); ++i) {
        const bool have = s.wireguard && i < s.wireguard->peers.size();
        take(wg.peers[i].pre_shared_key, have ? s.wireguard->peers[i].pre_shared_key : std::string());
      }
      n.wireguard = std::move(wg);
    }
    if (n.shadow_tls) {
      node::ShadowTLS st = *n.shadow_tls;
      take(st.password, s.shadow_tls ? s.shadow_tls->password : std::string());
      n.shadow_tls = std::move(st);
    }
    if (missing) return std::unexpected(PlaceholderErr(name, "show secrets and edit with them"));
    filled.push_back(name);
  }
  return filled;
}

Outcome MergeListenerSecrets(std::vector<profile::Listener>& incoming, const std::vector<profile::Listener>& saved) {
  std::map<std::pair<std::string, std::string>, std::string> passwords;
  for (const auto& l : saved) {
    for (const auto& u : l.users) passwords[{l.name, u.username}] = u.password;
  }
  for (auto& l : incoming) {
    for (auto& u : l.users) {
      if (u.password != kPlaceholder) continue;
      auto it = passwords.find({l.name, u.username});
      if (it == passwords.end()) {
        return std::unexpected(PlaceholderErr("listener " + l.name, "a new user or a renamed listener needs its own password"));
      }
      u.password = it->second;
    }
  }
  return {};
}

api::Result<MergeResult> MergeOverrideSecrets(profile::Override& o, const std::vector<profile::Override>& saved) {
  MergeResult out;
  if (!o.nodes) return out;
  const profile::Override* old = nullptr;
  for (const auto& s : saved) {
    if (s.name == o.name) old = &s;
  }
  const std::vector<profile::ProxyEntry> none;
  OSTREL_TRY_ASSIGN(out.names, MergeEntrySecrets(o.nodes->add, old != nullptr && old->nodes ? old->nodes->add : none));
  for (auto& patch : o.nodes->patch) {
    auto it = patch.set.find(std::string(kHeadersKey));
    if (it == patch.set.end()) continue;
    const auto given = ToStringMap(it->second);
    if (std::none_of(given.begin(), given.end(), [](const auto& kv) { return kv.second == kPlaceholder; })) continue;
    std::optional<std::map<std::string, std::string>> saved_headers;
    if (old != nullptr && old->nodes) {
      for (const auto& sp : old->nodes->patch) {
        if (sp.match != patch.match) continue;
        auto sh = sp.set.find(std::string(kHeadersKey));
        saved_headers = sh == sp.set.end() ? std::nullopt : std::optional(ToStringMap(sh->second));
      }
    }
    tree::Tree headers = tree::Tree::object();
    for (const auto& [k, v] : given) {
      if (v != kPlaceholder) {
        headers[k] = v;
        continue;
      }
      const auto sv = saved_headers ? saved_headers->find(k) : std::map<std::string, std::string>::const_iterator{};
      if (!saved_headers || sv == saved_headers->end()) {
        return std::unexpected(PlaceholderErr(
            o.name, "header " + k + " of the patch for " + patch.match + " has no saved value; give the value"));
      }
      headers[k] = sv->second;
    }
    auto set = patch.set;
    set[std::string(kHeadersKey)] = std::move(headers);
    patch.set = std::move(set);
    out.patch_keys.push_back(profile::PatchKey(o.name, patch.match));
  }
  return out;
}

api::Result<MergeResult> MergeSecrets(profile::Profile& incoming, const profile::Profile& saved) {
  MergeResult out;
  OSTREL_TRY_ASSIGN(out.names, MergeEntrySecrets(incoming.proxies, saved.proxies));
  OSTREL_RETURN_IF_ERROR(MergeListenerSecrets(incoming.listeners, saved.listeners));
  for (auto& o : incoming.overrides) {
    OSTREL_TRY_ASSIGN(const MergeResult r, MergeOverrideSecrets(o, saved.overrides));
    out.names.insert(out.names.end(), r.names.begin(), r.names.end());
    out.patch_keys.insert(out.patch_keys.end(), r.patch_keys.begin(), r.patch_keys.end());
  }
  std::map<std::string, const profile::Subscription*> subs;
  for (const auto& s : saved.subscriptions) subs[s.name] = &s;
  for (auto& s : incoming.subscriptions) {
    if (!EndsInEllipsis(s.url)) continue;
    auto it = subs.find(s.name);
    if (it == subs.end() || MaskURL(it->second->url) != s.url) {
      return std::unexpected(PlaceholderErr(s.name, "a new or renamed subscription needs its full address"));
    }
    s.url = it->second->url;
  }
  // Rule sets by name, the test address, DNS servers from the remote list and then the direct one.
  for (auto& rs : incoming.rule_sets) {
    std::vector<const std::string*> same_name;
    for (const auto& s : saved.rule_sets) {
      if (s.name == rs.name) same_name.push_back(&s.url);
    }
    std::reverse(same_name.begin(), same_name.end());  // a later duplicate wins
    OSTREL_RETURN_IF_ERROR(MergeAddress(rs.url, rs.name, same_name, MaskTokenURL, HasToken));
  }
  OSTREL_RETURN_IF_ERROR(MergeAddress(incoming.test_url, "test_url", {&saved.test_url}, MaskTokenURL, HasToken));
  std::vector<const std::string*> servers;
  for (const auto& s : saved.dns.remote) servers.push_back(&s);
  for (const auto& s : saved.dns.direct) servers.push_back(&s);
  for (auto* list : {&incoming.dns.remote, &incoming.dns.direct}) {
    for (auto& server : *list) {
      OSTREL_RETURN_IF_ERROR(MergeAddress(server, "dns server " + server, servers, MaskDNS, DNSHidesSomething));
    }
  }
  return out;
}

// --- keeping ---

void PinHeaders(profile::Profile& edited, const profile::Profile& saved, const std::vector<std::string>& patch_keys,
                const Resolver& resolve, const std::string* only) {
  const std::set<std::string> pinned(patch_keys.begin(), patch_keys.end());
  std::map<std::string, profile::ServerList> saved_servers;
  std::map<std::string, const tree::Tree*> saved_headers;
  for (const auto& o : saved.overrides) {
    if (!o.nodes) continue;
    for (const auto& p : o.nodes->patch) {
      auto h = p.set.find(std::string(kHeadersKey));
      if (h == p.set.end()) continue;
      const std::string key = profile::PatchKey(o.name, p.match);
      saved_servers[key] = p.servers;
      saved_headers[key] = &h->second;
    }
  }
  std::optional<std::map<std::string, std::vector<std::string>>> saved_reach;
  for (const auto& key : pinned) {
    auto it = saved_servers.find(key);
    if (it != saved_servers.end() && !it->second.IsZero()) continue;
    if (auto r = resolve(saved)) saved_reach = r->header_reach;
    break;
  }
  auto reach_of = [](const std::optional<std::map<std::string, std::vector<std::string>>>& reach,
                     const std::string& key) {
    profile::ServerList list;
    list.keys = std::vector<std::string>{};
    if (reach) {
      if (auto it = reach->find(key); it != reach->end()) list.keys = it->second;
    }
    return list;
  };
  for (auto& o : edited.overrides) {
    if (!o.nodes) continue;
    for (auto& p : o.nodes->patch) {
      if (!p.set.contains(std::string(kHeadersKey))) {
        p.servers = profile::ServerList{};
        continue;
      }
      const std::string key = profile::PatchKey(o.name, p.match);
      if (!pinned.contains(key)) continue;
      auto it = saved_servers.find(key);
      p.servers = it != saved_servers.end() && !it->second.IsZero() ? it->second : reach_of(saved_reach, key);
    }
  }
  std::optional<std::map<std::string, std::vector<std::string>>> edited_reach;
  if (auto r = resolve(edited)) edited_reach = r->header_reach;
  for (auto& o : edited.overrides) {
    if (!o.nodes) continue;
    for (auto& p : o.nodes->patch) {
      auto h = p.set.find(std::string(kHeadersKey));
      if (h == p.set.end()) continue;
      const std::string key = profile::PatchKey(o.name, p.match);
      if (pinned.contains(key)) continue;
      // The patches of overrides this request did not carry keep the
      // servers their values were pinned to; only values that arrived now
      // are pinned to where the patch reaches now.
      if (only != nullptr && o.name != *only) {
        auto sv = saved_servers.find(key);
        auto sh = saved_headers.find(key);
        if (sv != saved_servers.end() && sh != saved_headers.end() &&
            ToStringMap(*sh->second) == ToStringMap(h->second)) {
          p.servers = sv->second;
          continue;
        }
      }
      p.servers = reach_of(edited_reach, key);
    }
  }
}

Outcome KeepSecrets(profile::Profile& edited, const profile::Profile& saved, const std::vector<std::string>& names,
                    const std::vector<std::string>& patch_keys, const Resolver& resolve, const std::string* only) {
  PinHeaders(edited, saved, patch_keys, resolve, only);
  if (names.empty()) return {};
  auto before = resolve(saved);
  auto after = resolve(edited);
  if (!before || !after) return {};
  auto chain = [](const profile::Resolved& r, const std::string& name) {
    auto it = r.chains.find(name);
    return it == r.chains.end() ? std::string() : it->second;
  };
  auto checks_off = [](const node::Node* n) { return n != nullptr && n->tls && n->tls->insecure; };
  for (const auto& name : names) {
    const node::Node* now = after->Node(name);
    if (now == nullptr) continue;
    if (chain(*before, name) != chain(*after, name)) {
      return std::unexpected(
          PlaceholderErr(name, "the node now connects via another node or group; give its password or key again"));
    }
    if (checks_off(now) && !checks_off(before->Node(name))) {
      return std::unexpected(
          PlaceholderErr(name, "certificate checks are now off for the node; give its password or key again"));
    }
  }
  return {};
}

}  // namespace ostrel::daemon
