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
#include "internal/proxycore/adapter/metadata.h"
#include "internal/proxycore/ruleset/condition.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns {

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

// Matched with a ruleset::MatchInput: md's domain is the question's name,
// host that name, qtype its type, response the kept answer.
struct Rule {
  std::unique_ptr<ruleset::Condition> condition;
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
