// The modules slice: layers and views, preview and apply, update checks,
// edits and the listing.

#include "internal/daemon/modules/modules.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/daemon/base/download.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/rules/modlayer.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::modules {

namespace {

// Manages rule modules from first preview to removal. A new module goes from PreviewModule through
// an entry in previews_ to ApplyModule; an update goes from CheckModule through Found, which
// leaves a waiting file, to ApplyUpdate. The list of metas lives in the kernel's state, the module
// bodies in files cached by mods_, and ModuleLayers turns the enabled ones into rule layers and
// the views_ that the listing and ModuleDecider read. Entry points take the kernel lock and their
// helpers expect it held, while downloads run outside it. Changes are made in memory first and
// undone by LayAndSave if they do not stick.
constexpr std::string_view kParseSuggestion =
    "a module is Ostrel's YAML (name, rules, hosts, dns_policy) or a Surge .sgmodule";

api::Error WithReason(api::Error e, std::string_view reason) {
  e.reason_code = std::string(reason);
  return e;
}

api::Error TooLarge() {
  return WithReason(api::NewError(api::kInvalid, "the module is larger than 1 MB", "a module is at most 1 MB"),
                    "module.invalid");
}

api::Result<profile::ParsedModule> Parse(std::string_view body) {
  auto parsed = profile::ParseModule(body);
  if (!parsed) {
    return std::unexpected(
        WithReason(api::NewError(api::kInvalid, parsed.error().message, std::string(kParseSuggestion)),
                   "module.invalid"));
  }
  return std::move(*parsed);
}

void Remove(const std::filesystem::path& p) {
  // The error_code overload does not throw on a filesystem error, and the result is ignored: a
  // file that is already gone is as good as removed.
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The site label of a module rule, or "".
std::string SiteLabel(const profile::Rule& r) {
  // Exact and suffix rules share one label, so Describe lists a site once even when a module has
  // both forms for it.
  if (r.type == "DOMAIN" || r.type == "DOMAIN-SUFFIX") return r.value;
  if (r.type == "DOMAIN-KEYWORD") return "*" + r.value + "*";
  if (r.type == "GEOSITE") return "geosite:" + r.value;
  if (r.type == "RULE-SET") return "list:" + r.value;
  return "";
}

// Keyed by match with the whole entry as JSON, so a change in any encoded field shows up in
// MapDiff. If two entries share a match, the later one wins.
std::map<std::string, std::string> DNSTable(const profile::Module& m) {
  std::map<std::string, std::string> out;
  for (const auto& d : m.dns_policy) out[d.match] = tree::EncodeJSON(d);
  return out;
}

// The module at an https address: at most 4 redirects, all https, and a
// body of at most 1 MiB.
api::Result<std::string> FetchModule(const core::Context& ctx, const HTTPClient& base, std::string_view address) {
  auto u = netaddr::ParseURLQuiet(address);
  if (!u || text::AsciiLower(u->scheme) != "https" || u->host.empty()) {
    return std::unexpected(WithReason(
        api::NewError(api::kBadRequest, "not an https address", "a module's address starts with https://"),
        "module.fetch"));
  }
  // Works on a copy of the client, so the redirect rule holds for this download and leaves the
  // caller's client as it was.
  HTTPClient c = base;
  c.redirect = [](const netaddr::URL& next, std::span<const netaddr::URL> via) -> failure::Status {
    if (text::AsciiLower(next.scheme) != "https") return failure::Fail("redirected to an address that is not https");
    if (via.size() > 4) return failure::Fail("too many redirects");
    return failure::Ok();
  };
  auto got = DownloadHeader(ctx, address, c, kModuleLimit);
  if (!got) {
    // A download over the limit gets the same answer as pasted text over the limit. Other failures
    // are reported as a fetch problem.
    if (got.error().code == kTooLarge) return std::unexpected(TooLarge());
    return std::unexpected(WithReason(
        api::NewError(api::kUnavailable,
                      strfmt::Sprintf("could not read the module: %s", SubError(got.error(), address)),
                      "check the address, or try again later", true),
        "module.fetch"));
  }
  return std::move(got->body);
}

}  // namespace

// --- the store's views ---

std::vector<Meta> Slice::MetasLocked() const { return DecodeMetas(kernel_.StateLocked().modules); }

// Metas are stored encoded and MetasLocked decodes a new vector on each call, so an edit to such a
// vector takes effect only once the whole list is written back here.
void Slice::SetMetasLocked(const std::vector<Meta>& metas) { kernel_.StateLocked().modules = EncodeMetas(metas); }

// Reads the module's file on first use and caches the outcome, a failed read included, so a
// missing file is not tried again until the mods_ entry is replaced or erased. The returned
// pointer leads into mods_: copy the module before assigning to or erasing that entry, as
// ApplyUpdate does.
const profile::Module* Slice::ModuleLocked(const std::string& name) {
  auto it = mods_.find(name);
  if (it == mods_.end()) {
    std::optional<profile::Module> got;
    if (auto f = ReadModuleFile(ModulePath(Home(), name))) {
      got = std::move(f->module);
      // The name in the list wins over whatever the file holds.
      got->name = name;
    }
    it = mods_.emplace(name, std::move(got)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// The index belongs to the vector passed in and holds for another decode of the list only while
// the lock is kept.
api::Result<std::size_t> Slice::FindModule(const std::vector<Meta>& metas, std::string_view name) const {
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (metas[i].name == name) return i;
  }
  return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no module %q", name),
                                       "`ostrel module list` shows modules"));
}

// Resolves the policy just to see whether it exists. It does so on a clone, so the live profile
// stays as it is whatever PolicyFor does with its argument.
api::Result<void> Slice::CheckVia(std::string_view via) {
  if (via.empty()) return {};
  profile::Profile copy = kernel_.ProfileLocked().Clone();
  OSTREL_TRY_ASSIGN(auto rp, rules_.PolicyFor(copy, via));
  (void)rp;
  return {};
}

// Returns the memo of laid modules if nothing they were built from has changed: the profile given,
// the live profile and its revision, the country data and the subscription nodes of both profiles.
// Otherwise it starts a new memo without laid modules, which makes ModuleLayers build each one
// again.
Slice::LaidMemo& Slice::MemoFor(const profile::Profile& p) {
  const profile::Profile& live = kernel_.ProfileLocked();
  const kernel::Countries countries = kernel_.Countries();
  // Equal contents are enough, so country data loaded anew without a change keeps the memo. The
  // pointer comparison comes first and also covers both being null.
  const bool same_countries = memo_ && (memo_->countries == countries ||
                                        (memo_->countries && countries && *memo_->countries == *countries));
  if (!same_countries || memo_->live != &live || memo_->rev != kernel_.RevisionLocked() || !(memo_->base == p) ||
      !rules_.SameSubNodes(p, memo_->base_subs) || !rules_.SameSubNodes(live, memo_->live_subs)) {
    memo_ = LaidMemo{.base = p, .live = &live, .rev = kernel_.RevisionLocked(), .countries = countries,
                     .base_subs = rules_.SubNodes(p), .live_subs = rules_.SubNodes(live)};
  }
  return *memo_;
}

// Returns one layer per enabled module with a readable file, in list order, and replaces views_
// with the lines and leftovers of the same pass. A module is laid again only if its content or
// policy differs from the memo.
std::vector<rules::Layer> Slice::ModuleLayers(const profile::Profile& p) {
  std::vector<rules::Layer> out;
  std::map<std::string, View> views;
  // Without an enabled module there is nothing to remember, and the memo's
  // copy of a large profile would stay beside every build.
  if (std::ranges::none_of(MetasLocked(), [](const Meta& m) { return m.enabled; })) {
    memo_.reset();
    views_.clear();
    return out;
  }
  LaidMemo& memo = MemoFor(p);
  // Collected apart from the memo and swapped in at the end, so modules that were disabled or
  // removed since the last pass drop out.
  std::map<std::string, LaidModule> laid_now;
  const rules::NodeTest is_node = rules_.NodeLookup();  // one resolve for every module, when one is laid anew
  for (const Meta& meta : MetasLocked()) {
    if (!meta.enabled) continue;
    const profile::Module* m = ModuleLocked(meta.name);
    // A module whose file cannot be read adds no layer and gets no view, and the others are still
    // laid.
    if (m == nullptr) continue;
    auto was = memo.modules.find(meta.name);
    LaidModule& lm = laid_now[meta.name];
    if (was != memo.modules.end() && was->second.via == meta.via && was->second.content == *m) {
      // Moving out of the old memo entry is fine because memo.modules is replaced as a whole after
      // the loop.
      lm = std::move(was->second);
    } else {
      lm = LaidModule{.content = *m, .via = meta.via,
                      .laid = rules::ModuleLayer(rules_, p, *m, meta.name, meta.via, is_node)};
    }
    // Lines and layer are copied, as lm stays in the memo for the next pass.
    views[meta.name] = View{lm.laid.layer.lines, lm.laid.left_out};
    out.push_back(lm.laid.layer);
  }
  memo.modules = std::move(laid_now);
  views_ = std::move(views);
  return out;
}

std::function<std::string(std::string_view, std::string_view)> Slice::ModuleDecider() {
  // Index and names are held by shared pointers that the returned function captures, so it works
  // on a snapshot and stays usable after the lock is released or views_ is replaced.
  auto idx = std::make_shared<rules::CoverIndex>();
  auto names = std::make_shared<std::vector<std::string>>();
  profile::Rule r;
  for (const Meta& meta : MetasLocked()) {
    if (!meta.enabled) continue;
    auto it = views_.find(meta.name);
    if (it == views_.end()) continue;
    // The position in names is the number stored in the index, which is how Find's answer leads
    // back to a module name.
    const int pos = static_cast<int>(names->size());
    names->push_back(meta.name);
    for (const auto& line : it->second.lines) {
      if (profile::ParseRule(line, r)) idx->Add(pos, r);
    }
  }
  return [idx, names](std::string_view type, std::string_view value) -> std::string {
    const int i = idx->Find(type, value);
    // A negative index means no module covers the value, and the caller gets an empty name.
    return i < 0 ? std::string() : (*names)[static_cast<std::size_t>(i)];
  };
}

// --- preview and apply ---

api::Result<void> Slice::ModuleWorks(const profile::Module& m, const Meta& meta) {
  // A trial run on a clone: lay this one module over the profile and see whether the result
  // resolves. Nothing is saved, and the other modules take no part in it.
  profile::Profile p = kernel_.ProfileLocked().Clone();
  // A mode set as an overlay replaces the profile's own, so the trial uses the mode in force.
  if (const std::string& mode = kernel_.OverlayModeLocked(); !mode.empty()) p.mode = mode;
  rules::ModuleLaid laid = rules::ModuleLayer(rules_, p, m, meta.name, meta.via);
  rules::Laid over = rules::LayOver(p, {laid.layer});
  if (auto r = kernel_.Resolve(over.profile); !r) {
    return std::unexpected(WithReason(
        api::NewError(api::kInvalid,
                      strfmt::Sprintf("the module does not work with this profile: %s", r.error().message)),
        "module.invalid"));
  }
  return {};
}

// Without a current module this describes an addition: hosts and DNS are compared with an empty
// module, and the added and removed rules stay empty. With one it describes an update and also
// says whether the content is the same.
api::ModulePreview Slice::Describe(const profile::Module* current, const profile::Module& next,
                                   const std::vector<profile::ModuleSkip>& skipped) {
  api::ModulePreview p;
  p.name = next.name;
  p.description = next.description;
  p.rules = static_cast<std::int64_t>(next.rules.size());
  p.hosts = static_cast<std::int64_t>(next.hosts.size());
  p.dns_policy = static_cast<std::int64_t>(next.dns_policy.size());
  p.skipped = skipped;
  std::set<std::string> seen;
  profile::Rule r;
  for (const auto& line : next.rules) {
    if (!profile::ParseRule(line, r)) continue;
    std::string label = SiteLabel(r);
    // The label enters the set before the limit is checked, so sites_more counts distinct sites
    // too: 42 different labels give 30 listed and 12 more.
    if (label.empty() || !seen.insert(label).second) continue;
    if (p.sites.size() < 30) {
      p.sites.push_back(std::move(label));
    } else {
      ++p.sites_more;
    }
  }
  p.overrides = rules::ModuleOverrides(kernel_.ProfileLocked(), next.rules);
  // Host answers and DNS servers redirect sites as surely as rules do: a
  // new module names every one of them, an update every one it changes.
  static const profile::Module kNone;
  const profile::Module& before = current != nullptr ? *current : kNone;
  p.hosts_changed = MapDiff(before.hosts, next.hosts);
  p.dns_changed = MapDiff(DNSTable(before), DNSTable(next));
  if (current != nullptr) {
    // Lines are compared as sets, so reordered rules appear neither as added nor as removed.
    // Whether the module is unchanged is decided by its hash instead.
    const std::set<std::string> old_lines(current->rules.begin(), current->rules.end());
    const std::set<std::string> new_lines(next.rules.begin(), next.rules.end());
    for (const auto& l : next.rules) {
      if (!old_lines.contains(l)) p.rules_added.push_back(l);
    }
    for (const auto& l : current->rules) {
      if (!new_lines.contains(l)) p.rules_removed.push_back(l);
    }
    p.unchanged = ModuleHash(*current) == ModuleHash(next);
  }
  return p;
}

api::Result<api::ModulePreview> Slice::PreviewModule(const core::Context& ctx, const api::ModuleSource& src) {
  // The trimmed address is the one fetched and stored, while the choice of source looks at the raw
  // field: an address of only spaces counts as given and is then refused by FetchModule.
  const std::string url(text::TrimSpace(src.url));
  if (!src.url.empty() && !src.text.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "two sources given", "pass url or text, not both"));
  }
  std::string body;
  if (!src.url.empty()) {
    OSTREL_TRY_ASSIGN(body, FetchModule(ctx, kernel_.HTTP(), url));
  } else if (src.text.empty()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "no module given", "pass the module's https address or its text"));
  } else if (src.text.size() > kModuleLimit) {
    return std::unexpected(TooLarge());
  } else {
    body = src.text;
  }
  OSTREL_TRY_ASSIGN(profile::ParsedModule parsed, Parse(body));
  // A name from the caller replaces the module's own. It is checked only after that, because the
  // final name is the one that picks the module's file.
  if (const std::string_view n = text::TrimSpace(src.name); !n.empty()) parsed.module.name = std::string(n);
  OSTREL_RETURN_IF_ERROR(CheckModuleName(parsed.module.name));
  OSTREL_RETURN_IF_ERROR(ModuleInterval(src.interval));

  // The lock is taken only now, so a slow download or a large parse does not hold up the daemon.
  // The checks from here on depend on the current state.
  auto lock = kernel_.Lock();
  const std::vector<Meta> metas = MetasLocked();
  // Here a successful lookup is the error: the name is taken.
  if (FindModule(metas, parsed.module.name)) {
    return std::unexpected(api::NewError(api::kConflict,
                                         strfmt::Sprintf("a module named %q exists", parsed.module.name),
                                         "pick another name (--name), or remove the module first"));
  }
  OSTREL_RETURN_IF_ERROR(CheckVia(src.via));
  Meta meta{.name = parsed.module.name,
            .description = parsed.module.description,
            .url = url,
            .interval = src.interval,
            .enabled = true,
            .via = src.via,
            .skipped = parsed.skipped};
  // Pasted text has no address to check again, so an interval given with it is dropped.
  if (url.empty()) {
    meta.interval.clear();
  } else if (meta.interval.empty()) {
    meta.interval = std::string(kDefaultInterval);
  }
  OSTREL_RETURN_IF_ERROR(ModuleWorks(parsed.module, meta));

  const core::Instant now = kernel_.Now();
  // Expired previews are swept whenever a new one is made. Between two sweeps they stay in the
  // map, which is why ApplyModule tests the expiry itself.
  std::erase_if(previews_, [&](const auto& kv) { return kv.second.expires < now; });
  // The prefix tells ApplyModule which path to take: "a-" ids are looked up in previews_, "u-" ids
  // are matched against waiting updates.
  const std::string id = "a-" + proxycore::cipher::RandomHex(4) + proxycore::cipher::RandomHex(4);
  const core::Instant expires(now.at + std::chrono::hours(24));
  // Must come before the module is moved into previews_ below.
  api::ModulePreview out = Describe(nullptr, parsed.module, parsed.skipped);
  out.preview_id = id;
  out.kind = "add";
  out.expires = expires;
  previews_[id] = Preview{std::move(meta), std::move(parsed.module), expires};
  return out;
}

// Saves a change the caller has already made in memory. A real run that succeeds keeps it, and so
// does one where only the reload failed; a dry run or a failure before the save calls undo. The
// undo must restore everything the caller touched, files included.
api::Result<api::Change> Slice::LayAndSave(const Summary& sum, bool dry_run, const std::function<void()>& undo) {
  // Set by ApplyLayers; it tells a failure after the save from one before it, and only the latter
  // may be undone.
  bool saved = false;
  auto change = rules_.ApplyLayers(sum, dry_run, &saved);
  if (change && !dry_run) return change;
  if (!change && saved) {
    // Only the reload failed: state.json and the module files hold the
    // change, so memory keeps it too and the answer says so.
    kernel_.RecordText("rules", sum.text);
    return change;
  }
  // Undo comes first, so LayerFixup finds the old modules in place.
  undo();
  rules_.LayerFixup();
  return change;
}

api::Result<api::Change> Slice::ApplyModule(const api::ModuleApply& req) {
  auto lock = kernel_.Lock();
  // Updates share this entry point, and ApplyUpdate runs under the lock already taken here.
  if (req.preview_id.starts_with("u-")) return ApplyUpdate(req.preview_id, req.dry_run);
  const core::Instant now = kernel_.Now();
  auto it = previews_.find(req.preview_id);
  if (it == previews_.end() || it->second.expires < now) {
    return std::unexpected(api::NewError(api::kNotFound,
                                         strfmt::Sprintf("no preview %q (previews last a day)", req.preview_id),
                                         "preview the module again"));
  }
  // A copy, as the entry stays in previews_ until a real apply succeeds; after a dry run the same
  // id can be used again.
  const Preview pv = it->second;
  std::vector<Meta> metas = MetasLocked();
  // The preview checked the name and the trial run too, but up to a day may have passed, and the
  // module list or the profile may have changed since.
  if (FindModule(metas, pv.meta.name)) {
    return std::unexpected(api::NewError(api::kConflict, strfmt::Sprintf("a module named %q exists", pv.meta.name),
                                         "pick another name, or remove the module first"));
  }
  OSTREL_RETURN_IF_ERROR(ModuleWorks(pv.mod, pv.meta));
  Meta meta = pv.meta;
  meta.added = meta.updated = now;
  if (!meta.url.empty()) meta.checked = now;
  const Summary sum = Sum("module.added", "module %s added (%d rules)", "name", meta.name, "rules",
                          static_cast<std::int64_t>(pv.mod.rules.size()));

  const std::vector<Meta> before = metas;
  const std::filesystem::path path = ModulePath(Home(), meta.name);
  if (!req.dry_run) {
    // The file first: state.json never names a module whose file was not
    // written.
    if (auto w = WriteModuleFile(path, File{pv.mod, meta.skipped}); !w) {
      return std::unexpected(
          api::NewError(api::kUnavailable, strfmt::Sprintf("save the module: %s", w.error().message), "", true));
    }
  }
  metas.push_back(meta);
  SetMetasLocked(metas);
  mods_[meta.name] = pv.mod;
  // The name was not in the list before, so undoing means dropping the cache entry, and the file
  // only if this run wrote it.
  auto change = LayAndSave(sum, req.dry_run, [&] {
    SetMetasLocked(before);
    mods_.erase(meta.name);
    if (!req.dry_run) Remove(path);
  });
  if (!change || req.dry_run) return change;
  previews_.erase(req.preview_id);
  kernel_.RecordText("rules", sum.text);
  return change;
}

// A waiting update needs both the flag in the meta and a readable file; without either there is
// none.
std::optional<File> Slice::NextModule(const Meta& meta) {
  if (!meta.next) return std::nullopt;
  auto f = ReadModuleFile(ModuleNextPath(Home(), meta.name));
  if (!f) return std::nullopt;
  f->module.name = meta.name;
  return std::move(*f);
}

std::optional<api::ModulePreview> Slice::UpdatePreview(const Meta& meta) {
  auto next = NextModule(meta);
  if (!next) return std::nullopt;
  api::ModulePreview p = Describe(ModuleLocked(meta.name), next->module, next->skipped);
  p.kind = "update";
  // The id comes from the content of the waiting file, so it needs no entry in previews_ and can
  // be worked out again at any time.
  p.preview_id = "u-" + ModuleHash(next->module);
  return p;
}

// Looks for the waiting update whose content hash matches the id. If a later check has replaced
// the file with other content, the old id no longer matches, so what gets applied is what was
// previewed.
api::Result<api::Change> Slice::ApplyUpdate(const std::string& id, bool dry_run) {
  std::vector<Meta> metas = MetasLocked();
  std::optional<std::size_t> at;
  std::optional<File> next;
  for (std::size_t i = 0; i < metas.size() && !at; ++i) {
    if (auto f = NextModule(metas[i]); f && "u-" + ModuleHash(f->module) == id) {
      at = i;
      next = std::move(f);
    }
  }
  if (!at) {
    return std::unexpected(api::NewError(
        api::kNotFound, strfmt::Sprintf("no waiting update %q", id),
        "`ostrel module list` shows waiting updates; `ostrel module update <name>` checks again"));
  }
  // A reference into the local list: the edits below reach the state only through SetMetasLocked.
  Meta& meta = metas[*at];
  OSTREL_RETURN_IF_ERROR(ModuleWorks(next->module, meta));
  const Summary sum = Sum("module.updated", "module %s updated (%d rules)", "name", meta.name, "rules",
                          static_cast<std::int64_t>(next->module.rules.size()));
  const std::vector<Meta> before = MetasLocked();
  const profile::Module* cur = ModuleLocked(meta.name);
  // Copied by value because cur points into mods_, whose entry is overwritten before the undo
  // could need it.
  const std::optional<profile::Module> old_mod = cur != nullptr ? std::optional(*cur) : std::nullopt;
  const std::filesystem::path path = ModulePath(Home(), meta.name);
  // Kept for the undo, which writes the old file back with its own skipped lines after
  // meta.skipped has been replaced.
  const std::vector<profile::ModuleSkip> old_skipped = meta.skipped;
  meta.description = next->module.description;
  meta.skipped = next->skipped;
  meta.updated = kernel_.Now();
  meta.next = false;
  meta.next_hash.clear();
  meta.last_error.clear();
  // As with a new module, the file is written before the state changes, and a failed write leaves
  // the list untouched.
  if (!dry_run) {
    if (auto w = WriteModuleFile(path, File{next->module, next->skipped}); !w) {
      return std::unexpected(
          api::NewError(api::kUnavailable, strfmt::Sprintf("save the module: %s", w.error().message), "", true));
    }
  }
  const std::string name = meta.name;
  SetMetasLocked(metas);
  mods_[name] = next->module;
  auto change = LayAndSave(sum, dry_run, [&] {
    SetMetasLocked(before);
    mods_[name] = old_mod;
    if (!dry_run) {
      // Puts the old content back on disk. If there was no readable old module, the file just
      // written is removed instead.
      if (old_mod) {
        (void)WriteModuleFile(path, File{*old_mod, old_skipped});
      } else {
        Remove(path);
      }
    }
  });
  if (!change || dry_run) return change;
  // The waiting file goes last: after an undo the restored meta still flags an update and needs
  // this file.
  Remove(ModuleNextPath(Home(), name));
  kernel_.RecordText("rules", sum.text);
  return change;
}

// --- checks ---

api::Result<api::ModulePreview> Slice::CheckModule(const core::Context& ctx, const api::ModuleRef& ref) {
  // The lock is held to read the address, released for the download and taken again to store the
  // result. The list may change in between, so Found looks the module up by name again instead of
  // reusing the index.
  std::string url;
  {
    auto lock = kernel_.Lock();
    const std::vector<Meta> metas = MetasLocked();
    OSTREL_TRY_ASSIGN(std::size_t i, FindModule(metas, ref.name));
    url = metas[i].url;
  }
  if (url.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest,
                                         strfmt::Sprintf("module %q has no address to check", ref.name),
                                         "a pasted module changes by removing it and adding the new text"));
  }
  auto body = FetchModule(ctx, kernel_.HTTP(), url);
  auto lock = kernel_.Lock();
  return Found(ref.name, std::move(body), ref.dry_run);
}

// Takes the download as a result rather than a body, so a failed fetch is noted on the module just
// like text that does not parse. Runs under the lock; a dry run leaves state and files alone.
api::Result<api::ModulePreview> Slice::Found(const std::string& name, api::Result<std::string> body,
                                             bool dry_run) {
  std::vector<Meta> metas = MetasLocked();
  OSTREL_TRY_ASSIGN(std::size_t i, FindModule(metas, name));
  Meta& meta = metas[i];
  const core::Instant now = kernel_.Now();
  // Stamps the check time along with the error, so CheckModules waits a full interval before it
  // tries again.
  auto fail = [&](const api::Error& e) -> api::Result<api::ModulePreview> {
    if (!dry_run) {
      meta.checked = now;
      meta.last_error = e.message;
      SetMetasLocked(metas);
      kernel_.SaveState();
      kernel_.Record("rules", "module %s: %s", name, e.message);
    }
    return std::unexpected(e);
  };
  if (!body) return fail(body.error());
  auto parsed = Parse(*body);
  if (!parsed) return fail(parsed.error());
  // The installed name stays, whatever name the downloaded text gives itself.
  parsed->module.name = name;
  const profile::Module* cur = ModuleLocked(name);
  api::ModulePreview p = Describe(cur, parsed->module, parsed->skipped);
  p.kind = "update";
  // If the installed file cannot be read there is nothing to compare with, and the download is
  // offered as an update.
  if (cur != nullptr && p.unchanged) {
    if (!dry_run) {
      meta.checked = now;
      meta.last_error.clear();
      // The address serves the installed content again, so an update still waiting from an earlier
      // check is withdrawn with its file.
      if (meta.next) {
        meta.next = false;
        meta.next_hash.clear();
        Remove(ModuleNextPath(Home(), name));
      }
      SetMetasLocked(metas);
      kernel_.SaveState();
    }
    return p;
  }
  const std::string hash = ModuleHash(parsed->module);
  p.preview_id = "u-" + hash;
  if (dry_run) return p;
  // Written before the flag is set, so a failed write does not leave a meta that promises an
  // update.
  if (auto w = WriteModuleFile(ModuleNextPath(Home(), name), File{parsed->module, parsed->skipped}); !w) {
    return std::unexpected(
        api::NewError(api::kUnavailable, strfmt::Sprintf("save the update: %s", w.error().message), "", true));
  }
  meta.checked = now;
  meta.last_error.clear();
  meta.next = true;
  // Compared before next_hash is overwritten: repeated checks that find the same waiting content
  // raise no second event.
  const bool fresh = meta.next_hash != hash;
  meta.next_hash = hash;
  SetMetasLocked(metas);
  if (fresh) {
    kernel_.EventCode("rules", "module.update", {{"name", name}},
                      strfmt::Sprintf("module %s has a newer version to look at", name));
  }
  kernel_.SaveState();
  return p;
}

// Gathers the due names under the lock and checks them after releasing it, since CheckModule takes
// the lock itself and downloads in between.
void Slice::CheckModules(const core::Context& ctx) {
  std::vector<std::string> due;
  {
    auto lock = kernel_.Lock();
    const core::Instant now = kernel_.Now();
    for (const Meta& m : MetasLocked()) {
      if (m.url.empty()) continue;
      auto every = ModuleInterval(m.interval);
      // An interval that cannot be read counts as 24 hours. A module never checked is due at once;
      // one checked 25 hours ago with that fallback is due as well.
      const auto interval = every ? *every : std::chrono::nanoseconds(std::chrono::hours(24));
      if (m.checked.IsZero() || now.at - m.checked.at >= interval) due.push_back(m.name);
    }
  }
  // The results are dropped here, as Found notes failures on the module. Cancellation is looked at
  // between modules.
  for (const auto& name : due) {
    if (ctx.Done()) return;
    (void)CheckModule(ctx, api::ModuleRef{.name = name});
  }
}

// Checks once at the start and then every loop_every until the context is done. The steady clock
// keeps the schedule independent of changes to the system time.
void Slice::ModuleLoop(const core::Context& ctx) {
  CheckModules(ctx);
  auto next = std::chrono::steady_clock::now() + opts_.loop_every;
  while (!ctx.Done()) {
    const auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) {
      // Sleeps at most 100 ms at a time, so a cancelled context ends the loop soon even when the
      // next check is hours away.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
      continue;
    }
    // Counted from the planned time, not from now, so the length of a check does not shift the
    // schedule. If a check outlasts the period, the next one follows at once.
    next += opts_.loop_every;
    CheckModules(ctx);
  }
}

// --- edits ---

api::Result<api::Change> Slice::ChangeModules(const Summary& sum, bool dry_run, const Edit& edit) {
  // The shared path for edits that touch only the list: the edit works on a copy, and restoring
  // the old list is the whole undo. Callers hold the lock and clean up files or cached modules
  // themselves after success.
  const std::vector<Meta> before = MetasLocked();
  std::vector<Meta> metas = before;
  edit(metas);
  SetMetasLocked(metas);
  auto change = LayAndSave(sum, dry_run, [&] { SetMetasLocked(before); });
  if (change && !dry_run) kernel_.RecordText("rules", sum.text);
  return change;
}

api::Result<api::Change> Slice::SetModuleEnabled(const api::ModuleRef& ref, bool on) {
  auto lock = kernel_.Lock();
  const std::vector<Meta> metas = MetasLocked();
  OSTREL_TRY_ASSIGN(std::size_t i, FindModule(metas, ref.name));
  const Summary sum = on ? Sum("module.enabled", "module %s turned on", "name", ref.name)
                         : Sum("module.disabled", "module %s turned off", "name", ref.name);
  // Only turning on is tested, and a module that fails the trial stays off.
  if (on) {
    if (const profile::Module* m = ModuleLocked(ref.name)) OSTREL_RETURN_IF_ERROR(ModuleWorks(*m, metas[i]));
  }
  // Already in the wanted state: answers with the current revision and does not save or reload
  // anything.
  if (metas[i].enabled == on) {
    api::Change c;
    c.dry_run = ref.dry_run;
    c.revision = kernel_.RevisionLocked();
    PutSummary(c, sum);
    return c;
  }
  return ChangeModules(sum, ref.dry_run, [&](std::vector<Meta>& l) { l[i].enabled = on; });
}

// The list is saved without the module before its files are deleted, so a failed save leaves a
// restored entry that still has its content.
api::Result<api::Change> Slice::RemoveModule(const api::ModuleRef& ref) {
  auto lock = kernel_.Lock();
  const std::vector<Meta> metas = MetasLocked();
  OSTREL_TRY_ASSIGN(std::size_t i, FindModule(metas, ref.name));
  const Summary sum = Sum("module.removed", "module %s removed", "name", ref.name);
  auto change = ChangeModules(sum, ref.dry_run,
                              [&](std::vector<Meta>& l) { l.erase(l.begin() + static_cast<std::ptrdiff_t>(i)); });
  if (!change || ref.dry_run) return change;
  Remove(ModulePath(Home(), ref.name));
  Remove(ModuleNextPath(Home(), ref.name));
  // Drops the cached body, so a later module of the same name is not served the old one.
  mods_.erase(ref.name);
  return change;
}

// Empty fields and a missing position mean "leave as is". Everything is checked on a copy of the
// meta before the list is touched, so a refused request changes nothing.
api::Result<api::Change> Slice::SetModule(const api::ModuleSet& req) {
  auto lock = kernel_.Lock();
  const std::vector<Meta> metas = MetasLocked();
  OSTREL_TRY_ASSIGN(std::size_t i, FindModule(metas, req.name));
  Meta meta = metas[i];
  if (!req.via.empty()) {
    OSTREL_RETURN_IF_ERROR(CheckVia(req.via));
    meta.via = req.via;
  }
  if (!req.interval.empty()) {
    if (meta.url.empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("module %q has no address", req.name),
                                           "only a module with an address is checked"));
    }
    OSTREL_RETURN_IF_ERROR(ModuleInterval(req.interval));
    meta.interval = req.interval;
  }
  std::size_t to = i;
  if (req.position) {
    // Positions count from zero: with three modules, 0 to 2 are accepted.
    const auto highest = static_cast<std::int64_t>(metas.size()) - 1;
    if (*req.position < 0 || *req.position > highest) {
      return std::unexpected(api::NewError(api::kBadRequest,
                                           strfmt::Sprintf("position %d is out of range", *req.position),
                                           strfmt::Sprintf("a position from 0 to %d", highest)));
    }
    to = static_cast<std::size_t>(*req.position);
  }
  // A disabled module is not tried here; SetModuleEnabled does that when it is turned on.
  if (meta.enabled) {
    if (const profile::Module* m = ModuleLocked(meta.name)) OSTREL_RETURN_IF_ERROR(ModuleWorks(*m, meta));
  }
  const Summary sum = Sum("module.set", "module %s changed", "name", req.name);
  return ChangeModules(sum, req.dry_run, [&](std::vector<Meta>& l) {
    // Taking the entry out first makes the position the final one: in [A, B, C], moving A to 2
    // leaves [B, C] and inserts at the end, giving [B, C, A]. The order matters because
    // ModuleLayers lays modules in list order.
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(std::min(to, l.size())), meta);
  });
}

api::Result<api::ModuleList> Slice::Modules(bool secrets) {
  auto lock = kernel_.Lock();
  rules_.LayerFixup();
  api::ModuleList out;
  // Prepared for modules without a view, which are laid against this copy with the overlay mode
  // applied.
  profile::Profile p = kernel_.ProfileLocked().Clone();
  if (const std::string& mode = kernel_.OverlayModeLocked(); !mode.empty()) p.mode = mode;
  for (const Meta& meta : MetasLocked()) {
    api::ModuleInfo info{.name = meta.name,
                         .description = meta.description,
                         .source = meta.url.empty() ? "text" : (secrets ? meta.url : MaskURL(meta.url)),
                         .remote = !meta.url.empty(),
                         .interval = meta.interval,
                         .enabled = meta.enabled,
                         .via = meta.via.empty() ? "proxy" : meta.via,
                         .skipped = meta.skipped,
                         .added = meta.added,
                         .updated = meta.updated,
                         .checked = meta.checked,
                         .last_error = meta.last_error};
    info.update = UpdatePreview(meta);
    if (const profile::Module* m = ModuleLocked(meta.name)) {
      info.hosts = static_cast<std::int64_t>(m->hosts.size());
      info.dns_policy = static_cast<std::int64_t>(m->dns_policy.size());
      // Modules laid in the last pass have a view. Others, such as disabled ones, are laid here
      // just for display, to show which rules they would bring; neither the memo nor views_ is
      // changed.
      if (auto it = views_.find(meta.name); it != views_.end()) {
        info.rules = it->second.lines;
        info.left_out = it->second.left_out;
      } else {
        rules::ModuleLaid laid = rules::ModuleLayer(rules_, p, *m, meta.name, meta.via);
        info.rules = std::move(laid.layer.lines);
        info.left_out = std::move(laid.left_out);
      }
    } else {
      // Replaces an error from the last check, since without its file the module adds no rules at
      // all.
      info.last_error = "the module's file is missing; remove it and add it again";
    }
    out.modules.push_back(std::move(info));
  }
  return out;
}

}  // namespace ostrel::daemon::modules
