#ifndef OSTREL_INTERNAL_NODE_SUBSCRIPTION_H_
#define OSTREL_INTERNAL_NODE_SUBSCRIPTION_H_

// Subscription bodies: a Surge text, a Clash YAML document, share links one
// per line, or those links in base64. One bad entry never costs the whole
// body: it becomes a skipped item with its reason.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/clash.h"
#include "internal/node/node.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {

// An entry that was not imported, or imported with a note.
struct SkippedItem {
  // A share line (user information masked, cut to 40 bytes plus "..."), a
  // Clash proxy name, "proxy at line N" for a Surge line, or a Surge proxy
  // name for a note.
  std::string item;
  std::string reason;

  static constexpr auto kFields = std::tuple{
      tree::Always("item", &SkippedItem::item),
      tree::Always("reason", &SkippedItem::reason),
  };
  friend bool operator==(const SkippedItem&, const SkippedItem&) = default;
};

struct ImportResult {
  std::string format;  // "surge", "clash" or "uri-list"
  std::vector<Node> nodes;  // document order
  std::vector<SkippedItem> skipped;

  static constexpr auto kFields = std::tuple{
      tree::Always("format", &ImportResult::format),
      tree::Always("nodes", &ImportResult::nodes),
      tree::Omitempty("skipped", &ImportResult::skipped),
  };
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// The `dns` keys of a Clash document that the program reads.
struct ClashDNS {
  // Kept as read: keys in document order, values of any shape.
  tree::Tree nameserver_policy;
  std::vector<std::string> fake_ip_filter;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("nameserver-policy", &ClashDNS::nameserver_policy),
      tree::Omitempty("fake-ip-filter", &ClashDNS::fake_ip_filter),
  };
  friend bool operator==(const ClashDNS&, const ClashDNS&) = default;
};

// The parts of a Clash YAML document that the program reads; every other key
// is ignored.
struct ClashConfig {
  std::string mode;
  std::vector<ClashProxy> proxies;      // each an object
  std::vector<tree::Tree> proxy_groups;  // each an object
  std::vector<std::string> rules;
  std::map<std::string, tree::Tree> rule_providers;  // each value an object
  std::vector<tree::Tree> listeners;  // each an object
  std::map<std::string, std::vector<std::string>> sub_rules;
  // Kept as read: keys in document order, values a text or a list.
  tree::Tree hosts;
  ClashDNS dns;
  // Kept as read, of any shape: the importer decides what it can take.
  tree::Tree proxy_providers;
  tree::Tree allow_lan;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("mode", &ClashConfig::mode),
      tree::Omitempty("proxies", &ClashConfig::proxies),
      tree::Omitempty("proxy-groups", &ClashConfig::proxy_groups),
      tree::Omitempty("rules", &ClashConfig::rules),
      tree::Omitempty("rule-providers", &ClashConfig::rule_providers),
      tree::Omitempty("listeners", &ClashConfig::listeners),
      tree::Omitempty("sub-rules", &ClashConfig::sub_rules),
      tree::Omitempty("hosts", &ClashConfig::hosts),
      tree::Omitempty("dns", &ClashConfig::dns),
      tree::Omitempty("proxy-providers", &ClashConfig::proxy_providers),
      tree::Omitempty("allow-lan", &ClashConfig::allow_lan),
  };
  friend bool operator==(const ClashConfig&, const ClashConfig&) = default;
};

// Recognises the form of a subscription body and reads every entry it can.
// Failures: "subscription is empty", "subscription is neither share links,
// base64 nor Clash YAML", "subscription has no entries", "clash yaml: ...",
// and the Surge reader's failures for a whole Surge text.
failure::Result<ImportResult> ParseSubscription(std::string_view body);

// Reads a Clash YAML document. Bad YAML, or a known key whose value has
// another shape, fails the whole document with "clash yaml: %w".
failure::Result<ClashConfig> ParseClash(std::string_view document);

// A copy of `nodes` with unique names: a name already taken gets " 2", " 3",
// ... appended to the name the node came with. `taken` (may be null) holds
// the names in use before and gains every name handed out.
std::vector<Node> Dedupe(const std::vector<Node>& nodes, std::unordered_set<std::string>* taken = nullptr);

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_SUBSCRIPTION_H_
