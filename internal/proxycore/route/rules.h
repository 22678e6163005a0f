#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_RULES_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_RULES_H_

// The rule list: the document's "route.rules" matched against a
// connection's metadata, with the rule sets they name. The helpers that fill
// metadata are in process.h and sniff.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::ruleset {
class Manager;
}

namespace ostrel::proxycore::route {

// A rule's action, parsed when the rules are built.
struct Action {
  enum class Kind { kRoute, kReject, kSniff, kHijackDNS, kResolve };
  enum class RejectMethod { kDefault, kDrop };
  enum class Sniffer { kHTTP, kTLS, kQUIC, kDNS };
  Kind kind = Kind::kRoute;
  std::string outbound;             // kRoute: outbound tag
  std::string override_address;     // kRoute: "override_address" when set
  std::uint16_t override_port = 0;  // kRoute: "override_port" when set
  RejectMethod reject_method = RejectMethod::kDefault;                 // kReject: "method"
  std::vector<Sniffer> sniffers;                                       // kSniff: as listed (empty = all)
  adapter::DomainStrategy strategy = adapter::DomainStrategy::kAsIs;  // kResolve: "strategy"
  std::string server;               // kResolve: "server"
  bool disable_cache = false;       // kResolve: "disable_cache"
  bool disable_optimistic_cache = false;  // kResolve: "disable_optimistic_cache"

  bool Sniffs(Sniffer s) const {
    return sniffers.empty() || std::find(sniffers.begin(), sniffers.end(), s) != sniffers.end();
  }
  // "route(proxy)", "reject(default)", "sniff", "hijack-dns", "resolve".
  std::string Text() const;
};

// A compiled rule set: answers whether a connection matches any of its rules.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual bool Match(const adapter::Metadata& md) const = 0;
  // Match with `host`, md.Host() already normalized (NormalizeHost), and
  // for a DNS query its record type.
  virtual bool MatchIn(const adapter::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const {
    (void)host;
    (void)qtype;
    return Match(md);
  }
  // Whether some rule of the set reads process_name/process_path.
  virtual bool NeedsProcess() const { return false; }
};

// Compiles the "rules" list of a rule set (the rules of an inline set, or of a
// rule-set file's source form) into a matcher; failures name the key path
// starting at `path` ("rules[2].domain_regex: ...").
failure::Result<std::unique_ptr<RuleSetMatcher>> CompileRuleSet(const tree::Tree& rules,
                                                                 const std::string& path);

// Looks up the matcher of a rule set by tag.
class RuleSetProvider {
 public:
  virtual ~RuleSetProvider() = default;
  // Returns nullptr when the tag is unknown.
  virtual const RuleSetMatcher* Find(std::string_view tag) const = 0;
};

class RuleList {
 public:
  // Builds from the document's "route" object, taking every rule set a rule
  // names from `sets`, the rule-set manager made from the same object.
  // Failures name the key path ("route.rules[3].ip_cidr[0]: ...").
  static failure::Result<std::unique_ptr<RuleList>> Build(const tree::Tree& route, const ruleset::Manager& sets);
  // For checking a document without its files: the inline sets come from a
  // manager the router makes and keeps; the others from `others` (may be null).
  static failure::Result<std::unique_ptr<RuleList>> Build(const tree::Tree& route,
                                                        const RuleSetProvider* others);
  ~RuleList();
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;

  struct Match {
    int index = -1;  // -1: no rule matched
    const Action* action = nullptr;
  };
  // Walks the rules from `start`; returns the first rule that matches. The runtime carries out
  // sniff/resolve actions itself and then continues with MatchFrom(md, match.index + 1).
  Match MatchFrom(const adapter::Metadata& md, std::size_t start = 0) const;
  const std::string& Final() const;  // "final" outbound tag ("" = first outbound)
  bool NeedsProcess() const;         // some rule reads process_name/process_path
  std::vector<std::string> RuleTexts() const;  // "conditions => action", one per rule
  const std::string& Text(std::size_t i) const;  // that of rule i (< size())
  std::size_t size() const;

 private:
  RuleList();
  static failure::Result<std::unique_ptr<RuleList>> BuildWith(
      const tree::Tree& route, std::unique_ptr<ruleset::Manager> own_sets,
      const std::function<const RuleSetMatcher*(std::string_view)>& find);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_RULES_H_
