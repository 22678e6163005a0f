// Temporary rules: made through AddTemp, listed, extended, removed and
// ended by the expiry loop, live (timer group switched back) where they can.

#include "internal/daemon/rules/temp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/rules/rules.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::rules {

namespace {

using namespace std::chrono_literals;

// Both limits are inclusive: TempEnd refuses what is below 60 seconds or above 168 hours, so
// exactly 1m and 7d pass.
constexpr auto kShortest = 60s;
constexpr auto kLongest = std::chrono::hours(24 * 7);
// Layers without a fallback that end this soon after a reload-needing end
// share its reload.
constexpr auto kEndTogether = 30s;
// Spells out the two limits above, so it has to change with them.
constexpr std::string_view kSpanHint = "a temporary rule lasts from 1 minute to 7 days";

// Drops the stored layers `drop` accepts; whether any went.
template <class Pred>
bool DropStored(tree::Tree& stored, Pred drop) {
  // The tree is written back only if a layer went, and the result lets callers skip a save when
  // nothing changed.
  std::vector<Layer> layers = DecodeLayers(stored);
  if (std::erase_if(layers, drop) == 0) return false;
  stored = EncodeLayers(layers);
  return true;
}

// What the expiry reads of a stored layer, taken from the tree itself: the
// five-second tick decodes nothing while no layer is due.
struct StoredEnd {
  // Points into the stored tree, so it is good only until that item is changed or the tree is
  // replaced.
  const std::string* id = nullptr;
  core::Instant expires;
  bool expired = false;
};

// Gives nothing for an item without a string id or with a field of the wrong form, so the expiry
// passes over it. A missing "expires" is accepted and leaves the default instant; a missing
// "expired" counts as false.
std::optional<StoredEnd> EndOf(const tree::Tree& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  StoredEnd out{.id = &id->get_ref<const std::string&>()};
  if (auto e = item.find("expires"); e != item.end()) {
    if (!tree::TreeCodec<core::Instant>::Decode(*e, out.expires, {}, "expires")) return std::nullopt;
  }
  if (auto x = item.find("expired"); x != item.end()) {
    if (!x->is_boolean()) return std::nullopt;
    out.expired = x->get<bool>();
  }
  return out;
}

api::Error BadRequest(std::string message, std::string_view suggestion) {
  return api::NewError(api::kBadRequest, std::move(message), std::string(suggestion));
}

}  // namespace

// Adds whole days to the forms duration::Parse reads. "7d" becomes 168 hours; "1.5d" is refused
// because the number stops at the dot. Text that does not end in "d" goes to the parser unchanged.
failure::Result<std::chrono::nanoseconds> TempDuration(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.ends_with('d')) {
    std::string_view digits = t.substr(0, t.size() - 1);
    // std::from_chars does not take a leading plus, so "+2d" would fail without this.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t days = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, days);
    // 106751 is the largest number of whole days that fits 64-bit nanoseconds; one more would
    // overflow in the multiplication below. Negative counts pass here and are refused by the lower
    // limit in TempEnd.
    if (digits.empty() || ec != std::errc() || ptr != end || days > 106751 || days < -106751) {
      return failure::Fail(strfmt::Sprintf("invalid day count %q", t));
    }
    return std::chrono::nanoseconds(std::chrono::hours(24 * days));
  }
  return duration::Parse(t);
}

// Turns either a span or a point in time into the end, then applies the same limits to both.
// Giving both is refused rather than letting one win.
api::Result<core::Instant> TempEnd(core::Instant now, std::string_view for_, std::string_view until) {
  core::Instant end;
  if (!until.empty() && for_.empty()) {
    auto t = core::ParseInstant(until);
    if (!t) {
      return std::unexpected(BadRequest(strfmt::Sprintf("until %q: %v", until, t.error().message),
                                        "until is a time such as 2026-12-01T23:59:00+08:00"));
    }
    end = *t;
  } else if (!until.empty()) {
    return std::unexpected(BadRequest("two ends given", "pass for or until, not both"));
  } else {
    auto span = TempDuration(for_);
    if (!span) {
      return std::unexpected(BadRequest(strfmt::Sprintf("for %q: %v", for_, span.error().message),
                                        "use a duration such as 30m, 2h or 1d"));
    }
    end.at = now.at + *span;
  }
  // Measured from `now` for both forms, so an `until` in the past gives a negative span and fails
  // the lower limit.
  const std::chrono::nanoseconds span = end.at - now.at;
  if (span < kShortest || span > kLongest) {
    // Rounding is for the message alone: 59.4 seconds is refused and reported as 59 seconds.
    const auto secs = std::chrono::round<std::chrono::seconds>(span);
    return std::unexpected(BadRequest(strfmt::Sprintf("it would last %s", duration::Format(secs)), kSpanHint));
  }
  return end;
}

// For people: the daemon's local time without year or zone, such as "Dec 1 09:05". Where a program
// reads the end, FormatInstant is used instead.
std::string UntilText(core::Instant t) {
  // Fixed names keep the text independent of the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.at));
  std::tm tm{};
  // The _r form fills a buffer of the caller, so threads do not share one result.
  localtime_r(&secs, &tm);
  return strfmt::Sprintf("%s %d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string NewLayerID() { return proxycore::cipher::RandomHex(4); }

// Cuts at the first colon: "site:video.example" gives "video.example", and further colons stay in
// the value. Without a colon the result is empty.
std::string SubjectValue(std::string_view subject) {
  const auto colon = subject.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(subject.substr(colon + 1));
}

api::Error TempSubjectErr(std::string_view what) {
  return BadRequest(strfmt::Sprintf("%s cannot be temporary", what),
                    "make it permanent instead (leave out for and until)");
}

// --- Service ---

api::TempRule Slice::TempRuleOf(const Layer& layer) const {
  api::TempRule r;
  r.id = layer.id;
  r.subject = layer.subject;
  r.code = layer.code;
  r.args = layer.args;
  r.text = layer.text;
  r.via = layer.via;
  // Matches are stored without a policy and get `via` here; `lines` are complete already and
  // follow as they are.
  for (const auto& m : layer.matches) r.rules.push_back(LaidLine(m, layer.via));
  for (const auto& l : layer.lines) r.rules.push_back(l);
  r.created = layer.created;
  r.expires = layer.expires;
  // Only the current lay is asked, not the remembered timers that FallbackOf also looks at.
  if (auto it = layers_.fallback.find(layer.id); it != layers_.fallback.end()) r.fallback = it->second;
  r.switches_live = !r.fallback.empty();
  return r;
}

// Asks the current lay first, then the fallbacks remembered in timer_fallback_. An empty answer
// means the layer cannot be ended by switching its group, so its end needs a reload.
std::string Slice::FallbackOf(const std::string& id) const {
  if (auto it = layers_.fallback.find(id); it != layers_.fallback.end()) return it->second;
  if (auto it = timer_fallback_.find(id); it != timer_fallback_.end()) return it->second;
  return {};
}

// Drops remembered fallbacks whose layer is no longer stored, so the map does not grow with each
// ended rule.
void Slice::ForgetTimers() {
  std::set<std::string> ids;
  for (const Layer& l : StoredLayers()) ids.insert(l.id);
  std::erase_if(timer_fallback_, [&ids](const auto& kv) { return !ids.contains(kv.first); });
}

void Slice::DropStaleOnce() {
  if (stale_dropped_) return;
  // Set before the work, so this runs once per process. Later ends have to go through EndLayers,
  // which reports them.
  stale_dropped_ = true;
  // Layers that ended while the service was down: the engine never ran
  // them in this process, so they go without an event.
  const core::Instant now = kernel_.Now();
  if (DropStored(kernel_.StateLocked().layers, [now](const Layer& l) { return !l.Live(now); })) kernel_.SaveState();
}

// Goes by the mark alone. A layer past its end but not yet marked stays, so that ExpireTemp can
// still end it with its event.
bool Slice::PruneEnded() {
  return DropStored(kernel_.StateLocked().layers, [](const Layer& l) { return l.expired; });
}

bool Slice::PruneLayers() {
  const core::Instant now = kernel_.Now();
  return DropStored(kernel_.StateLocked().layers, [now](const Layer& l) { return !l.Live(now); });
}

void Slice::LayerFixup() { (void)kernel_.LaidLocked(kernel_.ProfileLocked()); }

// Changes whenever something the lay depends on does: profile revision, mode in force, layers
// stored and layers live. With three stored and one past its end, the key ends in "|3|2".
std::string Slice::LayerKey() {
  const std::string mode = kernel_.OverlayModeLocked().empty() ? kernel_.ProfileLocked().mode : kernel_.OverlayModeLocked();
  // The live count too: a layer past its end leaves the lay before the
  // expiry drops it.
  std::size_t live = 0;
  const core::Instant now = kernel_.Now();
  const std::vector<Layer> stored = StoredLayers();
  for (const Layer& l : stored) live += l.Live(now) ? 1 : 0;
  return strfmt::Sprintf("%s|%s|%d|%d", kernel_.RevisionLocked(), mode, static_cast<std::int64_t>(stored.size()),
                         static_cast<std::int64_t>(live));
}

void Slice::LayerFixupIfStale() {
  std::string key = LayerKey();
  if (key == fixed_for_) return;
  LayerFixup();
  // Stored after the fixup, so further calls with the same key return early.
  fixed_for_ = std::move(key);
}

// Expects the new layers to be stored already. On failure `saved` tells the caller which kind it
// was: false means nothing was written and the layers have to be put back, true means the change
// stands and only the reload failed.
api::Result<api::Change> Slice::ApplyLayers(const Summary& sum, bool dry_run, bool* saved) {
  if (saved != nullptr) *saved = false;
  // Built before the dry run returns, so a dry run meets the same errors and warnings as the real
  // change.
  OSTREL_TRY_ASSIGN(auto warnings, kernel_.BuildLocked(kernel_.ProfileLocked()));
  api::Change c;
  c.dry_run = dry_run;
  c.revision = kernel_.RevisionLocked();
  c.warnings = std::move(warnings);
  PutSummary(c, sum);
  c.changed = true;
  if (dry_run) return c;
  // Written before the reload, because a change whose reload fails is kept.
  kernel_.SaveState();
  if (saved != nullptr) *saved = true;
  c.applied = true;
  if (kernel_.Engine()->Running()) {
    if (auto s = kernel_.ReloadLocked(sum.text); !s) {
      return std::unexpected(api::NewError(api::kUnavailable, "reload: " + s.error().message,
                                           "the change is kept; `ostrel core start` after fixing the cause"));
    }
    c.reloaded = true;
  }
  return c;
}

// Makes the layer, tries it alone, stores it in place of any other with the same subject, and
// applies the result. A failed build or a dry run puts the earlier layers back.
api::Result<api::Change> Slice::AddTemp(Layer layer, const api::Temporary& t, const Summary& sum, bool dry_run) {
  const core::Instant now = kernel_.Now();
  OSTREL_TRY_ASSIGN(auto end, TempEnd(now, t));
  layer.id = NewLayerID();
  layer.source = "temp";
  layer.created = now;
  layer.expires = end;
  layer.expired = false;
  // The layer keeps the summary without its end, since ExtendTemp can move that; the end is added
  // just to the answer below.
  layer.code = sum.code;
  layer.args = sum.args;
  layer.text = sum.text;

  {
    // Works on a clone because the mode in force may replace the profile's own. Laying the new
    // layer by itself means a refusal is about this rule and not about another stored one.
    profile::Profile live = kernel_.ProfileLocked().Clone();
    if (!kernel_.OverlayModeLocked().empty()) live.mode = kernel_.OverlayModeLocked();
    Laid alone = LayOver(live, {layer});
    if (auto r = kernel_.Resolve(alone.profile); !r) {
      return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    }
  }

  const std::vector<Layer> before = StoredLayers();
  std::vector<Layer> next;
  for (const Layer& l : before) {
    // One layer per subject: a second rule for "site:video.example" replaces the first, with a new
    // id and end.
    if (l.subject != layer.subject) next.push_back(l);
  }
  next.push_back(layer);
  SetStoredLayers(next);

  Summary s;
  s.code = sum.code;
  s.text = sum.text + " until " + UntilText(end);
  s.args["until"] = core::FormatInstant(end);
  for (const auto& [k, v] : sum.args) s.args[k] = v;

  bool saved = false;
  auto change = ApplyLayers(s, dry_run, &saved);
  // A reload that failed after state.json took the layer keeps it: the
  // change is kept, in memory as on disk.
  if (!change && saved) return change;
  if (!change || dry_run) {
    SetStoredLayers(before);
    // ApplyLayers built with the new layer in place, so the lay is made again over the restored
    // list.
    LayerFixup();
    if (!change) return change;
  }
  change->temporary = TempRuleOf(layer);
  return change;
}

// Returns an index into StoredLayers, good only while the caller holds the lock and the list is
// unchanged. A layer past its end is not found, even if it is still stored.
api::Result<std::size_t> Slice::FindTemp(std::string_view id) {
  const core::Instant now = kernel_.Now();
  const std::vector<Layer> layers = StoredLayers();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].id == id && layers[i].source == "temp" && layers[i].Live(now)) return i;
  }
  return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no temporary rule %q", id),
                                       "`ostrel temp list` shows them"));
}

api::Result<api::TempRules> Slice::TempRules() {
  auto lock = kernel_.Lock();
  DropStaleOnce();
  api::TempRules out;
  for (const Layer& l : LiveLayers()) {
    if (l.source == "temp") out.rules.push_back(TempRuleOf(l));
  }
  // Earliest end first; rules that end together keep their stored order.
  std::stable_sort(out.rules.begin(), out.rules.end(),
                   [](const api::TempRule& a, const api::TempRule& b) { return a.expires < b.expires; });
  return out;
}

api::Result<api::Change> Slice::ExtendTemp(const api::TempChange& req) {
  auto lock = kernel_.Lock();
  OSTREL_TRY_ASSIGN(auto idx, FindTemp(req.id));
  // The new end counts from now, not from the old end: a rule with 50 minutes left that is given
  // 30m ends in 30 minutes, so this can also shorten it.
  OSTREL_TRY_ASSIGN(auto end, TempEnd(kernel_.Now(), req.Ends()));
  std::vector<Layer> layers = StoredLayers();
  Layer& layer = layers[idx];
  const std::string subject = SubjectValue(layer.subject);

  api::Change c;
  c.dry_run = req.dry_run;
  c.revision = kernel_.RevisionLocked();
  c.summary = strfmt::Sprintf("temporary rule for %s now ends %s", subject, UntilText(end));
  c.summary_code = "temp.extended";
  c.summary_args = {{"subject", subject}, {"until", core::FormatInstant(end)}};
  c.changed = true;
  layer.expires = end;
  // No reload is needed: only the end moves, and the rule lines stay the same.
  if (!req.dry_run) {
    SetStoredLayers(layers);
    kernel_.SaveState();
    c.applied = true;
    kernel_.Record("rules", "%s", c.summary);
  }
  c.temporary = TempRuleOf(layer);
  return c;
}

api::Result<api::Change> Slice::RemoveTemp(const api::TempChange& req) {
  auto lock = kernel_.Lock();
  OSTREL_TRY_ASSIGN(auto idx, FindTemp(req.id));
  // A copy, because EndLayers below marks the stored layer and may drop it.
  const Layer layer = StoredLayers()[idx];
  const std::string subject = SubjectValue(layer.subject);

  api::Change c;
  c.dry_run = req.dry_run;
  c.revision = kernel_.RevisionLocked();
  c.summary = strfmt::Sprintf("temporary rule for %s removed", subject);
  c.summary_code = "temp.removed";
  c.summary_args = {{"subject", subject}};
  c.changed = true;
  c.temporary = TempRuleOf(layer);
  if (req.dry_run) return c;

  // `false` because the user asked for this end, so no event announces it as expired.
  const bool reload = EndLayers({layer.id}, false);
  kernel_.SaveState();
  c.applied = true;
  if (reload && kernel_.Engine()->Running()) {
    if (auto s = kernel_.ReloadLocked(c.summary); !s) {
      return std::unexpected(api::NewError(api::kUnavailable, "reload: " + s.error().message, "", true));
    }
    c.reloaded = true;
  }
  return c;
}

// Ends the given layers and returns whether the caller has to reload; saving is also left to the
// caller. A layer with a fallback ends live, by switching its timer group, while any other needs
// the reload.
bool Slice::EndLayers(const std::vector<std::string>& ids, bool notify) {
  if (!kernel_.StateLocked().layers.is_array()) return false;
  bool reload = false;
  // Marked in place: the other layers are neither decoded nor written again.
  for (tree::Tree& item : kernel_.StateLocked().layers) {
    const std::optional<StoredEnd> end = EndOf(item);
    if (!end || std::ranges::find(ids, *end->id) == ids.end()) continue;
    auto decoded = tree::Decode<Layer>(item);
    if (!decoded) {
      // Never laid: only marked, so that it is not due again.
      item["expired"] = true;
      continue;
    }
    const Layer& l = *decoded;
    const std::string timer = TimerGroup(l.id);
    const std::string fallback = FallbackOf(l.id);
    // The switch is tried only with a known fallback and a running engine. If it fails, the layer
    // is treated like one without a fallback.
    if (!fallback.empty() && kernel_.Engine()->Running() && kernel_.Engine()->Select(timer, fallback)) {
      // Connections that already go through the timer group are closed, so that none stays on the
      // ended route.
      const int closed = CloseConns(*kernel_.Engine(), [&timer](const core::Connection& c) {
        return std::find(c.chain.begin(), c.chain.end(), timer) != c.chain.end();
      });
      kernel_.Record("rules", "%s: back to %s; closed %d of its connections", l.text, fallback, closed);
    } else {
      reload = true;
    }
    // On the live path the layer stays stored with this mark until it is pruned.
    item["expired"] = true;
    if (notify) {
      const std::string subject = SubjectValue(l.subject);
      kernel_.EventCode("rules", "temp.expired", {{"subject", subject}},
                strfmt::Sprintf("temporary rule for %s ended", subject));
    }
  }
  // Done after the loop, since pruning replaces the tree the loop walks. The ended layers have to
  // be gone before the caller reloads, or they would be laid again.
  if (reload) PruneLayers();
  return reload;
}

void Slice::ExpireTemp() {
  auto lock = kernel_.Lock();
  DropStaleOnce();
  if (!kernel_.StateLocked().layers.is_array()) return;
  const core::Instant now = kernel_.Now();
  // These entries point into the stored tree, so the ids are copied into `due` before EndLayers
  // changes it.
  std::vector<StoredEnd> ends;
  for (const tree::Tree& item : kernel_.StateLocked().layers) {
    // A layer already marked is not ended twice, and one with a zero end does not expire.
    if (auto e = EndOf(item); e && !e->expired && !e->expires.IsZero()) ends.push_back(*e);
  }
  std::vector<std::string> due;
  bool reload = false;
  for (const StoredEnd& e : ends) {
    if (e.expires > now) continue;
    due.push_back(*e.id);
    if (FallbackOf(*e.id).empty()) reload = true;
  }
  if (due.empty()) return;
  // A stopped engine cannot switch a group, so every due layer then takes the reload path.
  if (!kernel_.Engine()->Running()) reload = true;
  if (reload) {
    core::Instant soon;
    soon.at = now.at + kEndTogether;
    for (const StoredEnd& e : ends) {
      // If a reload is due at 12:00:00, a layer ending at 12:00:25 joins it and ends early, while
      // one ending at 12:00:40 waits.
      if (e.expires <= now || e.expires > soon) continue;
      // Layers with a fallback are left out: they can end on time without a reload.
      if (FallbackOf(*e.id).empty()) due.push_back(*e.id);
    }
  }
  const bool needs = EndLayers(due, true);
  if (needs && kernel_.Engine()->Running()) {
    // Saved first, so the ended layers are gone from disk even if the reload fails.
    kernel_.SaveState();
    (void)kernel_.ReloadLocked("temporary rules ended");
    return;
  }
  // A live end answers before state.json takes it: the snapshot is taken
  // and handed to the writer by a task of its own. A crash before the write
  // leaves a layer past its end, which the next start drops.
  kernel_.GoBackground(core::Context(), [this](const core::Context&) {
    // The task takes the lock itself, so it waits until ExpireTemp has returned and released it.
    auto lock = kernel_.Lock();
    kernel_.WriteStateSoonLocked();
  });
}

// The first pass comes one full interval after the start. Runs until the context is done.
void Slice::TempLoop(const core::Context& ctx) {
  const auto every = opts_.temp_every;
  auto next = std::chrono::steady_clock::now() + every;
  while (!ctx.Done()) {
    const auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) {
      // Sleeps at most 100 ms at a time, so a stop is noticed soon even with a long interval.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
      continue;
    }
    // Steps from the planned time, not from now, so a slow pass does not shift the schedule;
    // passes it delayed follow at once.
    next += every;
    ExpireTemp();
  }
}

}  // namespace ostrel::daemon::rules
