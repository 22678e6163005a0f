#ifndef OSTREL_INTERNAL_PROFILE_PROFILE_H_
#define OSTREL_INTERNAL_PROFILE_PROFILE_H_

// The profile document (profile.yaml): the user's whole routing setup.
//
// Every record is a plain value; its YAML and JSON forms come from the
// `kFields` lists (keys in the listed order, Omitempty fields left out when
// empty). Unknown top-level keys of the YAML file are kept in `extra` and
// written back after every known key, in sorted order; the JSON form never
// shows them (ToJSON, ProfileFromJSON).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/node/node.h"
#include "internal/profile/dns.h"
#include "internal/profile/rule.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {

inline constexpr std::string_view kDefaultMode = "rule";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7890";
inline constexpr std::string_view kDefaultBrowserListen = "127.0.0.1:7891";
// A public connectivity check that answers 204 with an empty body.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

// One element of `proxies` (and of an override's added nodes): a share link
// in `uri`, optionally renamed by `node.name`, or an inline node. Read from
// one mapping holding `uri` beside the node's keys; written as {uri, name}
// when `uri` is set, else as the node alone.
struct ProxyEntry {
  std::string uri;
  node::Node node;

  // The entry's node: the parsed link (renamed when `node.name` is set), or
  // the inline node after its check.
  failure::Result<node::Node> Resolve() const;

  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

struct RenameRule {
  std::string pattern;
  std::string replace;

  static constexpr auto kFields = std::tuple{
      tree::Always("pattern", &RenameRule::pattern),
      tree::Always("replace", &RenameRule::replace),
  };
  friend bool operator==(const RenameRule&, const RenameRule&) = default;
};

struct Subscription {
  std::string name;
  std::string url;
  std::string interval;  // duration text
  std::string filter;    // regular expression on node names
  std::string exclude;
  std::vector<RenameRule> rename;
  bool flag = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Subscription::name),
      tree::Always("url", &Subscription::url),
      tree::Omitempty("interval", &Subscription::interval),
      tree::Omitempty("filter", &Subscription::filter),
      tree::Omitempty("exclude", &Subscription::exclude),
      tree::Omitempty("rename", &Subscription::rename),
      tree::Omitempty("flag", &Subscription::flag),
  };
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Group {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance, smart
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string filter;
  bool include_all = false;
  std::string country;
  std::string pick;      // "" or "speed"
  std::string strategy;  // load-balance: round-robin, consistent-hashing
  std::string url;
  std::string interval;  // duration text
  std::int64_t tolerance = 0;
  std::int64_t timeout = 0;  // milliseconds

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Group::name),
      tree::Always("type", &Group::type),
      tree::Omitempty("proxies", &Group::proxies),
      tree::Omitempty("use", &Group::use),
      tree::Omitempty("filter", &Group::filter),
      tree::Omitempty("include_all", &Group::include_all),
      tree::Omitempty("country", &Group::country),
      tree::Omitempty("pick", &Group::pick),
      tree::Omitempty("strategy", &Group::strategy),
      tree::Omitempty("url", &Group::url),
      tree::Omitempty("interval", &Group::interval),
      tree::Omitempty("tolerance", &Group::tolerance),
      tree::Omitempty("timeout", &Group::timeout),
  };
  friend bool operator==(const Group&, const Group&) = default;
};

struct RuleSet {
  std::string name;
  std::string url;
  std::string format;    // list, binary, source
  std::string interval;  // duration text

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &RuleSet::name),
      tree::Always("url", &RuleSet::url),
      tree::Omitempty("format", &RuleSet::format),
      tree::Omitempty("interval", &RuleSet::interval),
  };
  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

struct ListenerUser {
  std::string username;
  std::string password;  // secret

  static constexpr auto kFields = std::tuple{
      tree::Always("username", &ListenerUser::username),
      tree::Always("password", &ListenerUser::password),
  };
  friend bool operator==(const ListenerUser&, const ListenerUser&) = default;
};

struct Listener {
  std::string name;
  std::string type;    // mixed, socks, http
  std::string listen;  // host:port
  std::vector<ListenerUser> users;
  std::string rules;   // a sub-rule table
  std::string policy;  // one policy for every connection

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Listener::name),
      tree::Always("type", &Listener::type),
      tree::Always("listen", &Listener::listen),
      tree::Omitempty("users", &Listener::users),
      tree::Omitempty("rules", &Listener::rules),
      tree::Omitempty("policy", &Listener::policy),
  };
  friend bool operator==(const Listener&, const Listener&) = default;
};

struct Gateway {
  bool enabled = false;
  std::vector<std::string> interfaces;
  std::vector<std::string> exclude_mac;
  std::string dns_listen;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &Gateway::enabled),
      tree::Omitempty("interfaces", &Gateway::interfaces),
      tree::Omitempty("exclude_mac", &Gateway::exclude_mac),
      tree::Omitempty("dns_listen", &Gateway::dns_listen),
  };
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct NetworkPolicy {
  std::string name;
  netinfo::Matcher match;
  std::string mode;
  std::map<std::string, std::string> select;  // group -> member

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &NetworkPolicy::name),
      tree::Always("match", &NetworkPolicy::match),
      tree::Omitempty("mode", &NetworkPolicy::mode),
      tree::Omitempty("select", &NetworkPolicy::select),
  };
  friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

struct Android {
  std::string per_app;  // off, include, exclude
  std::vector<std::string> apps;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("per_app", &Android::per_app),
      tree::Omitempty("apps", &Android::apps),
  };
  friend bool operator==(const Android&, const Android&) = default;
};

// --- Override records ---

// Server keys a node patch's headers are limited to. Absent (every matched
// node) differs from empty (no node): only an absent list is left out.
struct ServerList {
  std::optional<std::vector<std::string>> keys;

  bool IsZero() const { return !keys.has_value(); }
  friend bool operator==(const ServerList&, const ServerList&) = default;
};

struct NodePatch {
  std::string match;
  std::map<std::string, tree::Tree> set;
  std::string via;
  ServerList servers;

  static constexpr auto kFields = std::tuple{
      tree::Always("match", &NodePatch::match),
      tree::Omitempty("set", &NodePatch::set),
      tree::Omitempty("via", &NodePatch::via),
      tree::Omitempty("servers", &NodePatch::servers),
  };
  friend bool operator==(const NodePatch&, const NodePatch&) = default;
};

struct OverrideNodes {
  std::vector<std::string> remove;
  std::vector<NodePatch> patch;
  std::vector<ProxyEntry> add;
  std::map<std::string, std::string> via;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("remove", &OverrideNodes::remove),
      tree::Omitempty("patch", &OverrideNodes::patch),
      tree::Omitempty("add", &OverrideNodes::add),
      tree::Omitempty("via", &OverrideNodes::via),
  };
  friend bool operator==(const OverrideNodes&, const OverrideNodes&) = default;
};

struct MemberOps {
  std::vector<std::string> prepend;
  std::vector<std::string> append;
  std::vector<std::string> delete_;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("prepend", &MemberOps::prepend),
      tree::Omitempty("append", &MemberOps::append),
      tree::Omitempty("delete", &MemberOps::delete_),
  };
  friend bool operator==(const MemberOps&, const MemberOps&) = default;
};

struct OverrideGroups {
  std::vector<Group> prepend;
  std::vector<Group> append;
  std::vector<std::string> delete_;
  std::map<std::string, MemberOps> members;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("prepend", &OverrideGroups::prepend),
      tree::Omitempty("append", &OverrideGroups::append),
      tree::Omitempty("delete", &OverrideGroups::delete_),
      tree::Omitempty("members", &OverrideGroups::members),
  };
  friend bool operator==(const OverrideGroups&, const OverrideGroups&) = default;
};

struct OverrideRules {
  std::vector<std::string> prepend;
  std::vector<std::string> append;
  std::vector<std::string> delete_;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("prepend", &OverrideRules::prepend),
      tree::Omitempty("append", &OverrideRules::append),
      tree::Omitempty("delete", &OverrideRules::delete_),
  };
  friend bool operator==(const OverrideRules&, const OverrideRules&) = default;
};

struct Override {
  std::string name;
  std::string scope;  // "all" or "subscription:<name>"
  std::optional<bool> enabled;  // absent means on
  std::optional<OverrideNodes> nodes;
  std::optional<OverrideGroups> groups;
  std::optional<OverrideRules> rules;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Override::name),
      tree::Always("scope", &Override::scope),
      tree::Omitempty("enabled", &Override::enabled),
      tree::Omitempty("nodes", &Override::nodes),
      tree::Omitempty("groups", &Override::groups),
      tree::Omitempty("rules", &Override::rules),
  };
  friend bool operator==(const Override&, const Override&) = default;
};

// --- The profile ---

struct Profile {
  std::string mode;  // rule, global, direct
  std::string global;
  std::string lines_from;
  std::string listen;
  std::string socks_listen;
  std::string http_listen;
  bool allow_lan = false;
  bool tun = false;
  std::string tun_stack;
  std::int64_t tun_mtu = 0;
  std::optional<bool> tun_strict_route;  // unset counts as on
  std::optional<bool> ipv6;              // unset counts as on
  bool tun_preserve_tailscale = false;
  std::optional<bool> fake_ip;  // unset counts as on
  std::vector<std::string> fake_ip_filter;
  std::string test_url;
  DNS dns;
  std::vector<ProxyEntry> proxies;
  std::vector<Subscription> subscriptions;
  std::vector<Group> groups;
  std::vector<RuleSet> rule_sets;
  std::string browser_listen;
  std::vector<std::string> rules;
  std::vector<Listener> listeners;
  std::map<std::string, std::vector<std::string>> sub_rules;
  std::map<std::string, std::string> nicknames;
  std::map<std::string, std::string> via;  // node -> the policy it connects through
  std::vector<NetworkPolicy> network_policies;
  std::optional<Android> android;
  std::optional<Gateway> gateway;
  std::vector<Override> overrides;
  // Unknown top-level keys of the YAML file, an object.
  tree::Tree extra = tree::Tree::object();

  static constexpr auto kFields = std::tuple{
      tree::Always("mode", &Profile::mode),
      tree::Omitempty("global", &Profile::global),
      tree::Omitempty("lines_from", &Profile::lines_from),
      tree::Always("listen", &Profile::listen),
      tree::Omitempty("socks_listen", &Profile::socks_listen),
      tree::Omitempty("http_listen", &Profile::http_listen),
      tree::Omitempty("allow_lan", &Profile::allow_lan),
      tree::Omitempty("tun", &Profile::tun),
      tree::Omitempty("tun_stack", &Profile::tun_stack),
      tree::Omitempty("tun_mtu", &Profile::tun_mtu),
      tree::Omitempty("tun_strict_route", &Profile::tun_strict_route),
      tree::Omitempty("ipv6", &Profile::ipv6),
      tree::Omitempty("tun_preserve_tailscale", &Profile::tun_preserve_tailscale),
      tree::Omitempty("fake_ip", &Profile::fake_ip),
      tree::Omitempty("fake_ip_filter", &Profile::fake_ip_filter),
      tree::Omitempty("test_url", &Profile::test_url),
      tree::Always("dns", &Profile::dns),
      tree::Always("proxies", &Profile::proxies),
      tree::Omitempty("subscriptions", &Profile::subscriptions),
      tree::Always("groups", &Profile::groups),
      tree::Omitempty("rule_sets", &Profile::rule_sets),
      tree::Omitempty("browser_listen", &Profile::browser_listen),
      tree::Always("rules", &Profile::rules),
      tree::Omitempty("listeners", &Profile::listeners),
      tree::Omitempty("sub_rules", &Profile::sub_rules),
      tree::Omitempty("nicknames", &Profile::nicknames),
      tree::Omitempty("via", &Profile::via),
      tree::Omitempty("network_policies", &Profile::network_policies),
      tree::Omitempty("android", &Profile::android),
      tree::Omitempty("gateway", &Profile::gateway),
      tree::Omitempty("overrides", &Profile::overrides),
      tree::Extra(&Profile::extra),
  };

  // Fills the defaults of a loaded profile and normalises the DNS section.
  void ApplyDefaults();

  // The YAML document: known keys in order, then the extra keys sorted.
  failure::Result<std::string> Marshal() const;

  // Writes the YAML document atomically (a ".tmp" sibling flushed to disk,
  // renamed over `path`, the folder flushed), mode 0600, creating the folder
  // with mode 0700.
  failure::Status Save(const std::filesystem::path& path) const;

  // An independent deep copy equal to what writing the YAML document and
  // reading it back gives: defaults applied again, extra keys kept, keys
  // that the document does not carry (node fields beside a share link)
  // dropped.
  Profile Clone() const;

  // The first group of type "select", or empty.
  std::string MainGroup() const;

  // TUN or an enabled gateway, mode not "direct", fake_ip unset or true.
  bool UsesFakeIP() const;

  // The JSON form: the same keys without the extra keys.
  tree::Tree ToJSON() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Reads profile.yaml; a read failure is returned unchanged (code
// "not_found" for a missing file).
failure::Result<Profile> Load(const std::filesystem::path& path);

// Decodes a YAML document and applies the defaults. Failure: "profile yaml:
// <reason>".
failure::Result<Profile> Parse(std::string_view yaml);

// Decodes the JSON form (API bodies): no extra keys, no defaults.
failure::Result<Profile> ProfileFromJSON(const tree::Tree& json);

}  // namespace ostrel::profile

namespace ostrel::tree {

template <>
struct TreeCodec<profile::ProxyEntry> {
  static Tree Encode(const profile::ProxyEntry& e, Form form);
  static failure::Status Decode(const Tree& t, profile::ProxyEntry& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const profile::ProxyEntry& e) {
    return e.uri.empty() && e.node == node::Node{};
  }
};

template <>
struct TreeCodec<profile::ServerList> {
  static Tree Encode(const profile::ServerList& s, Form form);
  static failure::Status Decode(const Tree& t, profile::ServerList& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const profile::ServerList& s) { return s.IsZero(); }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_PROFILE_PROFILE_H_
