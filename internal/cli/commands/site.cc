// The site noun (list, route), rule lists and rule sets.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/route/sites.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

using api::RuleListAdd;
using api::RuleSetUpdate;
using api::RuleListInfo;
using api::RuleSetInfo;
using api::RuleSetList;
using api::RuleSetUpdateItem;
using api::RuleSetUpdateResult;
using api::SiteCategory;
using api::SiteRouteRequest;
using api::SiteRule;
using api::Sites;

// The route word, and the policy it resolves to when that differs.
std::string Label(const std::string& route, const std::string& policy) {
  // Route "auto" with policy "HK 01" gives "auto (HK 01)"; an empty policy, or "direct" for
  // "direct", gives the route alone.
  return policy.empty() || policy == route ? route : route + " (" + policy + ")";
}

// Puts all four possible targets (category, domain, list, final) in one request and doesn't choose
// between them here. The times in --for and --until also go on as plain text, unparsed.
api::Result<Value> SiteRouteRun(const core::Context& ctx, Env& env) {
  // Designated initializers must follow the order in which the struct declares its fields, so
  // moving a field there breaks the build here.
  SiteRouteRequest req{.category = env.Str("category"),
                       .domain = env.Str("domain"),
                       .exact = env.Bool("exact"),
                       .list = env.Str("list"),
                       .final = env.Bool("final"),
                       .via = env.Str("via"),
                       .dry_run = DryRun(env),
                       .for_ = env.Str("for"),
                       .until = env.Str("until")};
  return Do<api::Change>(ctx, env, api::routes::kPostSitesRoute, req);
}

api::Result<Value> RuleListAddRun(const core::Context& ctx, Env& env) {
  // When no address can be had, the command ends here with that error and no request is made.
  OSTREL_TRY_ASSIGN(auto url, URLInput(env, true));
  RuleListAdd req{.name = env.Str("name"),
                  .url = std::move(url),
                  .via = env.Str("via"),
                  .interval = env.Str("interval"),
                  .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulelists, req);
}

api::Result<Value> RuleListUpdateRun(const core::Context& ctx, Env& env) {
  // No --name means every list: "names" goes as null. Never a dry run.
  api::NamesRequest req{.names = env.Strs("name")};
  // Kept as a bare tree; this command has no human renderer, neither in its row nor in
  // RegisterSite.
  return Do<tree::Tree>(ctx, env, api::routes::kPostRulelistsUpdate, req);
}

// Uses the same request type as the update, but here the row marks --name with Need, so leaving it
// out is not a way to say "every list".
api::Result<Value> RuleListRemoveRun(const core::Context& ctx, Env& env) {
  api::NamesRequest req{.names = env.Strs("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostRulelistsRemove, req);
}

api::Result<Value> RuleSetUpdateRun(const core::Context& ctx, Env& env) {
  RuleSetUpdate req{.names = env.Strs("name"), .dry_run = DryRun(env)};
  // The reply travels on as a tree, and HumanRuleSetUpdate later reads it as a
  // RuleSetUpdateResult.
  return Do<tree::Tree>(ctx, env, api::routes::kPostRulesetsUpdate, req);
}

api::Result<Value> SiteCheckRun(const core::Context& ctx, Env& env) {
  // The command has no flags, so the body is an empty JSON object.
  return Do<std::vector<api::SiteResult>>(ctx, env, api::routes::kPostCheck, tree::Tree::object());
}

void HumanSiteCheck(std::string& out, const Value& v) {
  Render<std::vector<api::SiteResult>>(out, v, [&](const std::vector<api::SiteResult>& results) {
    for (const api::SiteResult& r : results) {
      // Latency and route are shown only for a site that opened; otherwise the error takes their
      // place. Both forms pad the name to 10 so the lines stay aligned.
      if (r.ok) {
        out += strfmt::Sprintf("✓ %s %s ms  via %s\n", PadRight(r.name, 10), PadLeft(std::to_string(r.ms), 5), r.via);
      } else {
        out += strfmt::Sprintf("✗ %s %s\n", PadRight(r.name, 10), r.error);
      }
    }
  });
}

// The categories heading and the closing "everything else" line are always printed, while the
// sites and rule lists sections vanish, heading included, when they are empty.
void HumanSites(std::string& out, const Value& v) {
  Render<Sites>(out, v, [&](const Sites& s) {
    out += "categories:\n";
    for (const SiteCategory& c : s.categories) out += "  " + PadRight(c.id, 10) + " " + Label(c.route, c.policy) + "\n";
    if (!s.sites.empty()) {
      out += "sites:\n";
      for (const SiteRule& r : s.sites) out += "  " + PadRight(r.domain, 28) + " " + Label(r.route, r.policy) + "\n";
    }
    if (!s.lists.empty()) {
      out += "rule lists:\n";
      for (const RuleListInfo& l : s.lists) {
        std::string state;
        // The order of these checks matters. An error wins even if the list was downloaded
        // earlier, and a zero updated_at is caught before the count, so a list that was never
        // fetched isn't shown as "0 rules".
        if (!l.error.empty()) {
          state = "error: " + l.error;
        } else if (l.updated_at.IsZero()) {
          state = "not downloaded yet";
        } else {
          state = std::to_string(l.rules) + " rules";
        }
        out += "  " + PadRight(l.name, 20) + " " + PadRight(Label(l.route, l.policy), 22) + " " + state + "\n";
      }
    }
    out += "everything else: " + Label(s.final.route, s.final.policy) + "\n";
  });
}

// Rows of tab-ended cells, each column as wide as its widest cell plus two
// spaces; a row's last cell ends the line unpadded.
void AppendTable(std::string& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Written as j + 1 < size because size() - 1 would wrap around for an empty row. The last cell
    // is left out, so a long one widens nothing. With "NAME" and "geoip-cn" in the first column,
    // its width is 8 + 2 = 10.
    for (std::size_t j = 0; j + 1 < row.size(); ++j) {
      // Rows may differ in length, so the list of widths grows as longer ones turn up.
      if (widths.size() <= j) widths.resize(j + 1, 0);
      widths[j] = std::max(widths[j], Width(row[j]) + 2);
    }
  }
  for (const auto& row : rows) {
    for (std::size_t j = 0; j < row.size(); ++j) {
      // widths[j] exists for every cell padded here, because the first pass visited the same ones.
      out += j + 1 < row.size() ? PadRight(row[j], widths[j]) : row[j];
    }
    out += "\n";
  }
}

void HumanRuleSets(std::string& out, const Value& v) {
  Render<RuleSetList>(out, v, [&](const RuleSetList& list) {
    // Returns before the heading row is added, so an empty list gives one sentence and no bare
    // table.
    if (list.rule_sets.empty()) {
      out += "no downloaded rule sets\n";
      return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"NAME", "KIND", "LOADED", "UPDATED", "SIZE", "SOURCE"});
    for (const RuleSetInfo& r : list.rule_sets) {
      const std::string updated = r.updated_at.IsZero() ? "never" : LocalTime(r.updated_at, "%Y-%m-%d %H:%M");
      // Size and rule count are independent: zero bytes shows as "-", and a positive count is
      // appended either way, as in "- (340 rules)".
      std::string size = r.bytes > 0 ? Bytes(r.bytes) : "-";
      if (r.rules > 0) size += strfmt::Sprintf(" (%d rules)", r.rules);
      rows.push_back({r.name, r.kind, r.loaded, updated, size, r.source});
      // A failed attempt adds a second row under the set, with tried_at to the second, while the
      // row above keeps showing updated_at and the size. The message sits in the first cell, so it
      // counts toward the width of the NAME column; the five empty cells fill the other columns.
      if (!r.error.empty()) {
        rows.push_back({"  last update failed (" + LocalTime(r.tried_at, "%Y-%m-%d %H:%M:%S") + "): " + r.error, "",
                        "", "", "", ""});
      }
    }
    AppendTable(out, rows);
  });
}

void HumanRuleSetUpdate(std::string& out, const Value& v) {
  Render<RuleSetUpdateResult>(out, v, [&](const RuleSetUpdateResult& r) {
    for (const RuleSetUpdateItem& item : r.results) {
      // Tested first, so in a dry run every item reads "would download", whatever its error or
      // changed fields say. After that an error goes before changed.
      if (r.dry_run) {
        out += item.name + ": would download\n";
      } else if (!item.error.empty()) {
        out += item.name + ": failed, the copy from before is kept: " + item.error + "\n";
      } else if (item.changed) {
        out += item.name + ": updated (" + Bytes(item.bytes) + ")\n";
      } else {
        out += item.name + ": unchanged\n";
      }
    }
    // The reload applies to the whole run, so it is reported once after the items. A dry run that
    // would cause no reload prints nothing here, since the last branch speaks of copies already
    // changed.
    if (r.reload == "reloaded") {
      out += "core reloaded: " + r.reload_reason + "\n";
    } else if (r.reload == "would_reload") {
      out += "would reload the core: " + r.reload_reason + "\n";
    } else if (!r.dry_run) {
      out += "no reload: copies change in place, connections stay\n";
    }
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::OneOf;
using rows::Switch;
using rows::Text;
using rows::Texts;
using rows::URLFileFlag;

// Taken from the route table, so the values accepted for --category follow it. The help text of
// that flag spells the names out by hand and has to be kept in step.
std::vector<std::string> SiteCategoryKeys() {
  std::vector<std::string> keys;
  for (const route::SiteCategory& c : route::kSiteCategories) keys.emplace_back(c.id);
  return keys;
}

FlagSpec TempFor() {
  return Text("for", "temporary: for how long (30m, 2h, 1d); undone by itself, without changing your rules");
}

FlagSpec TempUntil() { return Text("until", "temporary: until this time (RFC 3339, e.g. 2026-12-01T23:59:00+08:00)"); }

// Describes the commands: their words, flags and help. Most rows carry no run function;
// RegisterSite attaches it by "noun verb". The flag names here are the strings the Run functions
// look up in env, so renaming one means changing both places.
std::vector<Command> SiteRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "site",
      .verb = "check",
      .summary = "can Google, YouTube, ChatGPT, GitHub, Netflix, Baidu be opened through Ostrel right now",
  });
  r.push_back({
      .noun = "site",
      .verb = "list",
      .summary = "how kinds of sites (AI, streaming, ...), your own sites, rule lists and everything else are routed",
      .run = Get<tree::Tree>(api::routes::kGetSites),
  });
  // The row offers the four targets as separate optional flags and marks only --via with Need.
  // HumanChange is set here, which is why RegisterSite passes no renderer for this command.
  r.push_back({
      .noun = "site",
      .verb = "route",
      .summary = "set how a category, a site, a rule list or everything else goes (one of --category, --domain, "
                 "--list, --final)",
      .flags =
          {
              OneOf(Text("category", "ai, google, streaming, social, telegram, github, microsoft, apple, games, ads "
                                     "or cn"),
                    SiteCategoryKeys()),
              Text("domain", "a site by its domain (its subdomains too), or a URL pasted from the browser"),
              Switch("exact", "with --domain: only this exact name, not subdomains"),
              Text("list", "a rule list name from `ostrel site list`"),
              Switch("final", "everything no other rule matches"),
              Need(Text("via", "proxy (home page choice), auto, a country code such as US, node:<name>, direct, "
                               "reject, or off (remove the rule)")),
              TempFor(),
              TempUntil(),
          },
      .dry_run = true,
      .example = "ostrel site route --category ai --via US",
      .human = HumanChange,
  });
  // Neither --url nor --url-file is marked with Need, as either one can supply the address. --via
  // has a real default, "proxy", whereas the 24h of --interval appears only in its help text.
  r.push_back({
      .noun = "rulelist",
      .verb = "add",
      .summary = "subscribe to a rule list (a Surge RULE-SET or DOMAIN-SET list, a Clash rule-provider, or a rule "
                 "set in the proxy core's own format); it updates daily",
      .flags =
          {
              Text("url", "the list's address; - reads it from stdin; required unless --url-file"),
              URLFileFlag(),
              Text("name", "default: taken from the address"),
              Text("via", "where matches go: proxy, auto, a country code, node:<name>, direct or reject", "proxy"),
              Text("interval", "how often to update, e.g. 12h (default 24h)"),
          },
      .dry_run = true,
      .example = "ostrel rulelist add --url https://lists.site.test/ai.list --via US",
      .human = HumanChange,
  });
  // Has no .dry_run, in line with RuleListUpdateRun, which doesn't set that field in its request.
  r.push_back({
      .noun = "rulelist",
      .verb = "update",
      .summary = "download rule lists now (all when no --name)",
      .flags = {Texts("name", "rule list name")},
  });
  r.push_back({
      .noun = "rulelist",
      .verb = "remove",
      .summary = "remove rule lists and their rules",
      .flags = {Need(Texts("name", "rule list name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  r.push_back({
      .noun = "ruleset",
      .verb = "list",
      .summary = "rule sets and GeoIP/GeoSite data Ostrel downloads: source, last update, size, last error",
  });
  // Unlike the rulelist update, this one offers a dry run, and RuleSetUpdateRun passes it on.
  r.push_back({
      .noun = "ruleset",
      .verb = "update",
      .summary = "download rule sets and GeoIP/GeoSite data now (all when no --name); a failed download keeps the "
                 "copy from before",
      .flags = {Texts("name",
                      "a name from `ostrel ruleset list`: a rule list, AS<number>, geoip-<country> or "
                      "geosite-<category>")},
      .dry_run = true,
      .example = "ostrel ruleset update --name geoip-cn --dry-run",
  });
  return r;
}

}  // namespace

// The rows go in first, then each call below refers to one of them by its noun and verb joined
// with a space. Those strings must match the rows exactly.
void RegisterSite() {
  RegisterRows(SiteRows());
  // The row already has its Get as the run function, so nullptr is passed and only the renderer is
  // supplied.
  Register("site list", nullptr, HumanSites);
  Register("site route", SiteRouteRun);
  Register("site check", SiteCheckRun, HumanSiteCheck);
  Register("rulelist add", RuleListAddRun);
  Register("rulelist update", RuleListUpdateRun);
  Register("rulelist remove", RuleListRemoveRun);
  // Here the row has no run function, so the plain Get is given together with the renderer.
  Register("ruleset list", Get<tree::Tree>(api::routes::kGetRulesets), HumanRuleSets);
  Register("ruleset update", RuleSetUpdateRun, HumanRuleSetUpdate);
}

}  // namespace ostrel::cli::commands
