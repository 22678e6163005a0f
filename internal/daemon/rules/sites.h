#ifndef OSTREL_INTERNAL_DAEMON_RULES_SITES_H_
#define OSTREL_INTERNAL_DAEMON_RULES_SITES_H_

// Private to the rules slice: other slices reach it through rules.h.
#ifndef OSTREL_DAEMON_SLICE_RULES
#error "internal/daemon/rules/sites.h is private to the rules slice; include rules/rules.h"
#endif

// Site routes: the built-in site categories, the domain a user typed, the
// route word each entry of the Sites view shows, and the pure edits that
// give a category, a site or a rule list exactly one rule of its own in the
// rule order of order.h. The slice side (Sites, RouteSite) is declared in
// rules.h.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/rules/approute.h"
#include "internal/profile/profile.h"
#include "internal/route/sites.h"

namespace ostrel::daemon::rules {

// The one table of site categories (the command line lists the same one),
// in the order the Sites view shows them.
std::span<const route::SiteCategory> SiteCategoryTable();
// The row of `id` (exact), or null.
const route::SiteCategory* FindSiteCategory(std::string_view id);

// An entry of the table split: "IP-CIDR,91.108.0.0/16,no-resolve" ->
// {"IP-CIDR", "91.108.0.0/16", true}.
struct CatEntryParts {
  std::string type;
  std::string value;
  bool no_resolve = false;
  friend bool operator==(const CatEntryParts&, const CatEntryParts&) = default;
};
CatEntryParts CatEntry(std::string_view entry);

// The rule line of an entry for a policy, ",no-resolve" kept last:
// "IP-CIDR,91.108.0.0/16,Proxy,no-resolve".
std::string CatLine(std::string_view entry, std::string_view policy);

// Rule key (RuleKey of rules.h) of every entry -> the category id.
std::map<std::string, std::string> CategoryOf();

// The bare lower-case domain of what a user typed: a URL's host, a host
// with a port, path or query, "*." / "+." / "." / "www." cut once each.
// Refuses IP addresses, names without a dot and names with blanks, commas
// or "*" ("bad_request").
api::Result<std::string> NormalizeDomain(std::string_view typed);

// The route word the Sites view shows for a policy: "off" for none,
// "reject", else RouteOf's word ("follow" shown as "off").
std::string RouteName(const profile::Profile& p, std::string_view policy, const NodeTest& is_node);

// The rule lines with the category's lines (all its entries, in table order,
// for `policy`) in place of the ones it had: where its first line stood,
// else by placement rank after the leading zone. An empty policy only
// removes them.
std::vector<std::string> SetCategory(const std::vector<std::string>& lines, std::string_view id,
                                     std::span<const std::string_view> entries, std::string_view policy);
// The same for one site: `type` is "DOMAIN" or "DOMAIN-SUFFIX"; a DOMAIN or
// DOMAIN-SUFFIX line of the site (any case) is replaced. A new line goes
// before the site lines already there.
std::vector<std::string> SetSite(const std::vector<std::string>& lines, std::string_view type,
                                 std::string_view site, std::string_view policy);
// The same for a rule list's RULE-SET line; a new one goes right after the
// leading zone.
std::vector<std::string> SetList(const std::vector<std::string>& lines, std::string_view name,
                                 std::string_view policy);
// The rule lines with everything else going to `policy`: the first MATCH
// line (the one that decides) replaced in place, else one appended.
std::vector<std::string> SetFinal(const std::vector<std::string>& lines, std::string_view policy);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_SITES_H_
