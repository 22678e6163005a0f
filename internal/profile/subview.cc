/*
 * Turns a subscription's filter, exclude, rename and flag settings into compiled patterns, runs
 * node names through them, and gathers the rule sets a profile needs downloaded. CompileView does
 * the pattern work that can fail, so Keeps, Show and Apply have no error to return. Filters see
 * the delivered name, while renames, space tidying and the flag build the shown one; neither
 * result affects the other. Renaming goes through ReplaceAll, which finds the matches and leaves
 * the replacement text to Expand.
 */
#include "internal/profile/subview.h"

#include <set>
#include <span>
#include <utility>

#include <re2/re2.h>

#include "internal/failure/try.h"
#include "internal/node/region.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::profile {
namespace {

using strfmt::Sprintf;

// With logging off, the returned failure is the only report of a bad pattern. The RE2 lives on the
// heap because it can be neither copied nor moved.
failure::Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return failure::Fail(re->error());
  return re;
}

// The run of letters, digits and "_" a group reference names.
const re2::RE2& NameRun() {
  static const re2::RE2* const kRe = new re2::RE2("^([\\pL\\p{Nd}_]+)");
  return *kRe;
}

// Appends `replace` to `out` with its references filled in. A "$" that starts no valid reference
// stays as text; a valid one whose group is unknown or took no part in the match adds nothing.
void Expand(std::string& out, const re2::RE2& re, std::string_view replace,
            std::span<const re2::StringPiece> groups) {
  while (!replace.empty()) {
    const std::size_t dollar = replace.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(replace.substr(0, dollar));
    replace.remove_prefix(dollar + 1);
    if (!replace.empty() && replace.front() == '$') {
      out += '$';
      replace.remove_prefix(1);
      continue;
    }
    std::string_view str = replace;
    const bool brace = !str.empty() && str.front() == '{';
    if (brace) str.remove_prefix(1);
    re2::StringPiece run(str.data(), str.size());
    re2::StringPiece name_piece;
    if (!RE2::PartialMatch(run, NameRun(), &name_piece) || name_piece.empty()) {
      out += '$';
      continue;
    }
    const std::string_view name(name_piece.data(), name_piece.size());
    std::size_t used = name.size();
    if (brace) {
      // Without the closing brace only the "$" is consumed, so "${1" comes out unchanged.
      if (used >= str.size() || str[used] != '}') {
        out += '$';
        continue;
      }
      ++used;
    }
    replace = str.substr(used);
    long num = 0;
    for (char c : name) {
      // The cap stops num before another digit could overflow a 32-bit long. A non-digit turns the
      // reference into a name: "$1y" asks for a group called "1y", while "${1}y" is group 1
      // followed by "y".
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "$0" is the whole match, but "$01" is looked up as a name.
    if (name.size() > 1 && name.front() == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(name)); it != named.end()) num = it->second;
    }
    if (num >= 0 && static_cast<std::size_t>(num) < groups.size() &&
        groups[static_cast<std::size_t>(num)].data() != nullptr) {
      const re2::StringPiece& g = groups[static_cast<std::size_t>(num)];
      out.append(g.data(), g.size());
    }
  }
  out.append(replace);
}

std::size_t RuneWidth(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::size_t width = 1;
  ostrel::text::DecodeRune(s, i, width);
  return width;
}

// `seen` is touched only for IP-ASN conditions, and only a number's first insert adds a set. Lines
// that ParseRule refuses are skipped, so one broken rule does not hide the others.
void WalkTable(const std::vector<std::string>& lines, std::set<std::string>& seen,
               std::vector<RuleSet>& out, std::string_view base) {
  for (const std::string& line : lines) {
    auto r = ParseRule(line);
    if (!r) continue;
    r->Walk([&](const Rule& c) {
      if (c.type != "IP-ASN" || !seen.insert(c.value).second) return;
      out.push_back(RuleSet{std::string(kASNRuleSetPrefix) + c.value,
                            std::string(base) + "AS" + c.value + ".json", "list", "24h"});
    });
  }
}

}  // namespace

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
SubView::SubView() = default;
SubView::~SubView() = default;
SubView::SubView(SubView&&) noexcept = default;
SubView& SubView::operator=(SubView&&) noexcept = default;

failure::Result<SubView> CompileView(const Subscription& s) {
  SubView v;
  if (!s.filter.empty()) {
    auto re = Compile(s.filter);
    if (!re) return failure::Fail(Sprintf("filter: %w", re.error()));
    v.filter_ = std::move(*re);
  }
  if (!s.exclude.empty()) {
    auto re = Compile(s.exclude);
    if (!re) return failure::Fail(Sprintf("exclude: %w", re.error()));
    v.exclude_ = std::move(*re);
  }
  for (std::size_t i = 0; i < s.rename.size(); ++i) {
    const RenameRule& r = s.rename[i];
    if (r.pattern.empty()) return failure::Fail(Sprintf("rename[%d]: empty pattern", i));
    auto re = Compile(r.pattern);
    if (!re) return failure::Fail(Sprintf("rename[%d]: %w", i, re.error()));
    // rename_ and replace_ grow together; Show pairs them by index.
    v.rename_.push_back(std::move(*re));
    v.replace_.push_back(r.replace);
  }
  v.flag_ = s.flag;
  return v;
}

// A null pattern lets the name pass, and exclude wins when both patterns match.
bool SubView::Keeps(std::string_view name) const {
  return (!filter_ || RE2::PartialMatch(name, *filter_)) &&
         (!exclude_ || !RE2::PartialMatch(name, *exclude_));
}

std::string SubView::Show(std::string_view name, const CountryOf& country) const {
  std::string shown(name);
  // Each rename works on the result of the one before, so their order matters.
  for (std::size_t i = 0; i < rename_.size(); ++i) shown = ReplaceAll(*rename_[i], shown, replace_[i]);
  shown = ostrel::text::CollapseSpace(shown);
  // Renames that consume the whole name fall back to the delivered one, untidied.
  if (shown.empty()) shown = std::string(name);
  if (flag_ && !RE2::PartialMatch(shown, node::FlagPattern())) {
    std::string code;
    // The caller's lookup comes first, then a guess from the shown name, then one from the
    // delivered name, which may still hold a place that a rename removed.
    if (country) code = country(shown);
    if (code.empty()) code = node::GuessCountry(shown);
    if (code.empty()) code = node::GuessCountry(name);
    if (std::string flag = node::Flag(code); !flag.empty()) shown = flag + " " + shown;
  }
  return shown;
}

SubView::Shown SubView::Apply(std::string_view name, const CountryOf& country) const {
  return Shown{std::string(name), Show(name, country), Keeps(name)};
}

failure::Result<std::vector<SubscriptionNode>> SubscriptionView(
    const std::vector<std::string>& names, const CountryOf& country, const Subscription& s) {
  OSTREL_TRY_ASSIGN(auto view, CompileView(s));
  std::vector<SubscriptionNode> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    SubView::Shown shown = view.Apply(n, country);
    out.push_back(SubscriptionNode{std::move(shown.original), std::move(shown.name), shown.kept});
  }
  return out;
}

std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view replace) {
  // Group 0, the whole match, needs a slot too: a pattern with seven groups fills the eight inline
  // slots, one with eight uses the vector.
  const int n = re.NumberOfCapturingGroups() + 1;
  // Room for a few groups without allocating.
  constexpr int kInline = 8;
  re2::StringPiece inline_groups[kInline];
  std::vector<re2::StringPiece> more;
  if (n > kInline) more.resize(static_cast<std::size_t>(n));
  const std::span<re2::StringPiece> groups =
      n > kInline ? std::span<re2::StringPiece>(more)
                  : std::span<re2::StringPiece>(inline_groups, static_cast<std::size_t>(n));
  const re2::StringPiece src(text.data(), text.size());
  std::string out;
  out.reserve(text.size());
  std::size_t last_end = 0;
  std::size_t search = 0;
  while (search <= text.size()) {
    // Passes the whole text with a start offset, not a cut-off tail, so "^" and "\b" still see
    // what comes before `search`.
    if (!re.Match(src, search, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = begin + groups[0].size();
    out.append(text.substr(last_end, begin - last_end));
    // An empty match right after a match is not replaced.
    if (end > last_end || begin == 0) Expand(out, re, replace, groups);
    last_end = end;
    // Moves on by at least one character, so an empty match can neither loop forever nor split a
    // UTF-8 character. For "a*" on "baaac", `search` goes 0, 1, 4, 5, 6.
    const std::size_t width = RuneWidth(text, search);
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

std::vector<RuleSet> DownloadRuleSets(const Profile& p, std::string_view asn_base) {
  std::vector<RuleSet> out = p.rule_sets;
  // Shared by all tables, so a number met in the main rules is not added again for a sub-rule
  // table.
  std::set<std::string> seen;
  WalkTable(p.rules, seen, out, asn_base);
  for (const auto& [name, lines] : p.sub_rules) WalkTable(lines, seen, out, asn_base);
  return out;
}

}  // namespace ostrel::profile
