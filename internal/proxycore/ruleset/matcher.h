#ifndef OSTREL_INTERNAL_PROXYCORE_RULESET_MATCHER_H_
#define OSTREL_INTERNAL_PROXYCORE_RULESET_MATCHER_H_

// Rule sets compiled for matching. A connection (or a DNS query) matches a
// set when it matches any of its rules (conditions as condition.h says).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/proxycore/route/rules.h"
#include "internal/proxycore/ruleset/condition.h"
#include "internal/proxycore/ruleset/rule.h"

namespace ostrel::proxycore::ruleset {

class CompiledSet {
 public:
  // Fails on a regular expression RE2 refuses. Rules that only name
  // destinations are merged into one lookup.
  static failure::Result<std::unique_ptr<CompiledSet>> Compile(const RuleSet& set);
  // The same, taking the merged rules' texts out of `set` instead of
  // copying them.
  static failure::Result<std::unique_ptr<CompiledSet>> Compile(RuleSet&& set);
  ~CompiledSet();

  // `qtype` is the query's record type for a DNS query, nullopt for a
  // connection (then "query_type" conditions never hold).
  bool Match(const adapter::Metadata& md, std::optional<std::uint16_t> qtype) const;
  // `host` is md.Host() normalized.
  bool MatchHost(const adapter::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const;
  bool NeedsProcess() const { return needs_process_; }

 private:
  CompiledSet() = default;
  // `take` is `set` when its texts may be moved out, else null.
  static failure::Result<std::unique_ptr<CompiledSet>> Build(const RuleSet& set, RuleSet* take);
  std::vector<std::unique_ptr<Condition>> rules_;
  bool needs_process_ = false;
};

// A rule set by tag, as the route and DNS rules hold it: the object stays
// while its content may be replaced (a reloaded file) under running matches.
// Thread-safe.
class Matcher final : public route::RuleSetMatcher {
 public:
  explicit Matcher(std::string tag) : tag_(std::move(tag)) {}
  ~Matcher() override;
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool Match(const adapter::Metadata& md) const override;
  bool MatchIn(const adapter::Metadata& md, std::string_view host,
               std::optional<std::uint16_t> qtype) const override;
  bool NeedsProcess() const override;

  // Puts `set` in place; matches already running finish on the old content,
  // which is freed once no match can still be reading it.
  void Replace(std::unique_ptr<CompiledSet> set);
  // Frees replaced contents older than the grace period; true while some
  // remain.
  bool FreeRetired();
  bool loaded() const { return current_.load(std::memory_order_acquire) != nullptr; }
  const std::string& tag() const { return tag_; }

  // How long a replaced content is kept before it is freed. A match is a
  // short computation without waits, far shorter than this.
  static constexpr std::chrono::seconds kGrace{10};

 private:
  std::string tag_;
  std::atomic<const CompiledSet*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<const CompiledSet>>> retired_;
};

}  // namespace ostrel::proxycore::ruleset

#endif  // OSTREL_INTERNAL_PROXYCORE_RULESET_MATCHER_H_
