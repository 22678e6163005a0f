// Subscription bodies and the parts of a Clash document that are read.

#include "internal/node/subscription.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/netaddr/addr.h"
#include "internal/node/share.h"
#include "internal/node/text.h"
#include "internal/strfmt/format.h"
#include "internal/node/surge.h"
#include "internal/surgeconf/surgeconf.h"
#include "internal/text/text.h"

namespace ostrel::node {
namespace {

using strfmt::Errorf;
using strfmt::Sprintf;

constexpr std::size_t kItemBytes = 40;

bool IsHostPort(std::string_view s) {
  auto hp = netaddr::SplitHostPort(s);
  return hp && !hp->host.empty() && netaddr::ParsePort(hp->port).has_value();
}

// A share line as a skipped item shows it: what stands up to "://" and the
// host:port only, the user information as "***" (it holds the password or
// UUID), and "..." for whatever followed; at most 40 bytes before the "...".
// A link whose address part is not a plain host:port (a base64 body, as in
// vmess and legacy ss links) shows "***" in its place. A line without "://"
// is shown as it is, cut alike.
std::string SkippedLine(std::string_view line) {
  std::string shown;
  bool cut = false;
  const std::size_t sep = line.find("://");
  if (sep != std::string_view::npos) {
    const std::string_view rest = line.substr(sep + 3);
    const std::string_view head = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t at = head.rfind('@');
    const std::string_view after = at == std::string_view::npos ? rest : rest.substr(at + 1);
    const std::string_view hostport = after.substr(0, after.find_first_of("/?#"));
    shown.assign(line.substr(0, sep + 3));
    if (at != std::string_view::npos) {
      shown += "***@";
      shown += hostport;
    } else if (IsHostPort(hostport)) {
      shown += hostport;
    } else {
      shown += "***";
    }
    cut = hostport.size() < after.size();
  } else {
    shown.assign(line);
  }
  if (shown.size() > kItemBytes) {
    shown.resize(kItemBytes);
    cut = true;
  }
  if (cut) shown += "...";
  return shown;
}

bool LooksLikeClash(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    if (body.substr(start, end - start).starts_with("proxies:")) return true;
    start = end + 1;
  }
  return false;
}

failure::Status ReadClash(tree::Tree& doc, ClashConfig& cfg);

// Top-level keys of a Clash document other than "proxies": a configuration
// template or a rule-provider file has some of them and no proxies.
bool LooksLikeClashWithoutProxies(std::string_view body) {
  static constexpr std::string_view kKeys[] = {
      "proxy-groups:", "proxy-providers:", "rules:",     "rule-providers:", "payload:",
      "mixed-port:",   "socks-port:",      "port:",      "redir-port:",     "allow-lan:",
      "mode:",         "log-level:",       "dns:",       "tun:",            "external-controller:"};
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    for (std::string_view key : kKeys) {
      if (line.starts_with(key)) return true;
    }
    start = end + 1;
  }
  return false;
}

// A YAML stream of several documents, each a list of proxies ("- name:",
// "- {name: ...}") or a Clash document.
bool LooksLikeYAMLStream(std::string_view body) {
  bool separator = false, entry = false;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---" || line.starts_with("--- ")) separator = true;
    if (line.starts_with("- name:") || line.starts_with("- {") || line.starts_with("proxies:")) entry = true;
    start = end + 1;
  }
  return separator && entry;
}

void ReadEntries(std::vector<ClashProxy>& proxies, ImportResult& result) {
  result.nodes.reserve(result.nodes.size() + proxies.size());
  for (ClashProxy& entry : proxies) {
    auto n = FromClash(entry);
    if (n) {
      result.nodes.push_back(std::move(*n));
    } else {
      result.skipped.push_back({clash::Str(entry, "name"), std::move(n.error().message)});
    }
    entry = nullptr;
  }
}

// Several documents: the proxies of every one that holds some, in order; a
// document that holds none, or that does not read, is a skipped item.
failure::Result<ImportResult> ParseClashStream(std::vector<tree::Tree> docs) {
  ImportResult result;
  result.format = "clash";
  bool any = false;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    tree::Tree& doc = docs[i];
    const std::string item = Sprintf("YAML document %d", i + 1);
    if (doc.is_null()) continue;
    std::vector<ClashProxy> proxies;
    if (doc.is_array() && std::all_of(doc.begin(), doc.end(), [](const tree::Tree& e) { return e.is_object(); })) {
      proxies = std::move(doc.get_ref<tree::Tree::array_t&>());
    } else if (doc.is_object() && doc.contains("proxies")) {
      ClashConfig cfg;
      if (auto s = ReadClash(doc, cfg); !s) {
        result.skipped.push_back({item, Errorf("clash yaml: %w", s.error()).message});
        continue;
      }
      proxies = std::move(cfg.proxies);
    } else {
      result.skipped.push_back({item, "holds no proxies; it is left out"});
      continue;
    }
    any = true;
    ReadEntries(proxies, result);
  }
  if (!any) return std::unexpected(Errorf("subscription has no proxies"));
  return result;
}

failure::Result<ImportResult> ParseClashProxies(std::string_view document) {
  auto docs = tree::ReadYAMLDocuments(document);
  if (!docs) return std::unexpected(Errorf("clash yaml: %w", docs.error()));
  std::size_t non_empty = 0;
  for (const auto& d : *docs) non_empty += d.is_null() ? 0 : 1;
  if (non_empty > 1) return ParseClashStream(std::move(*docs));
  tree::Tree doc;
  for (auto& d : *docs) {
    if (!d.is_null()) doc = std::move(d);
  }
  if (doc.is_object() && !doc.contains("proxies")) return std::unexpected(Errorf("subscription has no proxies"));
  ClashConfig config;
  if (auto s = ReadClash(doc, config); !s) return std::unexpected(Errorf("clash yaml: %w", s.error()));
  ImportResult result;
  result.format = "clash";
  std::vector<ClashProxy> proxies = std::move(config.proxies);
  config = ClashConfig{};  // the rest of the document is not needed here
  ReadEntries(proxies, result);
  return result;
}

// Reads each line of `links` that is not a comment into `result`. A line
// without "://" that decodes from base64 to links is a whole list written
// on one line, as lists joined by some providers are; its links are read
// in its place (one level deep).
void ReadLinkLines(std::string_view links, bool lists_inside, ImportResult& result) {
  std::size_t start = 0;
  while (start <= links.size()) {
    std::size_t end = links.find('\n', start);
    if (end == std::string_view::npos) end = links.size();
    const std::string_view line = text::TrimSpace(links.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (lists_inside && line.find("://") == std::string_view::npos) {
      if (auto list = DecodeB64(line); list && list->find("://") != std::string::npos) {
        ReadLinkLines(*list, false, result);
        continue;
      }
    }
    auto n = ParseURI(line);
    if (n) {
      result.nodes.push_back(std::move(*n));
    } else {
      result.skipped.push_back({SkippedLine(line), std::move(n.error().message)});
    }
  }
}

failure::Result<ImportResult> ParseLinks(std::string_view links) {
  ImportResult result;
  result.format = "uri-list";
  std::size_t lines = 1;
  for (std::size_t at = links.find('\n'); at != std::string_view::npos; at = links.find('\n', at + 1)) ++lines;
  result.nodes.reserve(lines);
  ReadLinkLines(links, true, result);
  if (result.nodes.empty() && result.skipped.empty()) return std::unexpected(Errorf("subscription has no entries"));
  return result;
}

// Moves the value of `key` out of `doc` when present; `path` names it in
// failures. A list value must hold only objects.
failure::Status TakeListOfMaps(tree::Tree& doc, std::string_view key, std::string_view path,
                               std::vector<tree::Tree>& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return failure::Ok();
  tree::Tree& v = *it;
  if (v.is_null()) {
    out.clear();
  } else {
    if (!v.is_array()) return std::unexpected(tree::CannotRead(path, v, "a list"));
    auto& items = v.get_ref<tree::Tree::array_t&>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_object()) {
        return std::unexpected(tree::CannotRead(Sprintf("%s[%d]", path, i), items[i], "a map"));
      }
    }
    out = std::move(items);
  }
  doc.erase(it);
  return failure::Ok();
}

failure::Status TakeMapOfMaps(tree::Tree& doc, std::string_view key, std::map<std::string, tree::Tree>& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return failure::Ok();
  tree::Tree& v = *it;
  out.clear();
  if (!v.is_null()) {
    if (!v.is_object()) return std::unexpected(tree::CannotRead(key, v, "a map"));
    for (auto& [name, value] : v.get_ref<tree::Tree::object_t&>()) {
      if (!value.is_null() && !value.is_object()) {
        return std::unexpected(tree::CannotRead(Sprintf("%s.%s", key, name), value, "a map"));
      }
      out.insert_or_assign(name, std::move(value));
    }
  }
  doc.erase(it);
  return failure::Ok();
}

// Moves a list of texts at `key` out of `doc`; any other value stays for
// the decoder, which reads it as it reads every field.
void TakeTexts(tree::Tree& doc, std::string_view key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return;
  auto& items = it->get_ref<tree::Tree::array_t&>();
  if (!std::all_of(items.begin(), items.end(), [](const tree::Tree& t) { return t.is_string(); })) return;
  out.clear();
  out.reserve(items.size());
  for (tree::Tree& t : items) out.push_back(std::move(t.get_ref<std::string&>()));
  doc.erase(it);
}

void TakeTree(tree::Tree& doc, std::string_view key, tree::Tree& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  out = std::move(*it);
  doc.erase(it);
}

failure::Status ReadClash(tree::Tree& doc, ClashConfig& cfg) {
  if (doc.is_object()) {
    // The unconverted parts are moved out of the document rather than copied.
    if (auto s = TakeListOfMaps(doc, "proxies", "proxies", cfg.proxies); !s) return s;
    if (auto s = TakeListOfMaps(doc, "proxy-groups", "proxy-groups", cfg.proxy_groups); !s) return s;
    if (auto s = TakeListOfMaps(doc, "listeners", "listeners", cfg.listeners); !s) return s;
    if (auto s = TakeMapOfMaps(doc, "rule-providers", cfg.rule_providers); !s) return s;
    TakeTexts(doc, "rules", cfg.rules);
    TakeTree(doc, "hosts", cfg.hosts);
    TakeTree(doc, "proxy-providers", cfg.proxy_providers);
    TakeTree(doc, "allow-lan", cfg.allow_lan);
    if (auto dns = doc.find("dns"); dns != doc.end() && dns->is_object()) {
      TakeTree(*dns, "nameserver-policy", cfg.dns.nameserver_policy);
    }
  }
  return tree::DecodeInto(doc, cfg);
}

}  // namespace

failure::Result<ClashConfig> ParseClash(std::string_view document) {
  auto doc = tree::ReadYAML(document);
  if (!doc) return std::unexpected(Errorf("clash yaml: %w", doc.error()));
  ClashConfig cfg;
  if (auto s = ReadClash(*doc, cfg); !s) return std::unexpected(Errorf("clash yaml: %w", s.error()));
  return cfg;
}

failure::Result<ImportResult> ParseSubscription(std::string_view body) {
  if (body.size() >= 3 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = text::TrimSpace(body);
  if (body.empty()) return std::unexpected(Errorf("subscription is empty"));
  // A Surge text has a "[...]" header or a "name = protocol, ..." line; the
  // test is skipped for bodies that hold neither "[" nor "," (base64).
  const bool maybe_surge = std::any_of(body.begin(), body.end(), [](char c) { return c == '[' || c == ','; });
  if (maybe_surge && surgeconf::LooksLike(body)) return ParseSurgeProxies(body);
  if (LooksLikeClash(body) || LooksLikeYAMLStream(body)) return ParseClashProxies(body);
  if (LooksLikeClashWithoutProxies(body)) {
    // Read only to be sure it is YAML; a link list never reads as a mapping.
    if (auto doc = tree::ReadYAML(body); doc && doc->is_object()) {
      return std::unexpected(Errorf("subscription has no proxies"));
    }
  }
  if (body.find("://") != std::string_view::npos) return ParseLinks(body);
  std::string compact;
  std::string_view encoded = body;
  if (auto space = std::find_if(body.begin(), body.end(), text::IsAsciiSpace); space != body.end()) {
    compact.reserve(body.size());
    compact.append(body.begin(), space);
    std::copy_if(space, body.end(), std::back_inserter(compact), [](char c) { return !text::IsAsciiSpace(c); });
    encoded = compact;
  }
  auto decoded = DecodeB64(encoded);
  failure::Result<ImportResult> whole =
      decoded ? ParseLinks(*decoded)
              : failure::Result<ImportResult>(
                    std::unexpected(Errorf("subscription is neither share links, base64 nor Clash YAML")));
  // Lines that are base64 lists of their own do not decode as one text.
  if (compact.empty() || (whole && !whole->nodes.empty())) return whole;
  auto by_line = ParseLinks(body);
  if (by_line && !by_line->nodes.empty()) return by_line;
  return whole;
}

std::vector<Node> Dedupe(const std::vector<Node>& nodes, std::unordered_set<std::string>* taken) {
  std::unordered_set<std::string> local;
  std::unordered_set<std::string>& names = taken != nullptr ? *taken : local;
  // The next suffix worth trying per name: the ones below it were taken when
  // last tried and names are never given back, so each name's search starts
  // where the last one ended (many nodes sharing one name cost linear time).
  std::unordered_map<std::string, std::int64_t> next_suffix;
  std::vector<Node> out = nodes;
  for (Node& n : out) {
    if (!names.contains(n.name)) {
      names.insert(n.name);
      continue;
    }
    std::int64_t& i = next_suffix.try_emplace(n.name, 2).first->second;
    std::string candidate = Sprintf("%s %d", n.name, i);
    while (names.contains(candidate)) candidate = Sprintf("%s %d", n.name, ++i);
    ++i;
    names.insert(candidate);
    n.name = std::move(candidate);
  }
  return out;
}

}  // namespace ostrel::node
