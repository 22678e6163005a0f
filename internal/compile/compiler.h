#ifndef OSTREL_INTERNAL_COMPILE_COMPILER_H_
#define OSTREL_INTERNAL_COMPILE_COMPILER_H_

// The working state of one compilation, shared by the compile sources.
// Not part of the package's interface.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/compile/compile.h"
#include "internal/compile/nodes.h"
#include "internal/profile/dns.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"

namespace ostrel::compile {

// One rule to compile: where it came from and the sub-rule table it sits in.
struct RuleEntry {
  const profile::Rule* rule = nullptr;  // in Resolved, or made by the compiler
  int origin = -1;                      // index of the main rule, -1 for listener rules
  std::string table;                    // innermost sub-rule table; empty for main rules
};

// Hosts entries that share one alias target.
struct AliasGroup {
  std::string target;
  std::vector<const profile::HostEntry*> entries;
  tree::Tree names;  // the names the entries hold (HeldNames), as one condition
};

// The alias groups of a hosts list, in order of first appearance.
std::vector<AliasGroup> AliasGroups(const std::vector<profile::HostEntry>& hosts);

// {"domain": exact names, "domain_suffix": the others}; keys only when
// their list is not empty.
tree::Tree NameMatch(const std::vector<const profile::HostEntry*>& entries);

// Conditions on the names that the entries `held` of `hosts` answer: a
// name that an entry before one of them answers otherwise (an alias before
// an address entry; an address or another alias before an alias entry)
// stays that entry's, as the table's order (exact names first, then longer
// domains) decides. Entries nothing before them overlaps share one condition.
std::vector<tree::Tree> HeldNames(const std::vector<profile::HostEntry>& hosts,
                                  const std::vector<const profile::HostEntry*>& held);

// Route rules routing the alias names to their target: one per group, the
// condition (when given) AND-ed in, "override_address" set. Empty unless
// the action is "route".
std::vector<tree::Tree> WithAliases(const std::vector<AliasGroup>& groups, const tree::Tree* condition,
                                    const tree::Tree& action);

// A "resolve" route rule for the names that DNS policies send to a
// non-direct server, AND-ed with the condition; none without names.
std::optional<tree::Tree> PolicyResolve(const tree::Tree* names, const tree::Tree* condition);

// The DNS answer records of a hosts entry: "name. 60 IN A 10.0.0.2".
std::vector<std::string> HostRecords(const std::vector<netaddr::Addr>& addrs, std::string_view type,
                                     std::string_view domain, profile::HostMatch match);

// The hosts DNS rules: predefined answers per entry and record type, then
// one empty answer for every other record type.
std::vector<tree::Tree> HostsDNSRules(const std::vector<profile::HostEntry>& hosts);

// Marks every non-logical object "match_response".
void MatchDNSResponse(tree::Tree& match);

// Caching off wherever the tailnet resolver is used.
void ConfigureQuad100Caching(tree::Tree& dns, tree::Tree& route);

class Compiler {
 public:
  Compiler(const profile::Resolved& resolved, CoreConfigOptions options);

  failure::Result<Result> Run();
  // Each node's refusal (empty: none), and its objects unless `unbuilt`
  // marks it: a node whose record the kept answers hold as it stands is not
  // built here, and needs building only when it was not refused.
  std::vector<std::string> CheckNodes(std::vector<failure::Result<NodeObjects>>& objects, std::vector<char>& unbuilt,
                                      const std::function<void()>& beside) const;

  bool mobile() const;

  // Rule-set tags; each registers its rule set once.
  std::string GeoSite(std::string_view name);
  std::string GeoIP(std::string_view name);
  void AddGeoSet(const std::string& tag, std::string url);
  std::string UserRuleSet(std::string_view name);

  template <class... A>
  void Warn(std::string_view format, const A&... args) {
    result_.warnings.push_back(strfmt::Sprintf(format, args...));
  }
  template <class... A>
  void WarnOnce(const std::string& key, std::string_view format, const A&... args) {
    if (!warned_.insert(key).second) return;
    Warn(format, args...);
  }

  bool HasASNData(const profile::Rule& rule);

  // Inbounds and the rule tables.
  failure::Result<tree::Tree> Inbounds();
  tree::Tree MobileInbounds();
  failure::Result<tree::Tree> ListenerInbounds();
  std::vector<std::string> InboundsWith(const std::function<bool(std::string_view, int)>& test) const;
  tree::Tree InboundMatcher(const profile::Rule& rule);
  const std::vector<RuleEntry>& Entries();
  void ExpandTable(std::vector<RuleEntry>& entries, const std::vector<profile::Rule>& prefix, const std::string& table,
                   int origin);
  std::vector<const profile::Rule*> AllRules() const;
  std::vector<const profile::Rule*> DNSRules() const;
  failure::Result<tree::Tree> GatewayInbounds() const;

  // Group outbounds.
  tree::Tree Group(const profile::ResolvedGroup& group);

  // Route section.
  failure::Result<tree::Tree> Route();
  failure::Result<tree::Tree> Convert(const profile::Rule& rule, bool& process);

  // DNS section and its route-rule builders.
  failure::Result<tree::Tree> DNS();
  failure::Result<tree::Tree> CompilerDNSServer(std::string_view tag, std::string_view address) const;
  failure::Result<std::string> PolicyServer(const std::string& server, tree::Tree& servers,
                                            std::map<std::string, std::string>& tags, const std::string& final_tag);
  failure::Result<std::vector<tree::Tree>> PolicyDNSRules(tree::Tree& servers, const std::string& final_tag);
  std::vector<tree::Tree> ECHResolverRules(tree::Tree& servers);
  std::optional<tree::Tree> DNSIPMatch(const profile::Rule& rule) const;
  std::vector<tree::Tree> FakeIPFilterRules();
  std::optional<tree::Tree> PolicyNames();
  tree::Tree PolicyMatch(const profile::DNSPolicy& policy);
  std::optional<tree::Tree> TailnetDirectRule(const tree::Tree* condition) const;
  std::vector<tree::Tree> TailnetDirectResolves(const tree::Tree* names, const tree::Tree* condition) const;
  std::vector<tree::Tree> DeferredDirectRules(const tree::Tree* names, const tree::Tree* condition) const;

 private:
  bool HasLocalASN(std::string_view value) const;
  void AddTailnetOutbounds(tree::Tree& outbounds, const tree::Tree& endpoints);

  const profile::Resolved& resolved_;
  const profile::Profile& profile_;
  CoreConfigOptions options_;
  Result result_;
  std::vector<int> rule_origins_;  // by route rule, -1 for none; may be shorter than the rules
  std::unordered_map<std::size_t, std::string> rule_tables_;
  std::optional<std::vector<RuleEntry>> rule_entries_;
  std::deque<profile::Rule> made_rules_;  // listener and sub-rule table rules of rule_entries_
  bool browser_inbound_ = false;
  tree::Tree rule_sets_ = tree::Tree::array();
  std::set<std::string, std::less<>> rule_set_tags_;
  std::set<std::string, std::less<>> warned_;
  std::vector<AliasGroup> alias_groups_;
  std::string tailnet_direct_tag_;
  std::string tailnet_resolve_tag_;
  std::string tailnet_policy_tag_;
};

// Whether a rule or a nested condition needs the destination's address.
bool NeedsResolve(const profile::Rule& rule);
// A DIRECT rule whose decision depends on the destination's address.
bool AddressSensitiveDirect(const profile::Rule& rule);

}  // namespace ostrel::compile

#endif  // OSTREL_INTERNAL_COMPILE_COMPILER_H_
