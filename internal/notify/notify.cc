/*
 * Decides from a fixed table of event codes whether an event is notified, and fills in the
 * notification if so. Decide passes three gates in order, the rule, the category switch and the
 * throttle, and returns early with notify false at the first that fails. It keeps no history, so
 * the throttle works only if the caller stores the time of each notification under the returned
 * key.
 */
#include "internal/notify/notify.h"

namespace ostrel::notify {

const std::map<std::string_view, Rule>& NotifyRules() {
  // Built once and sorted by code. The views point at string literals, so they stay valid for the
  // whole run.
  static const std::map<std::string_view, Rule> kRules = {
      {"sub.expired", {"subscription", "subscriptions"}},
      {"sub.exhausted", {"subscription", "subscriptions"}},
      {"sub.expiring", {"subscription", "subscriptions"}},
      {"sub.low", {"subscription", "subscriptions"}},
      {"group.failover", {"failover", "locations"}},
      {"group.smart", {"smart", "locations"}},
      {"update.available", {"update", "whats-new"}},
      {"tun.failed", {"enhanced", "home"}},
      {"helper.lost", {"enhanced", "home"}},
      {"netpolicy.applied", {"network", "settings"}},
      {"temp.expired", {"temporary", "rules"}},
      {"module.update", {"modules", "rules"}},
      {"backup.failed", {"backup", "backups"}},
      {"backup.upload_failed", {"backup", "backups"}},
  };
  return kRules;
}

std::optional<Rule> RuleFor(std::string_view code) {
  const auto& rules = NotifyRules();
  auto it = rules.find(code);
  if (it == rules.end()) return std::nullopt;
  return it->second;
}

Decision Decide(const std::map<std::string, bool>* settings, const std::map<std::string, core::Instant>& last,
                core::Instant at, std::string_view /*kind*/, std::string_view text, std::string_view code,
                const api::Args& args) {
  Decision d;
  const auto rule = RuleFor(code);
  if (!rule) return d;
  // A saved switch overrides the default in either direction; a category without a known default
  // starts off.
  bool on = api::NotificationDefault(rule->category).value_or(false);
  if (settings != nullptr) {
    if (auto it = settings->find(std::string(rule->category)); it != settings->end()) on = it->second;
  }
  if (!on) return d;
  d.key = std::string(code);
  // Fixed order, empty values skipped: name "n", group "", version "v" and subject "s" give
  // "temp.expired|n|v|s". Other arguments do not affect the key.
  for (const char* name : {"name", "group", "version", "subject"}) {
    auto it = args.find(name);
    if (it != args.end() && !it->second.empty()) {
      d.key += '|';
      d.key += it->second;
    }
  }
  // Strictly less, so exactly 3600 seconds later notifies again. A throttled decision still
  // returns its key.
  if (auto it = last.find(d.key); it != last.end() && at.at - it->second.at < kThrottle) return d;
  d.notify = true;
  d.note.time = at;
  d.note.category = std::string(rule->category);
  d.note.code = std::string(code);
  d.note.args = args;
  d.note.text = std::string(text);
  d.note.page = std::string(rule->page);
  return d;
}

}  // namespace ostrel::notify
