#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_RULE_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_RULE_H_

// DNS rules ("dns"."rules"), first match wins. Conditions: "domain",
// "domain_suffix", "domain_keyword", "domain_regex", "rule_set" (one of
// them naming the query's name is enough), "query_type", and with
// "match_response" the addresses of the answer an "evaluate" rule got:
// "ip_cidr", "ip_is_private" (and the address rules of a rule set);
// "invert"; logical rules ("type": "logical", "mode", "rules").
//
// Actions: "route" (the default: ask "server"), "evaluate" (ask "server",
// keep the answer for later "match_response" rules, go on), "respond"
// (answer with the kept answer), "predefined" (answer with "rcode" and the
// zone-text records of "answer", "authority" and "additional"). Options of
// route and evaluate: "rewrite_ttl", "disable_cache",
// "disable_optimistic_cache", "strategy".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/route/metadata.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns {

// One query as the rules read it.
struct QueryContext {
  const route::Metadata& md;      // domain = the question's name; inbound and source when known
  std::string_view host;          // the question's name, normalized
  std::uint16_t qtype = 0;
  // The addresses of the answer an "evaluate" rule kept; null when none.
  const route::Metadata* response = nullptr;  // md with `resolved` = those addresses
};

struct RuleAction {
  enum class Kind { kRoute, kEvaluate, kRespond, kPredefined };
  Kind kind = Kind::kRoute;
  std::string server;
  std::optional<std::uint32_t> rewrite_ttl;
  bool disable_cache = false;
  bool disable_optimistic_cache = false;
  std::optional<adapter::DomainStrategy> strategy;
  std::uint8_t rcode = kNoError;
  std::vector<Record> answer, authority, additional;
};

class RuleCondition {
 public:
  virtual ~RuleCondition() = default;
  virtual bool Match(const QueryContext& q) const = 0;
};

struct Rule {
  std::unique_ptr<RuleCondition> condition;
  RuleAction action;
};

// Decodes the "rules" list found at `path` ("dns.rules"). `sets` finds
// rule sets by tag (may be null: then "rule_set" fails); `has_server`
// tells whether a server tag exists.
failure::Result<std::vector<Rule>> DecodeRules(const tree::Tree& rules, const std::string& path,
                                               const ruleset::Manager* sets,
                                               const std::function<bool(std::string_view)>& has_server);

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_RULE_H_
