// The public form of a document: the one table of a profile's secrets
// (node credentials, listener users' passwords, credential values that
// override patches set), the redactions built on it, the identity digests
// that let a restore take a removed value back only for the same entry, and
// the URL settings of a profile.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "internal/backup/backup.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

namespace cipher = proxycore::cipher;

// Header patches hold a map rather than a single value, so redaction and restore treat this key
// apart from the other secret keys.
constexpr std::string_view kHeadersKey = "transport.headers";

// The removed values themselves (addresses, header maps, passwords) are
// digested with a memory-hard function: a public document carries both the
// salt and the digest, so one fast hash would let a guess at a token be
// checked offline at the hash's speed.
constexpr std::uint64_t kValueN = 1 << 12, kValueR = 8, kValueP = 1;

std::string Hex(std::span<const std::uint8_t> b) { return cipher::Hex(b); }

template <class T>
tree::Tree AsTree(const T& v) {
  return tree::Encode(v, tree::Form::kJSON);
}

// Nodes without a transport are left alone, as in the other clear functions for optional sections.
void ClearHeaders(node::Node& n) {
  if (n.transport) n.transport->headers.clear();
}

}  // namespace

// --- the secrets table ---

const std::vector<SecretField>& NodeSecretFields() {
  using N = node::Node;
  // Each entry gives a path, whether the legacy public form removed the field as well, a function
  // that clears it and one that copies it. Redaction, secret listing, patch checks and restore all
  // run from this table, so a new credential belongs here, with clear and copy touching the same
  // field. Changing an entry also changes the public form, and with it the identity that existing
  // documents recorded.
  static const std::vector<SecretField> table = {
      {"uuid", true, [](N& n) { n.uuid.clear(); }, [](N& t, const N& s) { t.uuid = s.uuid; }},
      {"password", true, [](N& n) { n.password.clear(); }, [](N& t, const N& s) { t.password = s.password; }},
      {"username", true, [](N& n) { n.username.clear(); }, [](N& t, const N& s) { t.username = s.username; }},
      {"obfs_password", true, [](N& n) { n.obfs_password.clear(); },
       [](N& t, const N& s) { t.obfs_password = s.obfs_password; }},
      {"plugin_opts", true, [](N& n) { n.plugin_opts.clear(); },
       [](N& t, const N& s) { t.plugin_opts = s.plugin_opts; }},
      {"private_key", false, [](N& n) { n.private_key.clear(); },
       [](N& t, const N& s) { t.private_key = s.private_key; }},
      {"private_key_passphrase", false, [](N& n) { n.private_key_passphrase.clear(); },
       [](N& t, const N& s) { t.private_key_passphrase = s.private_key_passphrase; }},
      {"wireguard.private_key", false,
       [](N& n) {
         if (n.wireguard) n.wireguard->private_key.clear();
       },
       [](N& t, const N& s) {
         // Copies reach into an optional section only when both nodes have it; a missing section
         // is not created.
         if (t.wireguard && s.wireguard) t.wireguard->private_key = s.wireguard->private_key;
       }},
      {"wireguard.peers.%d.pre_shared_key", false,
       [](N& n) {
         if (n.wireguard) {
           for (auto& p : n.wireguard->peers) p.pre_shared_key.clear();
         }
       },
       [](N& t, const N& s) {
         if (!t.wireguard || !s.wireguard) return;
         // Peers are paired by position, and the shorter list sets the limit.
         for (std::size_t i = 0; i < t.wireguard->peers.size() && i < s.wireguard->peers.size(); ++i) {
           t.wireguard->peers[i].pre_shared_key = s.wireguard->peers[i].pre_shared_key;
         }
       }},
      {"shadow_tls.password", false,
       [](N& n) {
         if (n.shadow_tls) n.shadow_tls->password.clear();
       },
       [](N& t, const N& s) {
         if (t.shadow_tls && s.shadow_tls) t.shadow_tls->password = s.shadow_tls->password;
       }},
      {"tls.reality.public_key", true,
       [](N& n) {
         if (n.tls && n.tls->reality) n.tls->reality->public_key.clear();
       },
       [](N& t, const N& s) {
         if (t.tls && t.tls->reality && s.tls && s.tls->reality) t.tls->reality->public_key = s.tls->reality->public_key;
       }},
      {"tls.reality.short_id", true,
       [](N& n) {
         if (n.tls && n.tls->reality) n.tls->reality->short_id.clear();
       },
       [](N& t, const N& s) {
         if (t.tls && t.tls->reality && s.tls && s.tls->reality) t.tls->reality->short_id = s.tls->reality->short_id;
       }},
      {"transport.headers", true, ClearHeaders,
       [](N& t, const N& s) {
         if (t.transport && s.transport) t.transport->headers = s.transport->headers;
       }},
      {"transport.path", true,
       [](N& n) {
         if (n.transport) n.transport->path.clear();
       },
       [](N& t, const N& s) {
         if (t.transport && s.transport) t.transport->path = s.transport->path;
       }},
      {"transport.service_name", true,
       [](N& n) {
         if (n.transport) n.transport->service_name.clear();
       },
       [](N& t, const N& s) {
         if (t.transport && s.transport) t.transport->service_name = s.transport->service_name;
       }},
  };
  return table;
}

// The whole key must equal a table path; a prefix such as "transport" does not count.
bool IsPatchSecret(std::string_view key) {
  if (key == kHeadersKey) return true;
  for (const auto& f : NodeSecretFields()) {
    if (f.path == key) return true;
  }
  return false;
}

// Collects the secret strings of a profile, sorted and without duplicates. Nodes are handled by
// comparing them with their cleared copy, listener users and override patches by reading the
// values directly.
std::vector<std::string> ProfileSecrets(const profile::Profile& p) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (!v.empty()) out.push_back(std::move(v));
  };
  auto node_secrets = [&](const node::Node& n) {
    node::Node pub = n;
    for (const auto& f : NodeSecretFields()) f.clear(pub);
    // What the public form clears and the node held.
    tree::Tree full = AsTree(n), cleared = AsTree(pub);
    // Walks the full and the cleared tree side by side and keeps the strings that differ. A uuid
    // "abc" against "" is added, while an unchanged name is not. Where the cleared tree lacks a
    // key or element it stands as null, so the strings below it are all collected. Numbers and
    // booleans are passed over. It is a std::function because it has to call itself.
    std::function<void(const tree::Tree&, const tree::Tree&)> walk = [&](const tree::Tree& a, const tree::Tree& b) {
      if (a.is_string()) {
        if (!b.is_string() || a != b) add(a.get<std::string>());
        return;
      }
      if (a.is_object()) {
        for (auto& [k, v] : a.items()) walk(v, b.is_object() && b.contains(k) ? b[k] : tree::Tree());
      } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) walk(a[i], b.is_array() && i < b.size() ? b[i] : tree::Tree());
      }
    };
    walk(full, cleared);
  };
  for (const auto& e : p.proxies) node_secrets(e.node);
  for (const auto& l : p.listeners) {
    for (const auto& u : l.users) add(u.password);
  }
  for (const auto& o : p.overrides) {
    if (!o.nodes) continue;
    for (const auto& e : o.nodes->add) node_secrets(e.node);
    for (const auto& patch : o.nodes->patch) {
      for (const auto& [k, v] : patch.set) {
        if (!IsPatchSecret(k)) continue;
        if (v.is_string()) add(v.get<std::string>());
        if (v.is_object()) {
          for (auto& [hk, hv] : v.items()) {
            // The Host header of a patch is not listed as a secret, although Redact blanks it
            // along with the other headers.
            if (hv.is_string() && hk != "Host" && hk != "host") add(hv.get<std::string>());
          }
        }
      }
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace internal {

// Hashes salt, a colon and the JSON text with SHA-256. It is applied to redacted nodes, whose
// content the document carries anyway; removed values go through the slower ValueDigest. Both
// sides must serialize alike, since one differing byte changes the result.
std::string Digest(std::string_view salt, const tree::Tree& value) {
  const std::string text = std::string(salt) + ":" + tree::WriteJSON(value);
  std::array<std::uint8_t, 32> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return Hex(sum);
}

// Scrypt over the JSON text, so a string is digested with its quotes. At N 4096 and r 8 a call
// needs about 128 * 4096 * 8 bytes, or 4 MiB, which fits the default memory limit that the 0
// argument selects. Callers therefore compare names first and digest only likely candidates.
std::string ValueDigest(std::string_view salt, const tree::Tree& value) {
  const std::string text = tree::WriteJSON(value);
  std::array<std::uint8_t, 32> out{};
  if (EVP_PBE_scrypt(text.data(), text.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     kValueN, kValueR, kValueP, 0, out.data(), out.size()) != 1) {
    std::abort();  // the parameters are fixed and within OpenSSL's bounds
  }
  return Hex(out);
}

bool ValueMatches(std::string_view salt, const tree::Tree& value, std::string_view identity) {
  const std::string d = ValueDigest(salt, value);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. The comparison itself takes the same time wherever the digests differ.
  return d.size() == identity.size() && CRYPTO_memcmp(d.data(), identity.data(), d.size()) == 0;
}

// Clearing twice changes nothing, so a node equals its public form exactly when its encoding has
// no secret left. PublicFor and the override restore use that as their test.
node::Node PublicNode(const node::Node& n) {
  node::Node out = n;
  for (const auto& f : NodeSecretFields()) f.clear(out);
  return out;
}

// Clears just the fields flagged as legacy, so a private_key stays in this form. It serves to
// recognise documents redacted that way; Redact itself uses PublicNode.
node::Node LegacyPublicNode(const node::Node& n) {
  node::Node out = n;
  for (const auto& f : NodeSecretFields()) {
    if (f.legacy_public) f.clear(out);
  }
  return out;
}

// Tells which redaction a node went through, or nullopt if neither fits. The node must be
// unchanged by the redaction and hash to the row's identity. The full form is tried first, so a
// node without any non-legacy secret, for which both forms are equal, is reported as kPublic.
std::optional<Redaction> PublicFor(const Document& d, const node::Node& n, const Omission& row) {
  for (Redaction r : {Redaction::kPublic, Redaction::kLegacy}) {
    const node::Node pub = r == Redaction::kPublic ? PublicNode(n) : LegacyPublicNode(n);
    if (AsTree(pub) == AsTree(n) && Digest(d.salt, AsTree(pub)) == row.identity) return r;
  }
  return std::nullopt;
}

// Overwrites the table's fields even where the source is empty. It does not check that the nodes
// belong together, so callers find the source with Twin first.
void NodeSecrets(node::Node& target, const node::Node& source) {
  for (const auto& f : NodeSecretFields()) f.copy(target, source);
}

// Maps a setting's name to a pointer into p, which lets callers clear or fill it in place. The
// pointers hold only while p lives and its lists are not resized. The names are stored in omission
// rows, so changing their form would break the lookup for existing documents.
std::map<std::string, std::string*> URLFields(profile::Profile& p) {
  std::map<std::string, std::string*> out;
  out["test_url"] = &p.test_url;
  for (std::size_t i = 0; i < p.dns.remote.size(); ++i) out[strfmt::Sprintf("dns.remote.%d", i)] = &p.dns.remote[i];
  for (std::size_t i = 0; i < p.dns.direct.size(); ++i) out[strfmt::Sprintf("dns.direct.%d", i)] = &p.dns.direct[i];
  for (std::size_t i = 0; i < p.dns.policy.size(); ++i) {
    out[strfmt::Sprintf("dns.policy.%d", i)] = &p.dns.policy[i].server;
  }
  for (auto& g : p.groups) out["group_url:" + g.name] = &g.url;
  return out;
}

// Empty text and text that does not parse as a URL both count as having no scheme, so such
// settings stay readable in a public document.
bool HasScheme(std::string_view value) {
  if (value.empty()) return false;
  auto u = netaddr::ParseURLQuiet(value);
  return u && !u->scheme.empty();
}

// Gives the headers a patch sets as plain strings. nullopt means that the patch does not set
// headers, while an empty map means it does but with nothing usable, and Redact writes a row for
// the second case only. For example, a number 5 becomes "5" and true becomes "true".
std::optional<std::map<std::string, std::string>> PatchHeaders(const profile::NodePatch& patch) {
  auto it = patch.set.find(std::string(kHeadersKey));
  if (it == patch.set.end()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!it->second.is_object()) return out;
  for (auto& [k, v] : it->second.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_boolean()) {
      out[k] = v.get<bool>() ? "true" : "false";
    } else if (v.is_number() || v.is_null()) {
      out[k] = v.dump();
    } else {
      // One nested list or object discards the whole map, including headers already converted.
      return std::map<std::string, std::string>{};
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Clears every secret and address of the document's profile and modules,
// one omission row each; without `identities` the rows carry no digest
// (the shown form of a diff, which drops them).
void Redact(Document& d, bool identities) {
  auto& rows = d.omitted;
  const std::string& salt = d.salt;
  // Skipping the digest spares one scrypt run per value when the rows are going to be dropped.
  auto value_digest = [&](const tree::Tree& v) { return identities ? internal::ValueDigest(salt, v) : std::string(); };
  // Must see the node before it is redacted, because CredentialFields reports what it holds. The
  // identity is taken from the public form instead, so a restore can recompute it from the
  // document alone.
  auto node_row = [&](std::string kind, std::string name, const node::Node& n) {
    return Omission{std::move(kind), std::move(name),
                    identities ? internal::Digest(salt, AsTree(internal::PublicNode(n))) : std::string(),
                    n.CredentialFields()};
  };
  for (auto& m : d.modules) {
    if (m.url.empty()) continue;
    // The row is written before the address is cleared, since the digest needs the value; the same
    // order holds throughout this function.
    rows.push_back({"module", m.name, value_digest(m.url), {}});
    m.url.clear();
  }
  profile::Profile& p = d.profile;
  for (auto& e : p.proxies) {
    rows.push_back(node_row("node", e.node.name, e.node));
    e.node = internal::PublicNode(e.node);
  }
  for (auto& l : p.listeners) {
    for (auto& u : l.users) {
      // No row for an empty password, and Prepare takes the missing row to mean that nothing was
      // removed.
      if (u.password.empty()) continue;
      rows.push_back({"listener_user", l.name + " / " + u.username, value_digest(u.password), {}});
      u.password.clear();
    }
  }
  for (auto& o : p.overrides) {
    if (!o.nodes) continue;
    for (auto& e : o.nodes->add) {
      rows.push_back(node_row("override_node", o.name + " / " + e.node.name, e.node));
      e.node = internal::PublicNode(e.node);
    }
    for (std::size_t k = 0; k < o.nodes->patch.size(); ++k) {
      auto& patch = o.nodes->patch[k];
      const std::string where = strfmt::Sprintf("%s / patch %d", o.name, k);
      if (auto headers = internal::PatchHeaders(patch)) {
        rows.push_back({"override_headers", where, value_digest(AsTree(*headers)), {}});
        tree::Tree blank = tree::Tree::object();
        // Names are kept with empty values, so a reader still sees which headers the patch sets.
        for (const auto& [name, value] : *headers) blank[name] = "";
        auto set = patch.set;
        set[std::string(kHeadersKey)] = blank;
        patch.set = std::move(set);
      }
      // Starts after the headers have been replaced, because that assignment exchanges the
      // container iterated here.
      for (auto& [key, value] : patch.set) {
        if (key == kHeadersKey || !IsPatchSecret(key)) continue;
        rows.push_back({"override_field", where + " / " + key, value_digest(value), {}});
        // The value becomes an empty string whatever its type was, which is the form the restore
        // insists on.
        value = "";
      }
    }
  }
  for (auto& s : p.subscriptions) {
    // Written even when the address is empty, because Prepare refuses a subscription without a
    // row. Rule sets follow the same rule.
    rows.push_back({"subscription", s.name, value_digest(s.url), {}});
    s.url.clear();
  }
  for (auto& r : p.rule_sets) {
    rows.push_back({"rule_set", r.name, value_digest(r.url), {}});
    r.url.clear();
  }
  // Only settings with a scheme are removed and recorded; a plain server address stays as it is.
  for (auto& [key, value] : internal::URLFields(p)) {
    if (!internal::HasScheme(*value)) continue;
    rows.push_back({"url", key, value_digest(*value), {}});
    value->clear();
  }
}

}  // namespace

// Builds the full document first and redacts it afterwards. A failure of ExportFull is returned
// unchanged, as is the document when secrets are wanted.
failure::Result<Document> Export(const profile::Profile& p, const std::optional<Selections>& selected,
                                 const std::vector<Module>& modules, bool include_secrets) {
  auto d = ExportFull(p, selected, modules);
  if (!d || include_secrets) return d;
  // Prepare reads this flag to decide whether omission rows are expected or forbidden, so it must
  // change together with the redaction.
  d->includes_secrets = false;
  Redact(*d, true);
  return d;
}

namespace internal {

// Redacts a copy and leaves p untouched. The omission rows are discarded with the temporary
// document, so no digests are computed and no salt is needed.
profile::Profile PublicProfile(const profile::Profile& p) {
  Document d;
  d.profile = p;
  Redact(d, false);
  return std::move(d.profile);
}

}  // namespace internal

}  // namespace ostrel::backup
