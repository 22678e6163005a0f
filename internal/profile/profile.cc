/*
 * Moves a profile between its YAML text, its JSON tree and the in-memory record, and answers small
 * questions about it. Load reads a file and hands it to Parse, which decodes, sorts the extra keys
 * and fills defaults; Save runs Marshal and writes the result. The JSON pair drops extra keys and,
 * on the way in, leaves empty fields empty. The codecs at the end give share links and server
 * lists their own written forms, which Clone also mirrors when it strips link entries.
 */
#include "internal/profile/profile.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "internal/failure/try.h"
#include "internal/node/share.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/yaml_map.h"

namespace ostrel::profile {
namespace {

const std::set<std::string, std::less<>>& KnownKeys() {
  // Built once on first use and never freed, so the reference stays valid even during static
  // destruction at exit.
  static const auto* kKeys = [] {
    auto* keys = new std::set<std::string, std::less<>>;
    std::apply(
        [&](const auto&... f) {
          auto add = [&](const auto& field) {
            // The field lists hold entries of different types; one without a key member, such as
            // the catch-all for extra keys, is skipped at compile time.
            if constexpr (requires { field.key; }) keys->emplace(field.key);
          };
          (add(f), ...);
        },
        Profile::kFields);
    return keys;
  }();
  return *kKeys;
}

bool KeysSorted(const tree::Tree& obj) {
  const std::string* prev = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (prev != nullptr && !(*prev < it.key())) return false;
    prev = &it.key();
  }
  return true;
}

// Sorts pointers into obj, so each value is copied just once, into the result. obj must stay
// unchanged until the loop ends.
tree::Tree SortedObject(const tree::Tree& obj) {
  std::vector<std::pair<const std::string*, const tree::Tree*>> items;
  items.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(&it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  tree::Tree out = tree::Tree::object();
  for (const auto& [k, v] : items) out[*k] = *v;
  return out;
}

// The node fields a link entry keeps through its written form: the name.
void DropLinkedFields(std::vector<ProxyEntry>& entries) {
  for (ProxyEntry& e : entries) {
    if (e.uri.empty()) continue;
    // Already reduced to its name, so there is nothing to rebuild.
    if (e.node == node::Node{.name = e.node.name}) continue;
    node::Node kept;
    // The name has to be moved out before the node is overwritten.
    kept.name = std::move(e.node.name);
    e.node = std::move(kept);
  }
}

}  // namespace

failure::Result<node::Node> ProxyEntry::Resolve() const {
  if (!uri.empty()) {
    auto n = node::ParseURI(uri);
    if (!n) return n;
    // A name stored beside the link wins over the one the link carries.
    if (!node.name.empty()) n->name = node.name;
    return n;
  }
  OSTREL_RETURN_IF_ERROR(node.Validate());
  return node;
}

void Profile::ApplyDefaults() {
  if (mode.empty()) mode = kDefaultMode;
  if (listen.empty()) listen = kDefaultListen;
  if (test_url.empty()) test_url = kDefaultTestURL;
  if (browser_listen.empty()) browser_listen = kDefaultBrowserListen;
  // Filled before Normalize runs, so that the default passes through it too.
  if (dns.direct.empty()) dns.direct = {"system"};
  dns.Normalize();
}

failure::Result<std::string> Profile::Marshal() const {
  // Exceptions thrown while encoding become an ordinary failure here, so callers need to check
  // only the result.
  try {
    std::string out;
    tree::YAMLMapWriter w(out);
    // Parse and Clone leave extra sorted, so this branch is the usual one; the other serves an
    // extra changed since, where zeta, alpha is written as alpha, zeta.
    if (extra.empty() || KeysSorted(extra)) {
      // Extra keys follow in place, after the declared ones they do not repeat.
      std::set<std::string_view> written;
      tree::AppendYAMLFields(w, *this, [&](std::string_view key) {
        written.insert(key);
        return true;
      });
      for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (!written.contains(it.key())) w.Entry(it.key(), it.value());
      }
    } else {
      // Extra keys come last, sorted, in place of declared ones they repeat.
      tree::AppendYAMLFields(w, *this, [&](std::string_view key) { return !extra.contains(key); });
      const tree::Tree sorted = SortedObject(extra);
      for (auto it = sorted.begin(); it != sorted.end(); ++it) w.Entry(it.key(), it.value());
    }
    w.Finish();
    return out;
  } catch (const std::exception& e) {
    return failure::Fail(std::string("yaml: ") + e.what());
  }
}

failure::Status Profile::Save(const std::filesystem::path& path) const {
  // Encoding comes first, so a failure here leaves the disk untouched.
  OSTREL_TRY_ASSIGN(auto data, Marshal());
  // A bare file name has an empty parent, and then there is no folder to create.
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto s = safefile::MakeDirs(dir, 0700); !s) return s;
  }
  safefile::WriteOptions opts;
  // Owner-only access, as the document can hold listener passwords.
  opts.mode = 0600;
  opts.atomic = true;
  opts.sync = true;
  return safefile::WriteFile(path, data, opts);
}

Profile Profile::Clone() const {
  Profile c = *this;
  DropLinkedFields(c.proxies);
  for (Override& o : c.overrides) {
    if (o.nodes) DropLinkedFields(o.nodes->add);
  }
  if (!c.extra.is_object()) c.extra = tree::Tree::object();
  if (!KeysSorted(c.extra)) c.extra = SortedObject(c.extra);
  c.ApplyDefaults();
  return c;
}

std::string Profile::MainGroup() const {
  for (const Group& g : groups) {
    if (g.type == "select") return g.name;
  }
  return {};
}

bool Profile::UsesFakeIP() const {
  // A gateway section that is present but not enabled does not count as capture.
  const bool capture = tun || (gateway.has_value() && gateway->enabled);
  return capture && mode != "direct" && fake_ip.value_or(true);
}

tree::Tree Profile::ToJSON() const {
  tree::Tree t = tree::Encode(*this, tree::Form::kJSON);
  const auto& known = KnownKeys();
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // An extra key that repeats a declared one stays, since erasing it would remove the declared
    // field. With extra keys mode and foo, foo goes and mode remains.
    if (known.find(it.key()) == known.end()) t.erase(it.key());
  }
  return t;
}

failure::Result<Profile> Parse(std::string_view yaml) {
  auto t = tree::ReadYAML(yaml);
  if (!t) return std::unexpected(t.error().Wrap("profile yaml"));
  Profile p;
  // A null document is accepted and yields a profile made of defaults alone.
  if (!t->is_null()) {
    if (auto s = tree::DecodeInto(*t, p); !s) return std::unexpected(s.error().Wrap("profile yaml"));
  }
  if (!p.extra.is_object()) {
    p.extra = tree::Tree::object();
  } else if (!KeysSorted(p.extra)) {
    p.extra = SortedObject(p.extra);
  }
  p.ApplyDefaults();
  return p;
}

failure::Result<Profile> Load(const std::filesystem::path& path) {
  OSTREL_TRY_ASSIGN(auto data, safefile::ReadFile(path));
  return Parse(data);
}

failure::Result<Profile> ProfileFromJSON(const tree::Tree& json) {
  if (json.is_object()) {
    if (auto dns = json.find("dns"); dns != json.end() && dns->is_object()) {
      if (auto hosts = dns->find("hosts"); hosts != dns->end() && hosts->is_object()) {
        // Host values are checked before any decoding, and the first bad one ends the call with
        // its error. Other shapes of dns or hosts are left for DecodeInto to judge.
        for (auto it = hosts->begin(); it != hosts->end(); ++it) {
          OSTREL_RETURN_IF_ERROR(HostValueFromJSON(it.value()));
        }
      }
    }
  }
  Profile p;
  if (!json.is_null()) {
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(json, p));
  }
  // Discards whatever unknown keys the decoding collected.
  p.extra = tree::Tree::object();
  return p;
}

}  // namespace ostrel::profile

namespace ostrel::tree {

Tree TreeCodec<profile::ProxyEntry>::Encode(const profile::ProxyEntry& e, Form form) {
  // Must agree with DropLinkedFields: beside a link, the name is the one node field written.
  if (e.uri.empty()) return tree::Encode(e.node, form);
  Tree t = Tree::object();
  t["uri"] = e.uri;
  if (!e.node.name.empty()) t["name"] = e.node.name;
  return t;
}

failure::Status TreeCodec<profile::ProxyEntry>::Decode(const Tree& t, profile::ProxyEntry& out,
                                                       const DecodeOptions& opts,
                                                       std::string_view path) {
  if (!t.is_object()) {
    return failure::Fail(CannotRead(path, t, "a proxy entry"));
  }
  const auto uri = t.find("uri");
  if (uri == t.end()) return tree::DecodeInto(t, out.node, opts, path);
  if (uri->is_string()) {
    out.uri = uri->get<std::string>();
  } else if (!uri->is_null()) {
    // The error names the full position: path proxies gives proxies.uri, an empty path just uri.
    return failure::Fail(CannotRead(path.empty() ? std::string("uri") : std::string(path) + ".uri",
                                    *uri, "a string"));
  }
  if (!opts.strict) return tree::DecodeInto(t, out.node, opts, path);
  // Strict decoding would meet uri as a key the node does not declare, so it is removed from a
  // copy; the caller's tree is const.
  Tree rest = t;
  rest.erase("uri");
  return tree::DecodeInto(rest, out.node, opts, path);
}

Tree TreeCodec<profile::ServerList>::Encode(const profile::ServerList& s, Form) {
  Tree t = Tree::array();
  // Absent and empty lists both give an empty array here; the difference survives because Empty
  // reports only the absent one, which Omitempty then leaves out.
  if (s.keys) {
    for (const std::string& k : *s.keys) t.push_back(k);
  }
  return t;
}

failure::Status TreeCodec<profile::ServerList>::Decode(const Tree& t, profile::ServerList& out,
                                                       const DecodeOptions& opts,
                                                       std::string_view path) {
  // Null means absent, every matched node, while an empty array gives a present but empty list, no
  // node.
  if (t.is_null()) {
    out.keys.reset();
    return failure::Ok();
  }
  // Decoded into a local first, so a failure leaves out.keys as it was.
  std::vector<std::string> keys;
  if (auto s = tree::DecodeInto(t, keys, opts, path); !s) return s;
  out.keys = std::move(keys);
  return failure::Ok();
}

}  // namespace ostrel::tree
