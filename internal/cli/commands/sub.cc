// `sub`: list, edit, preview, add, fetch, select and remove subscriptions.

#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::cli::commands {

namespace {

// "24h0m0s" → "24h", "1h30m0s" → "1h30m"; other forms stay as they are.
std::string ShortInterval(std::string s) {
  auto drop = [&s](std::string_view tail) {
    // A tail is dropped only after a unit letter, so that it is a zero part of its own and not the
    // end of a number: "10s" and "30m" keep theirs. A bare "0s" is kept too, since nothing would
    // be left.
    if (s.size() > tail.size() && s.ends_with(tail)) {
      char before = s[s.size() - tail.size() - 1];
      if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z')) s.resize(s.size() - tail.size());
    }
  };
  // Seconds go first because only then can "0m" be the tail: "24h0m0s" becomes "24h0m" and then
  // "24h".
  drop("0s");
  drop("0m");
  return s;
}

// The entries a body held that were not read, one line each.
void SkippedLines(std::string& out, const std::vector<node::SkippedItem>& skipped) {
  for (const auto& k : skipped) out += strfmt::Sprintf("  skipped %q: %s\n", k.item, k.reason);
}

void HumanSubs(std::string& out, const Value& v) {
  auto subs = v.As<std::vector<api::SubscriptionInfo>>();
  // An unreadable value and an empty list both print nothing, not even the heading.
  if (!subs || subs->empty()) return;
  out += PadRight("NAME", 16) + " NODES · DETAILS\n";
  for (const auto& s : *subs) {
    out += PadRight(s.name, 16);
    out += strfmt::Sprintf(" %s nodes", PadLeft(std::to_string(s.nodes), 4));
    if (s.usage) {
      const auto& u = *s.usage;
      // The amounts need a positive total, so a subscription without a known limit shows none,
      // though its expiry and alert can still appear.
      if (u.total > 0) out += strfmt::Sprintf(" · %s of %s used", Bytes(u.used), Bytes(u.total));
      // The first ten characters of the time are its date. The day count is optional and is read
      // only after this check.
      if (u.days_left) out += strfmt::Sprintf(" · expires %s (%d days)", u.expire.substr(0, 10), *u.days_left);
      if (!u.alert.empty()) out += " · " + text::AsciiUpper(u.alert);
    }
    // An empty interval means no automatic updates.
    if (s.interval.empty()) {
      out += " · manual";
    } else {
      out += " · every " + ShortInterval(s.interval);
    }
    if (!s.skipped.empty()) out += strfmt::Sprintf(" · %d skipped while reading", s.skipped.size());
    // A failing subscription still shows its nodes and usage; the error is added to the end of the
    // same line.
    if (!s.last_error.empty()) out += strfmt::Sprintf(" · failing (%d in a row): %s", s.failures, s.last_error);
    out += '\n';
    SkippedLines(out, s.skipped);
  }
}

void HumanPreview(std::string& out, const Value& v) {
  auto p = v.As<api::SubscriptionPreview>();
  if (!p) return;
  for (const auto& n : p->nodes) {
    const char* mark = n.kept ? "+" : "-";
    // The old name is shown only when the rename changed it, so untouched nodes stay short.
    // Dropped nodes are listed as well, marked "-".
    if (n.name == n.original) {
      out += strfmt::Sprintf("%s %s\n", mark, n.name);
    } else {
      out += strfmt::Sprintf("%s %s  ←  %s\n", mark, n.name, n.original);
    }
  }
  out += strfmt::Sprintf("%d of %d kept, %d renamed\n", p->kept, p->total, p->renamed);
  // Names used elsewhere are listed after the counts: first those that will follow a rename, then
  // those that would be dropped while still in use, each with the places that use it.
  for (const auto& f : p->follow) {
    out += strfmt::Sprintf("follows the rename: %s → %s (%s)\n", f.name, f.new_name, text::Join(f.where, "; "));
  }
  for (const auto& l : p->lost) out += strfmt::Sprintf("dropped but used: %s (%s)\n", l.name, text::Join(l.where, "; "));
}

// The editing flags of `sub set` and `sub preview` as a partial update.
api::Result<api::SubscriptionSet> SubEdit(Env& env) {
  api::SubscriptionSet out;
  out.name = env.Str("name");
  // Has tells a flag given as empty from one not given: `--filter ""` sends an empty filter, which
  // keeps all nodes, while leaving the flag out keeps the field unset. Testing the string for
  // emptiness would lose that difference.
  if (env.Has("interval")) out.interval = env.Str("interval");
  if (env.Has("filter")) out.filter = env.Str("filter");
  if (env.Has("exclude")) out.exclude = env.Str("exclude");
  const auto& renames = env.Strs("rename");
  if (!renames.empty() || env.Bool("no-rename")) {
    // An empty list that is present means "remove all renames", and an unset one means no change,
    // so the list is created before the loop. If --no-rename comes with --rename, the given
    // renames are sent.
    out.rename.emplace();
    for (const auto& r : renames) {
      // Splits at the first "=>", so "a=>b=>c" has the pattern "a" and the replacement "b=>c". An
      // empty pattern is refused, but an empty replacement is fine: "ad=>" removes the matched
      // text. One bad rename stops the command before any request.
      auto cut = r.find("=>");
      if (cut == std::string::npos || cut == 0) {
        return std::unexpected(
            BadRequest(strfmt::Sprintf("rename %q: want PATTERN=>REPLACEMENT", r),
                       "write each rename as `--rename 'PATTERN=>REPLACEMENT'`"));
      }
      out.rename->push_back({r.substr(0, cut), r.substr(cut + 2)});
    }
  }
  // Three states: on, off, or unset when neither switch is given. With both, --flag wins.
  if (env.Bool("flag")) {
    out.flag = true;
  } else if (env.Bool("no-flag")) {
    out.flag = false;
  }
  return out;
}

// The source of `sub use --name`: all, manual or a subscription.
std::string LinesSource(const std::string& name) {
  // "all" becomes an empty source and "manual" becomes "profile"; any other name gets a prefix, as
  // in "subscription:airport". The two words are matched exactly, including case.
  if (name == "all") return "";
  if (name == "manual") return "profile";
  return "subscription:" + name;
}

api::Result<Value> SetSub(const core::Context& ctx, Env& env) {
  // A bad rename returns here, so no request is sent.
  OSTREL_TRY_ASSIGN(auto req, SubEdit(env));
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostSubscriptionsSet, req);
}

api::Result<Value> PreviewSub(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto req, SubEdit(env));
  // Builds its request with the same SubEdit as SetSub, so a preview takes the flags exactly as
  // the real change would. There is no dry_run to set.
  return Do<api::SubscriptionPreview>(ctx, env, api::routes::kPostSubscriptionsPreview, req);
}

api::Result<Value> AddSub(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto url, URLInput(env, true));
  api::SubscriptionAdd req;
  req.name = env.Str("name");
  req.url = url;
  // No Has checks as in SubEdit: the subscription is new, so there is no current setting that an
  // omitted flag would have to keep.
  req.interval = env.Str("interval");
  req.filter = env.Str("filter");
  req.group = env.Str("group");
  // The request asks whether to fetch, the flag asks not to, hence the negation: without
  // --no-update the fetch is requested.
  req.update = !env.Bool("no-update");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostSubscriptionsAdd, req);
}

api::Result<Value> UpdateSubs(const core::Context& ctx, Env& env) {
  api::NamesRequest req;
  // Left empty when no --name is given, which asks for all subscriptions.
  req.names = env.Strs("name");
  // The results carry the node package's skipped items as they are.
  auto v = Do<tree::Tree>(ctx, env, api::routes::kPostSubscriptionsUpdate, req);
  // A request that failed as a whole is returned as it is; what follows deals with an answer that
  // arrived but reports single failures.
  if (!v) return v;
  // A subscription that did not update fails the command, each reason a detail.
  auto results = v->As<std::vector<api::SubscriptionUpdateResult>>();
  // An answer that does not read as a list of results is passed on unchanged instead of being
  // turned into an error.
  if (!results) return v;
  std::vector<std::string> reasons;
  bool retry = false;
  for (const api::SubscriptionUpdateResult& r : *results) {
    if (r.error.empty()) continue;
    reasons.push_back(r.name + ": " + r.error);
    // One failure that a retry may help is enough to mark the whole error as worth retrying.
    retry = retry || api::FetchRetryHelps(r.error_code, r.error_args);
  }
  // Success needs every subscription to have updated. If 1 of 3 failed, the command fails with "1
  // of 3 subscriptions did not update", and the details name only that one.
  if (reasons.empty()) return v;
  api::Error e = api::NewError(
      api::kUnavailable,
      strfmt::Sprintf("%d of %d subscriptions did not update", reasons.size(), results->size()),
      "check the URL; the subscription keeps its nodes", retry);
  // Moved only now, because the message above still needed the number of reasons.
  e.details = std::move(reasons);
  return std::unexpected(std::move(e));
}

api::Result<Value> UseSub(const core::Context& ctx, Env& env) {
  api::LinesFromRequest req;
  req.source = LinesSource(env.Str("name"));
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostLinesFrom, req);
}

// Takes a list like UpdateSubs, but the row requires at least one name, so leaving it out does not
// mean all here.
api::Result<Value> RemoveSubs(const core::Context& ctx, Env& env) {
  api::NamesRequest req;
  req.names = env.Strs("name");
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostSubscriptionsRemove, req);
}

// --- the rows of these commands ---

using rows::Need;
using rows::Switch;
using rows::Text;
using rows::Texts;
using rows::URLFileFlag;

// `sub set` and `sub preview` take the same flags; each row gets its copy.
std::vector<FlagSpec> SubscriptionEditFlags() {
  // Only the name is required; SubEdit reads the others, so a flag added here has no effect until
  // it is handled there.
  return {
      Need(Text("name", "subscription name")),
      Text("interval", "auto-update interval, e.g. 12h; 0 for manual"),
      Text("filter", "keep only nodes whose name matches this regex (\"\" for all)"),
      Text("exclude", "drop nodes whose name matches this regex (\"\" for none)"),
      Texts("rename",
            "rename nodes: PATTERN=>REPLACEMENT (regex; $1 for groups), in order; replaces the current renames"),
      Switch("no-rename", "remove all renames"),
      Switch("flag", "put the country's flag before node names"),
      Switch("no-flag", "stop adding flags"),
  };
}

std::vector<Command> SubRows() {
  std::vector<Command> r;
  // The request is a plain GET, so the row carries its own run function. The answer is kept as a
  // tree, and HumanSubs reads the typed list from it.
  r.push_back({
      .noun = "sub",
      .verb = "list",
      .summary = "list subscriptions: nodes, data used and left, expiry, last update and errors (URLs masked)",
      .run = Get<tree::Tree>(api::routes::kGetSubscriptions),
      .aliases = {"subscription list"},
  });
  r.push_back({
      .noun = "sub",
      .verb = "set",
      .summary = "change a subscription: update interval, filter/exclude regexes, renames and flags; nodes renamed "
                 "keep their place in groups, rules and selections",
      .flags = SubscriptionEditFlags(),
      .dry_run = true,
      .example = "ostrel sub set --name airport --exclude \"剩余|到期\" --rename \"^【.*?】=>\" --flag",
      .human = HumanChange,
      .aliases = {"subscription set"},
  });
  // Has no dry_run, unlike `sub set`, since a preview saves nothing in the first place.
  r.push_back({
      .noun = "sub",
      .verb = "preview",
      .summary = "show how a change to filter, exclude, renames or flags would name and filter the cached nodes, "
                 "without saving",
      .flags = SubscriptionEditFlags(),
      .example = "ostrel sub preview --name airport --filter \"港|日本\"",
      .aliases = {"subscription preview"},
  });
  // The URL flag is not marked as needed, because the address may come from --url-file instead;
  // URLInput settles that when the command runs.
  r.push_back({
      .noun = "sub",
      .verb = "add",
      .summary = "add a subscription (fetched right away unless --no-update)",
      .flags =
          {
              Need(Text("name", "subscription name")),
              Text("url", "subscription URL (base64 links or Clash YAML); - reads it from stdin; required unless "
                          "--url-file"),
              URLFileFlag(),
              Text("filter", "keep nodes whose name matches this regex"),
              Text("interval",
                   "auto-update interval, e.g. 12h (default: the provider's suggestion, else 24h; 0 for manual)"),
              Text("group", "add its nodes to this group (created as select)"),
              Switch("no-update", "do not fetch now"),
          },
      .dry_run = true,
      .example = "printf '%s\\n' \"$SUB_URL\" | ostrel sub add --name airport --url - --group Proxy",
      .human = HumanChange,
      .aliases = {"subscription add"},
  });
  r.push_back({
      .noun = "sub",
      .verb = "update",
      .summary = "fetch subscriptions now (all when no --name)",
      .flags = {Texts("name", "subscription name")},
      .aliases = {"subscription update"},
  });
  r.push_back({
      .noun = "sub",
      .verb = "use",
      .summary = "set the current subscription: the main group and its automatic group pick only from its lines "
                 "(manual: the lines added by hand; all: every line)",
      .flags = {Need(Text("name", "subscription name, manual or all"))},
      .dry_run = true,
      .example = "ostrel sub use --name airport",
      .human = HumanChange,
      .aliases = {"subscription use"},
  });
  // Needed here but optional in `sub update`, so a removal has to name its subscriptions.
  r.push_back({
      .noun = "sub",
      .verb = "remove",
      .summary = "remove subscriptions",
      .flags = {Need(Texts("name", "subscription name"))},
      .dry_run = true,
      .human = HumanChange,
      .aliases = {"subscription remove"},
  });
  return r;
}

}  // namespace

void RegisterSub() {
  RegisterRows(SubRows());
  // The run function is null because the row already has one; only the renderer is added. The
  // commands registered without a renderer either name HumanChange in their row or, like `sub
  // update`, set none.
  Register("sub list", nullptr, HumanSubs);
  Register("sub set", SetSub);
  Register("sub preview", PreviewSub, HumanPreview);
  Register("sub add", AddSub);
  Register("sub update", UpdateSubs);
  Register("sub use", UseSub);
  Register("sub remove", RemoveSubs);
}

}  // namespace ostrel::cli::commands
