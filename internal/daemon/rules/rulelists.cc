// Rule lists: remote site and address lists taken in by address, stored in
// the rule-set folder and routed by one RULE-SET line.

#include "internal/daemon/rules/rulelists.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/daemon/rules/rulesets.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/rules/rules.h"
#include "internal/daemon/rules/sites.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace fs = std::filesystem;

namespace {

// The last element of a URL path as a path's base name: "." for an empty
// path, "/" for slashes only.
std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Stem(std::string_view address) {
  auto url = netaddr::ParseURLQuiet(address);
  if (!url) return "List";
  std::string base = BaseOf(url->path);
  if (const auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) base.resize(dot);
  for (char& c : base) {
    if (c == ',' || c == '/' || c == '\\') c = ' ';
  }
  std::string out(text::TrimSpace(base));
  if (out.empty() || out == "." || out == "/") return "List";
  return out;
}

bool ValidInterval(std::string_view s) {
  if (s.empty()) return true;
  // Only the units h, m, s, ms, us and ns.
  if (s.find("\xC2\xB5") != std::string_view::npos || s.find("\xCE\xBC") != std::string_view::npos) return false;
  auto d = duration::Parse(s);
  return d && *d > std::chrono::nanoseconds::zero();
}

std::string ConvertHint() {
  return "Ostrel reads Surge lists, Clash rule-providers and " + std::string(ruleset::kCoreName) + " rule sets";
}

}  // namespace

std::string ListName(std::string_view address, const std::function<bool(std::string_view)>& taken) {
  const std::string stem = Stem(address);
  if (!taken || !taken(stem)) return stem;
  for (int n = 2;; ++n) {
    std::string name = stem + " " + std::to_string(n);
    if (!taken(name)) return name;
  }
}

api::Result<api::Change> Slice::AddRuleList(const core::Context& ctx, const api::RuleListAdd& req) {
  const std::string address(text::TrimSpace(req.url));
  {
    auto url = netaddr::ParseURLQuiet(address);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->Hostname().empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("%q is not a web address", req.url),
                                           "paste the list's http(s) address"));
    }
  }
  if (!ValidInterval(req.interval)) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("interval %q", req.interval),
                                         "use a duration such as 24h"));
  }
  auto body = kernel_.Download(ctx, address);
  if (!body) {
    const std::string urls[] = {address};
    return std::unexpected(Reason(
        api::NewError(api::kUnavailable,
                      strfmt::Sprintf("download: %s", ScrubURLs(ShortError(body.error()), urls)),
                      "check the address, or turn Ostrel on so it can download through a line", true),
        "rulelist.fetch"));
  }
  auto list = ruleset::Convert(*body);
  body->clear();
  body->shrink_to_fit();
  if (!list) return std::unexpected(api::NewError(api::kInvalid, list.error().message, ConvertHint()));

  auto lock = kernel_.Lock();
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  auto taken = [&clone](std::string_view n) {
    return std::ranges::any_of(clone.rule_sets,
                               [&](const profile::RuleSet& rs) { return text::AsciiEqualFold(rs.name, n); });
  };
  std::string name(text::TrimSpace(req.name));
  if (!name.empty()) {
    if (taken(name)) {
      return std::unexpected(Reason(api::NewError(api::kConflict, strfmt::Sprintf("a rule list named %q exists", name),
                                                  "choose another name, or remove the old list"),
                                    "rulelist.exists", "name", name));
    }
    if (name.find_first_of(",/\\") != std::string::npos) {
      return std::unexpected(
          api::NewError(api::kBadRequest, strfmt::Sprintf("name %q", name), "leave out commas and slashes"));
    }
  } else {
    name = ListName(address, taken);
  }
  OSTREL_TRY_ASSIGN(auto rp, PolicyFor(clone, req.via.empty() ? std::string_view("proxy") : std::string_view(req.via)));
  clone.rule_sets.push_back(profile::RuleSet{.name = name, .url = address, .format = "list", .interval = req.interval});
  clone.rules = SetList(clone.rules, name, rp.policy);
  Summary sum = list->rules < 0 ? Sum("rulelist.added_kind", "rule list %s (%s) goes through %s", "name", name, "kind",
                                      list->kind, "via", rp.policy)
                                : Sum("rulelist.added", "rule list %s (%d rules, %s) goes through %s", "name", name,
                                      "rules", list->rules, "kind", list->kind, "via", rp.policy);
  sum = sum.NewGroup(rp.added);
  if (!req.dry_run) {
    // Stored before the apply: a failed apply leaves the files, never a
    // profile naming a list without data.
    auto stored = StoreRuleList(name, *list);
    if (!stored) return std::unexpected(api::NewError(api::kInternal, stored.error().message));
  }
  auto change = kernel_.ApplyConfig(std::move(clone), req.dry_run, sum, "");
  if (change && change->applied) kernel_.Record("rules", "%s", sum.text);
  return change;
}

api::Result<std::vector<api::RuleListUpdateResult>> Slice::UpdateRuleLists(const core::Context& ctx,
                                                                             const std::vector<std::string>& names) {
  std::lock_guard upd(upd_mu_);
  std::vector<RuleSetTarget> sets;
  {
    auto lock = kernel_.Lock();
    for (auto& t : RuleSetTargets(kernel_.ProfileLocked())) {
      if (t.kind != "list" && t.kind != "asn") continue;
      if (!names.empty() && std::ranges::find(names, t.key) == names.end()) continue;
      sets.push_back(std::move(t));
    }
  }
  if (!names.empty() && sets.empty()) {
    return std::unexpected(
        api::NewError(api::kNotFound, "no matching rule list", "`ostrel site list` shows rule lists"));
  }
  rule_busy_.store(true);
  struct Idle {
    std::atomic<bool>& f;
    ~Idle() { f.store(false); }
  } idle{rule_busy_};
  std::vector<api::RuleListUpdateResult> out;
  for (const auto& t : sets) {
    api::RuleListUpdateResult r{.name = t.key};
    std::optional<failure::Error> err;
    auto body = kernel_.Download(ctx, t.url);
    if (!body) {
      err = body.error();
    } else if (t.kind == "asn") {
      if (auto p = ruleset::ASNPrefixes(*body); !p) err = p.error();
    }
    if (!err) {
      auto list = ruleset::Convert(*body);
      if (!list) {
        err = list.error();
      } else {
        r.kind = list->kind;
        r.rules = list->rules;
        r.skipped = list->skipped;
        auto stored = StoreRuleList(t.key, *list);
        if (!stored) {
          err = stored.error();
        } else {
          r.changed = *stored;
        }
      }
    }
    if (err) {
      const std::string urls[] = {t.url};
      r.error = ScrubURLs(ShortError(*err), urls);
      NoteRuleSetFailure(t.key, r.error);
      kernel_.Record("rules", "rule list %s: update failed: %s", t.key, r.error);
    } else {
      kernel_.Record("rules", "rule list %s updated: %d rules (%s)", t.key, r.rules, r.kind);
    }
    out.push_back(std::move(r));
    if (ctx.Done()) break;
  }

  auto lock = kernel_.Lock();
  if (!files_known_ || !kernel_.Engine()->Running()) return out;
  std::map<std::string, compile::LocalRuleSet> ran;
  for (const auto& [k, f] : run_files_) {
    if (!k.starts_with(kGeoSetPrefix)) ran[k] = f;
  }
  std::map<std::string, compile::LocalRuleSet> now;
  for (const auto& t : RuleSetTargets(kernel_.ProfileLocked())) {
    if (t.key.starts_with(kGeoSetPrefix)) continue;
    if (auto f = LocalFile(t.key)) now[t.key] = std::move(*f);
  }
  if (ran == now) return out;
  OSTREL_RETURN_IF_ERROR(kernel_.ApplyConfig(kernel_.ProfileLocked().Clone(), false,
                                             Sum("rulelist.updated", "rule lists downloaded"), ""));
  return out;
}

api::Result<api::Change> Slice::RemoveRuleLists(const api::NamesRequest& req) {
  auto lock = kernel_.Lock();
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  std::vector<std::string> removed;
  std::erase_if(clone.rule_sets, [&](const profile::RuleSet& rs) {
    if (std::ranges::find(req.names, rs.name) == req.names.end()) return false;
    removed.push_back(rs.name);
    return true;
  });
  if (removed.empty()) {
    return std::unexpected(
        api::NewError(api::kNotFound, "no matching rule list", "`ostrel site list` shows rule lists"));
  }
  std::erase_if(clone.rules, [&](const std::string& line) {
    auto r = profile::ParseRule(line);
    return r && r->type == "RULE-SET" && std::ranges::find(removed, r->value) != removed.end();
  });
  const std::string joined = text::Join(removed, ", ");
  auto change = kernel_.ApplyConfig(std::move(clone), req.dry_run,
                            Sum("rulelist.removed", "rule lists removed: %s", "names", joined), "");
  if (change && change->applied) {
    std::lock_guard store(store_mu_);
    for (const auto& name : removed) {
      const fs::path base = RuleListBase(name);
      std::error_code ec;
      for (const char* ext : {".json", ".srs", ".meta.json"}) {
        fs::path p = base;
        p += ext;
        fs::remove(p, ec);
      }
    }
  }
  return change;
}

}  // namespace ostrel::daemon::rules
