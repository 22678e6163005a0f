/*
 * Compiles a rule set into conditions that are tried in turn, and lets a matcher swap one compiled
 * set for another while lookups go on. Build merges the simple rules into one, compiles the others
 * singly, and the set matches as soon as one condition does. Matcher publishes the current set
 * through an atomic pointer, so lookups take no lock. A replaced set is parked with a time stamp
 * until FreeRetired, called in the watcher's loop, finds it old enough.
 */
#include "internal/proxycore/ruleset/matcher.h"

#include <utility>

#include "internal/failure/try.h"
#include "internal/proxycore/route/matcher.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

namespace {

// A rule whose only conditions are destination names (no regex, so a bad
// one is still reported with its own index), addresses or ad-block keys:
// the set matches when any of them does, so such rules share one lookup.
bool Foldable(const Rule& rule) {
  const DefaultRule* r = rule.AsDefault();
  // Inverted rules cannot be merged: "not a, or not b" differs from "not (a or b)".
  if (r == nullptr || r->invert) return false;
  // Fold carries over six lists only. A condition added to DefaultRule must be tested here as
  // well, or it would be lost in the merge without notice.
  bool others = !r->query_type.empty() || !r->network.empty() || !r->domain_regex.empty() ||
                !r->source_ip_cidr.empty() || !r->source_port.empty() || !r->source_port_range.empty() ||
                !r->port.empty() || !r->port_range.empty() || !r->process_name.empty() ||
                !r->process_path.empty() || !r->process_path_regex.empty() || !r->package_name.empty() ||
                !r->wifi_ssid.empty() || !r->wifi_bssid.empty() || !r->network_type.empty() ||
                r->network_is_expensive || r->network_is_constrained || !r->inbound.empty() ||
                !r->auth_user.empty() || !r->protocol.empty() || r->ip_version != 0 || r->ip_is_private ||
                !r->source_mac_address.empty() || !r->rule_set.empty() || r->match_response;
  bool names = !r->domain.empty() || !r->domain_suffix.empty() || !r->domain_keyword.empty() ||
               !r->domain_suffix_text.empty() || !r->adguard_keys.empty() || !r->ip_cidr.empty();
  // A rule with no conditions at all is not folded either; it is compiled by itself.
  return names && !others;
}

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

template <class T>
void Append(std::vector<T>& to, std::vector<T>&& from) {
  // The first list is taken over whole, without moving its elements one by one.
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

// Forwarding r again and again is fine because each line touches another member. An rvalue picks
// the moving Append, a const rule the copying one.
template <class R>
void Fold(DefaultRule& to, R&& r) {
  Append(to.domain, std::forward<R>(r).domain);
  Append(to.domain_suffix, std::forward<R>(r).domain_suffix);
  Append(to.domain_keyword, std::forward<R>(r).domain_keyword);
  Append(to.domain_suffix_text, std::forward<R>(r).domain_suffix_text);
  Append(to.adguard_keys, std::forward<R>(r).adguard_keys);
  Append(to.ip_cidr, std::forward<R>(r).ip_cidr);
}

}  // namespace

CompiledSet::~CompiledSet() = default;

failure::Result<std::unique_ptr<CompiledSet>> CompiledSet::Compile(const RuleSet& set) { return Build(set, nullptr); }

// Both arguments are the same object: one to read, one to move from.
failure::Result<std::unique_ptr<CompiledSet>> CompiledSet::Compile(RuleSet&& set) { return Build(set, &set); }

failure::Result<std::unique_ptr<CompiledSet>> CompiledSet::Build(const RuleSet& set, RuleSet* take) {
  std::unique_ptr<CompiledSet> out(new CompiledSet());
  DefaultRule folded;
  bool have_folded = false;
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    if (Foldable(set.rules[i])) {
      if (take != nullptr) {
        // This empties the lists in the caller's set, so rules[i] must not be read after it.
        Fold(folded, std::move(std::get<DefaultRule>(take->rules[i].v)));
      } else {
        Fold(folded, *set.rules[i].AsDefault());
      }
      have_folded = true;
      continue;
    }
    auto node = Condition::Compile(set.rules[i]);
    // The index is the rule's place in the given set, not in rules_, which lacks the folded ones.
    if (!node) return std::unexpected(node.error().Wrap(strfmt::Sprintf("rules[%d]", i)));
    // Folded rules need no such check, since Foldable turns away process conditions.
    out->needs_process_ = out->needs_process_ || (*node)->ReadsProcess();
    out->rules_.push_back(std::move(*node));
  }
  if (have_folded) {
    OSTREL_TRY_ASSIGN(auto node, Condition::Compile(Rule(std::move(folded))));
    // Put first so the shared lookup runs before the single rules. The result does not depend on
    // the order.
    out->rules_.insert(out->rules_.begin(), std::move(node));
  }
  return out;
}

bool CompiledSet::Match(const adapter::Metadata& md, std::optional<std::uint16_t> qtype) const {
  std::string buf;
  // The returned view may point into buf, which therefore has to live until the match is done.
  return MatchHost(md, route::NormalizeHost(md.Host(), &buf), qtype);
}

// Expects a host that is already normalized. A set without rules matches nothing.
bool CompiledSet::MatchHost(const adapter::Metadata& md, std::string_view host,
                            std::optional<std::uint16_t> qtype) const {
  MatchInput in{md, host, qtype};
  for (const auto& r : rules_) {
    if (r->Match(in)) return true;
  }
  return false;
}

// --- Matcher ---

Matcher::~Matcher() {
  delete current_.exchange(nullptr);
}

bool Matcher::Match(const adapter::Metadata& md) const {
  // Acquire pairs with the exchange in Replace, so a reader that sees the new pointer also sees
  // the finished set behind it.
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->Match(md, std::nullopt);
}

bool Matcher::MatchIn(const adapter::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const {
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->MatchHost(md, host, qtype);
}

bool Matcher::NeedsProcess() const {
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->NeedsProcess();
}

void Matcher::Replace(std::unique_ptr<CompiledSet> set) {
  const CompiledSet* old = current_.exchange(set.release(), std::memory_order_acq_rel);
  if (old == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A lookup may have loaded the old pointer just before the swap and still be using it, so the
  // set is kept for kGrace instead of being deleted here.
  retired_.emplace_back(std::chrono::steady_clock::now(), std::unique_ptr<const CompiledSet>(old));
}

// Returns true while sets are still waiting, which tells the watcher to come back.
bool Matcher::FreeRetired() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(retired_, [&](const auto& e) { return now - e.first >= kGrace; });
  return !retired_.empty();
}

}  // namespace ostrel::proxycore::ruleset
