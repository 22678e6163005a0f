#include "internal/export/export.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/b64/b64.h"
#include "internal/compile/nodes.h"
#include "internal/export/yaml.h"
#include "internal/failure/try.h"
#include "internal/node/clash.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::export_ {
namespace {

constexpr std::string_view kMissingCredentialsReason = "it has no password, UUID or key yet";
constexpr std::string_view kPlaceholderComment =
    "Secrets are placeholders (YOUR_PASSWORD, YOUR_UUID, ...): fill them in before use.";

int KeyRank(std::string_view key) {
  if (key == "name") return 0;
  if (key == "type") return 1;
  if (key == "server") return 2;
  if (key == "port") return 3;
  return 4;
}

// A tree with every object's keys in ascending byte order.
tree::Tree SortedKeys(const tree::Tree& t) {
  if (t.is_object()) {
    std::vector<std::pair<std::string, const tree::Tree*>> entries;
    for (const auto& [k, v] : t.items()) entries.emplace_back(k, &v);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    tree::Tree out = tree::Tree::object();
    for (const auto& [k, v] : entries) out[k] = SortedKeys(*v);
    return out;
  }
  if (t.is_array()) {
    tree::Tree out = tree::Tree::array();
    for (const auto& v : t) out.push_back(SortedKeys(v));
    return out;
  }
  return t;
}

}  // namespace

// One Clash proxy entry as a mapping: name, type, server, port, then the
// other keys in byte order; nested values keep the writer's sorted keys.
YAMLNode orderedMap(const tree::Tree& entry) {
  std::vector<std::pair<std::string, const tree::Tree*>> keys;
  if (entry.is_object()) {
    for (const auto& [k, v] : entry.items()) keys.emplace_back(k, &v);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    int ra = KeyRank(a.first);
    int rb = KeyRank(b.first);
    if (ra != rb) return ra < rb;
    return ra == 4 && a.first < b.first;
  });
  YAMLNode out = YAMLNode::Map();
  for (const auto& [k, v] : keys) out.map.emplace_back(k, YAMLNode::FromTree(*v));
  return out;
}

failure::Error ErrMissingCredentials() {
  return failure::Error{std::string(kMissingCredentialsCode),
                        "this node was restored without its password, UUID or key; give them first (import its "
                        "link again)",
                        {}};
}

bool IsMissingCredentials(const failure::Error& e) { return e.code == kMissingCredentialsCode; }

failure::Result<node::ShareLink> Share(bool reveal, const node::Node& n) {
  if (n.missing_credentials) return failure::Fail(ErrMissingCredentials());
  if (reveal) return node::ShareURI(n);
  return node::ShareURI(node::WithPlaceholders(n));
}

failure::Result<Result> Export(const std::vector<Item>& items, std::string_view format, bool reveal) {
  if (format != kFormatClash && format != kFormatCore && format != kFormatLinks) {
    return failure::Fail(strfmt::Sprintf("format %q: want %s", format,
                                         std::string(kFormatClash) + ", " + std::string(kFormatCore) + ", " +
                                             std::string(kFormatLinks)));
  }
  Result r;
  r.format = std::string(format);
  r.secrets = reveal;

  struct Kept {
    const Item* item;
    node::Node copy;
  };
  std::vector<Kept> kept;
  kept.reserve(items.size());
  for (const Item& it : items) {
    if (it.node.missing_credentials) {
      r.skipped.push_back({it.node.name, std::string(kMissingCredentialsReason), std::string(kSkipMissingCredentials)});
      continue;
    }
    kept.push_back({&it, reveal ? it.node : node::WithPlaceholders(it.node)});
  }

  auto record = [&](const Item& it) {
    r.nodes.push_back(it.node.name);
    if (!it.subscription.empty()) r.from_subscription.push_back({it.node.name, it.subscription});
  };

  if (format == kFormatClash) {
    r.filename = kFileClash;
    YAMLNode proxies = YAMLNode::Seq();
    for (const Kept& k : kept) {
      auto entry = node::ToClash(k.copy);
      if (!entry) {
        r.skipped.push_back({k.item->node.name, entry.error().message, std::string(kSkipNoClash)});
        continue;
      }
      YAMLNode m = orderedMap(*entry);
      if (!k.item->subscription.empty()) {
        m.head_comment.push_back(strfmt::Sprintf("from subscription %q: better to share the subscription itself",
                                                 k.item->subscription));
      }
      proxies.seq.push_back(std::move(m));
      record(*k.item);
    }
    YAMLNode doc = YAMLNode::Map();
    doc.map.emplace_back("proxies", std::move(proxies));
    if (!reveal) doc.head_comment.emplace_back(kPlaceholderComment);
    OSTREL_TRY_ASSIGN(auto text, WriteYAML(doc, 2));
    r.content = std::move(text);
    return r;
  }

  if (format == kFormatLinks) {
    r.filename = kFileLinks;
    std::string links;
    for (const Kept& k : kept) {
      auto link = node::ShareURI(k.copy);
      if (!link) {
        r.skipped.push_back({k.item->node.name, link.error().message,
                             std::string(node::IsNoShareLink(link.error()) ? kSkipNoLink : kSkipUnsupported)});
        continue;
      }
      for (const std::string& note : link->notes) r.warnings.push_back(k.item->node.name + ": " + note);
      if (!links.empty()) links.push_back('\n');
      links += link->uri;
      record(*k.item);
    }
    r.content = links.empty() ? std::string() : b64::Encode(links, b64::Alphabet::kStd, true);
    return r;
  }

  r.filename = kFileCore;
  tree::Tree outbounds = tree::Tree::array();
  tree::Tree endpoints = tree::Tree::array();
  for (const Kept& k : kept) {
    auto objects = compile::NodeConfig(k.copy);
    if (!objects) {
      r.skipped.push_back({k.item->node.name, objects.error().message, std::string(kSkipUnsupported)});
      continue;
    }
    for (const std::string& w : objects->warnings) r.warnings.push_back(k.item->node.name + ": " + w);
    for (const tree::Tree& o : objects->outbounds) outbounds.push_back(o);
    if (objects->endpoint) endpoints.push_back(*objects->endpoint);
    record(*k.item);
  }
  tree::Tree doc = tree::Tree::object();
  doc["outbounds"] = std::move(outbounds);
  if (!endpoints.empty()) doc["endpoints"] = std::move(endpoints);
  r.content = tree::WriteJSON(SortedKeys(doc), 2) + "\n";
  return r;
}

}  // namespace ostrel::export_

namespace ostrel::tree {

Tree TreeCodec<export_::NameList>::Encode(const export_::NameList& names, Form) {
  Tree t = Tree::array();
  for (const std::string& n : names) t.push_back(n);
  return t;
}

failure::Status TreeCodec<export_::NameList>::Decode(const Tree& t, export_::NameList& out, const DecodeOptions&,
                                                     std::string_view path) {
  out.clear();
  if (t.is_null()) return failure::Ok();
  if (!t.is_array()) return failure::Fail(CannotRead(path, t, "a list of texts"));
  for (const Tree& v : t) {
    if (!v.is_string()) return failure::Fail(CannotRead(path, v, "a text"));
    out.push_back(v.get<std::string>());
  }
  return failure::Ok();
}

}  // namespace ostrel::tree
