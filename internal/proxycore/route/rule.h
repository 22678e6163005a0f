#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_

// Compiled route rules: decoding from the document's rule objects (failures
// name the key path), matching, and the text form.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/route/matcher.h"
#include "internal/proxycore/route/metadata.h"
#include "internal/proxycore/route/router.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::route {

// One connection as the rules read it; the host is normalized once.
struct MatchContext {
  explicit MatchContext(const Metadata& m) : md(m), host(NormalizeHost(m.Host(), &buf)) {}
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;

  const Metadata& md;
  std::string buf;
  std::string_view host;
};

class RuleNode {
 public:
  virtual ~RuleNode() = default;
  virtual bool Match(const MatchContext& c) const = 0;
  // The conditions in readable form ("domain_suffix=[example.com] port=[443]").
  virtual const std::string& Text() const = 0;
  virtual bool ReadsProcess() const = 0;
};

class InlineRuleSet;

// A rule set a rule names: built here, or from the runtime's provider.
struct RuleSetRef {
  const InlineRuleSet* own = nullptr;
  const RuleSetMatcher* other = nullptr;
};

struct DecodeOptions {
  // Top-level route rule: action keys allowed (and an action taken).
  bool actions = false;
  // Finds "rule_set" tags; empty means the key is not allowed here.
  std::function<failure::Result<RuleSetRef>(std::string_view tag, const std::string& path)> sets;
  // Why action keys are refused: "nested rules", "rule-set rules".
  const char* where = "nested rules";
  // Keep the text form (rule-set rules have none).
  bool text = true;
};

// Decodes one rule object (a default or a logical rule). With
// `opt.actions`, `*action` receives the rule's action.
failure::Result<std::unique_ptr<RuleNode>> DecodeRule(const tree::Tree& t, const std::string& path,
                                                      const DecodeOptions& opt, Action* action);

// The action keys of a top-level rule object.
failure::Result<Action> DecodeAction(const tree::Tree& t, const std::string& path);

// A rule set: matches when any of its rules matches.
class InlineRuleSet final : public RuleSetMatcher {
 public:
  // `rules` is the set's "rules" list, found at `path`.
  static failure::Result<std::unique_ptr<InlineRuleSet>> Decode(const tree::Tree& rules,
                                                                const std::string& path);
  bool Match(const Metadata& md) const override;
  bool NeedsProcess() const override { return reads_process_; }
  bool MatchIn(const MatchContext& c) const;

 private:
  std::vector<std::unique_ptr<RuleNode>> rules_;
  bool reads_process_ = false;
};

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_RULE_H_
