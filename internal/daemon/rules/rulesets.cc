// The rule-set folder, the downloader with its fallback through the main
// listener, and the rule-set downloads with their reload decision.

#include "internal/daemon/rules/rulesets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "internal/compile/compile.h"
#include "internal/daemon/rules/layers.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/rules/rules.h"
#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::rules {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Written for an unset time. TimeOf maps a text that begins with "0001-" back to a zero Instant,
// so a record survives the round trip with its unset times intact.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::string_view kRulesetsDir = "rulesets";
// The largest set the service downloads (its download limit).
constexpr std::size_t kLargest = std::size_t{32} << 20;

std::string TimeText(const core::Instant& t) { return t.IsZero() ? std::string(kZeroTime) : core::FormatInstant(t); }

failure::Result<core::Instant> TimeOf(const tree::Tree& v, std::string_view key) {
  if (!v.is_string()) return failure::Fail(strfmt::Sprintf("%s: want a time", key));
  const std::string s = v.get<std::string>();
  // Times before the first year Instant holds are the zero time.
  if (s.starts_with("0001-")) return core::Instant();
  return core::ParseInstant(s);
}

// A missing or unreadable file counts as 0 bytes, because the size is just reported to the client
// and must not fail the request.
std::int64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The suffix is joined with += and not with /, since / would start a new path component. A format
// other than the binary one gets .json.
fs::path DataPath(const fs::path& base, std::string_view format) {
  fs::path p = base;
  p += format == ruleset::kFormatBinary ? ".srs" : ".json";
  return p;
}

}  // namespace

// --- records and small texts ---

std::string EncodeRuleListMeta(const RuleListMeta& m) {
  // Empty texts and zero counts are left out, and the decoder's defaults bring them back. Both
  // times are written even when unset.
  tree::Tree t = tree::Tree::object();
  if (!m.kind.empty()) t["kind"] = m.kind;
  if (!m.format.empty()) t["format"] = m.format;
  if (m.rules != 0) t["rules"] = m.rules;
  if (m.skipped != 0) t["skipped"] = m.skipped;
  t["updated_at"] = TimeText(m.updated_at);
  t["tried_at"] = TimeText(m.tried_at);
  if (!m.error.empty()) t["error"] = m.error;
  return tree::WriteJSON(t, 2) + "\n";
}

// Unknown keys are skipped, so a record with extra fields still loads. A known key with the wrong
// type rejects the whole record, which RuleListMetaOf then treats as no record at all.
failure::Result<RuleListMeta> DecodeRuleListMeta(std::string_view text) {
  OSTREL_TRY_ASSIGN(auto t, tree::ReadJSON(text));
  if (!t.is_object()) return failure::Fail("metadata: want an object");
  RuleListMeta m;
  for (const auto& [k, v] : t.items()) {
    if (k == "kind" || k == "format" || k == "error") {
      if (!v.is_string()) return failure::Fail(strfmt::Sprintf("%s: want a text", k));
      (k == "kind" ? m.kind : k == "format" ? m.format : m.error) = v.get<std::string>();
    } else if (k == "rules" || k == "skipped") {
      if (!v.is_number_integer()) return failure::Fail(strfmt::Sprintf("%s: want a whole number", k));
      (k == "rules" ? m.rules : m.skipped) = v.get<std::int64_t>();
    } else if (k == "updated_at" || k == "tried_at") {
      OSTREL_TRY_ASSIGN(auto at, TimeOf(v, k));
      (k == "updated_at" ? m.updated_at : m.tried_at) = at;
    }
  }
  return m;
}

// The stem is the first 8 bytes of the name's SHA-256 as 16 lowercase hex digits, high half first:
// a byte 0xAF gives "af". Slashes or dots in a set's name therefore never reach the file system,
// and the same name leads to the same files after a restart.
std::string RuleSetStem(std::string_view name) {
  const auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(name));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// The data goes to a temporary file beside the target and is then renamed over it. Being in the
// same folder keeps the rename on one file system, where it replaces the target in one step. On a
// failure before that, the old file stays as it was and the temporary one is removed.
failure::Status WriteFileSynced(const fs::path& path, std::string_view data) {
  std::random_device rd;
  const std::uint64_t r = (std::uint64_t{rd()} << 32) ^ rd();
  fs::path tmp = path;
  tmp += "." + std::to_string(r) + ".tmp";
  // O_EXCL makes a name that already exists an error instead of writing into another writer's
  // file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail(strfmt::Sprintf("create %s: %s", tmp.string(), std::strerror(errno)));
  std::string err;
  // write may take just part of the data, so the loop goes on from the count already written. An
  // interrupted call is repeated without moving forward, and empty data skips the loop and gives
  // an empty file.
  for (std::size_t done = 0; done < data.size() && err.empty();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = strfmt::Sprintf("write %s: %s", tmp.string(), std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The sync has to come before the rename. Otherwise a crash could leave the final name pointing
  // at a file whose contents never reached the disk.
  if (err.empty() && ::fsync(fd) != 0) err = strfmt::Sprintf("sync %s: %s", tmp.string(), std::strerror(errno));
  // The descriptor is closed on the error path too, but a close error is reported just when
  // nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && err.empty()) err = strfmt::Sprintf("close %s: %s", tmp.string(), std::strerror(errno));
  if (err.empty() && ::chmod(tmp.c_str(), 0600) != 0) {
    err = strfmt::Sprintf("chmod %s: %s", tmp.string(), std::strerror(errno));
  }
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = strfmt::Sprintf("rename %s: %s", path.string(), std::strerror(errno));
  }
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return failure::Fail(err);
  }
  return failure::Ok();
}

// An interval that does not parse, or is not above zero, falls back to the default for the kind:
// 72 hours for geo sets, 24 hours for the rest. GeoTargets leaves the interval empty and relies on
// this.
std::chrono::nanoseconds Every(const RuleSetTarget& t) {
  if (auto d = duration::Parse(t.interval); d && *d > std::chrono::nanoseconds::zero()) return *d;
  return t.kind == "geoip" || t.kind == "geosite" ? std::chrono::nanoseconds(72h) : std::chrono::nanoseconds(24h);
}

// The order of the two cuts matters: "72h0m0s" first becomes "72h0m" and then "72h". "1h30m0s"
// stops at "1h30m", and "45s" is left alone.
std::string ShortDuration(std::chrono::nanoseconds span) {
  std::string s = duration::Format(span);
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

// A geo key loses its prefix and becomes the bare tag. A per-AS key has its prefix replaced, so
// the prefix followed by 64500 shows as "AS64500". Other keys are shown unchanged.
std::string RuleSetDisplayName(std::string_view key) {
  if (key.starts_with(kGeoSetPrefix)) return std::string(key.substr(kGeoSetPrefix.size()));
  if (key.starts_with(kASNSetPrefix)) return "AS" + std::string(key.substr(kASNSetPrefix.size()));
  return std::string(key);
}

std::string ReloadReason(const std::vector<std::string>& names) {
  return strfmt::Sprintf(
      "first copy of %s: the core reloads to load it; later updates reload in place",
      text::Join(names, ", "));
}

// --- the folder ---

std::string Slice::RulesetsDir() const { return (fs::path(kernel_.Home()) / kRulesetsDir).string(); }

// This is the path without an extension. The data suffix and ".meta.json" are appended to it, so a
// set's data and its record sit side by side.
fs::path Slice::RuleListBase(std::string_view name) const {
  return fs::path(RulesetsDir()) / RuleSetStem(name);
}

// A missing, unreadable or malformed record gives an empty one. Callers read an empty format as
// "no copy yet", so such a set is downloaded again.
RuleListMeta Slice::RuleListMetaOf(std::string_view name) const {
  fs::path p = RuleListBase(name);
  p += ".meta.json";
  auto text = safefile::ReadFile(p);
  if (!text) return {};
  auto m = DecodeRuleListMeta(*text);
  return m ? *m : RuleListMeta{};
}

void Slice::SaveRuleListMeta(std::string_view name, const RuleListMeta& meta) {
  if (!safefile::MakeDirs(RulesetsDir(), 0700)) return;
  fs::path p = RuleListBase(name);
  p += ".meta.json";
  // Replaced in one step: readers take no lock and must never see half a record.
  (void)WriteFileSynced(p, EncodeRuleListMeta(meta));
}

failure::Result<bool> Slice::StoreRuleList(std::string_view name, const ruleset::List& list) {
  OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(RulesetsDir(), 0700));
  // The lock covers the comparison, the data and the record, so a concurrent NoteRuleSetFailure
  // cannot write back a record it read before this store.
  std::lock_guard lock(store_mu_);
  const fs::path path = DataPath(RuleListBase(name), list.format);
  auto old = safefile::ReadFile(path);
  // Identical bytes are not written again, and the result tells the caller whether the contents
  // differ from the copy before.
  const bool changed = !old || *old != list.data;
  if (changed) {
    OSTREL_RETURN_IF_ERROR(WriteFileSynced(path, list.data));
  }
  // A fresh record is saved even when the data is unchanged. That drops an earlier error and moves
  // updated_at, which starts the interval anew. It is written after the data, so it does not
  // announce a format whose file is not there yet.
  RuleListMeta m;
  m.kind = list.kind;
  m.format = list.format;
  m.rules = list.rules;
  m.skipped = list.skipped;
  m.updated_at = kernel_.Now();
  m.tried_at = m.updated_at;
  SaveRuleListMeta(name, m);
  return changed;
}

void Slice::NoteRuleSetFailure(std::string_view key, const std::string& message) {
  std::lock_guard lock(store_mu_);
  // The old record is read first and just the try time and the error are replaced. Format, counts
  // and updated_at survive, so a copy from before stays usable. A set never fetched gets a record
  // with an empty format.
  RuleListMeta m = RuleListMetaOf(key);
  m.tried_at = kernel_.Now();
  m.error = message;
  SaveRuleListMeta(key, m);
}

// A copy counts when the record names a format and the data file for that format exists. The file
// alone is not enough, because the format decides its suffix.
std::optional<compile::LocalRuleSet> Slice::LocalFile(std::string_view name) const {
  const RuleListMeta m = RuleListMetaOf(name);
  if (m.format.empty()) return std::nullopt;
  const fs::path path = DataPath(RuleListBase(name), m.format);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return compile::LocalRuleSet{path.string(), m.format};
}

// The argument must already have its layers laid over it, as no layers are added here. Sets
// without a local copy are left out of the map, so a missing name means the data has not arrived.
std::map<std::string, compile::LocalRuleSet> Slice::RuleSetFiles(const profile::Profile& laid) {
  std::vector<std::string> names;
  for (const auto& rs : profile::DownloadRuleSets(laid, opts_.asn_base)) names.push_back(rs.name);
  for (const auto& [tag, _] : GeoIndex()) names.push_back(std::string(kGeoSetPrefix) + tag);
  std::map<std::string, compile::LocalRuleSet> out;
  for (const auto& name : names) {
    if (auto f = LocalFile(name)) out[name] = std::move(*f);
  }
  return out;
}

std::vector<std::string> Slice::AsnSetNames(const profile::Profile& p) {
  // The set drops duplicates and gives the names in sorted order.
  std::set<std::string> names;
  for (const auto& rs : profile::DownloadRuleSets(p, opts_.asn_base)) {
    if (rs.name.starts_with(kASNSetPrefix)) names.insert(rs.name);
  }
  return {names.begin(), names.end()};
}

std::map<std::string, std::vector<netaddr::Prefix>> Slice::AsnPrefixes(const profile::Profile& p) {
  return AsnPrefixesOf(AsnSetNames(p));
}

std::map<std::string, std::vector<netaddr::Prefix>> Slice::AsnPrefixesOf(const std::vector<std::string>& names) {
  std::map<std::string, std::vector<netaddr::Prefix>> out;
  for (const auto& name : names) {
    auto file = LocalFile(name);
    if (!file) continue;
    auto data = safefile::ReadFile(file->path);
    if (!data) continue;
    auto prefixes = ruleset::ASNPrefixes(*data);
    // The map is keyed by the name without its prefix. A set with no copy, an unreadable file or
    // data that does not parse is left out rather than failing the others.
    if (prefixes) out[name.substr(kASNSetPrefix.size())] = std::move(*prefixes);
  }
  return out;
}

std::map<std::string, std::string> Slice::GeoIndex() {
  // The lock is taken here, so a caller must not already hold geo_mu_.
  std::lock_guard lock(geo_mu_);
  std::map<std::string, std::string> out;
  // With an empty home the path would become relative to the working directory.
  if (kernel_.Home().empty()) return out;
  auto text = safefile::ReadFile(fs::path(RulesetsDir()) / "geo.json");
  if (!text) return out;
  auto t = tree::ReadJSON(*text);
  if (!t || !t->is_object()) return out;
  for (const auto& [tag, url] : t->items()) {
    if (url.is_string()) out[tag] = url.get<std::string>();
  }
  return out;
}

void Slice::NoteGeoSets(const std::vector<compile::GeoSet>& sets) {
  {
    // The lock sits in its own block because GeoIndex, called next, takes it again.
    std::lock_guard lock(geo_mu_);
    geo_used_ = sets;
  }
  std::map<std::string, std::string> index = GeoIndex();
  bool changed = false;
  // Entries are added or given a new URL but never removed, so tags from earlier starts stay in
  // the index.
  for (const auto& g : sets) {
    auto it = index.find(g.tag);
    if (it == index.end() || it->second != g.url) {
      index[g.tag] = g.url;
      changed = true;
    }
  }
  // An unchanged index is not written again, which spares a disk write at most engine starts.
  if (!changed || kernel_.Home().empty()) return;
  std::lock_guard lock(geo_mu_);
  tree::Tree doc = tree::Tree::object();
  for (const auto& [tag, url] : index) doc[tag] = url;
  if (safefile::MakeDirs(RulesetsDir(), 0700)) {
    (void)safefile::WriteFile(fs::path(RulesetsDir()) / "geo.json", tree::WriteJSON(doc, 2) + "\n");
  }
}

// --- targets ---

std::vector<RuleSetTarget> Slice::GeoTargets() {
  std::vector<compile::GeoSet> used;
  {
    // The list is copied and the lock released before GeoIndex needs it. This also runs under the
    // kernel lock, so code that holds geo_mu_ must not wait for the kernel lock.
    std::lock_guard lock(geo_mu_);
    used = geo_used_;
  }
  std::map<std::string, std::string> by_tag;
  // Until sets have been noted in this process, the index on disk supplies the tags, so geo sets
  // known from an earlier run are still listed and refreshed.
  if (used.empty()) {
    by_tag = GeoIndex();
  } else {
    for (const auto& g : used) by_tag.emplace(g.tag, g.url);
  }
  std::vector<RuleSetTarget> out;
  for (const auto& [tag, url] : by_tag) {
    // The key carries the prefix and names the files on disk, while the name is the bare tag shown
    // to the user. A tag that does not begin with "geoip-" counts as geosite.
    out.push_back(RuleSetTarget{.key = std::string(kGeoSetPrefix) + tag,
                                .name = tag,
                                .kind = tag.starts_with("geoip-") ? "geoip" : "geosite",
                                .url = url,
                                .format = "binary",
                                .interval = ""});
  }
  return out;
}

std::vector<RuleSetTarget> Slice::RuleSetTargets(const profile::Profile& p) {
  // The laid profile: a per-AS set that only a temporary rule or a module
  // needs is a target too.
  std::vector<Layer> layers = LiveLayers();
  // Module layers follow the live ones in the list handed to LayOver.
  for (auto& m : ModuleLayers(p)) layers.push_back(std::move(m));
  const profile::Profile laid = layers.empty() ? p.Clone() : LayOver(p, layers).profile;
  std::vector<RuleSetTarget> out;
  for (const auto& rs : profile::DownloadRuleSets(laid, opts_.asn_base)) {
    RuleSetTarget t{.key = rs.name, .name = rs.name, .kind = "list", .url = rs.url, .format = rs.format,
                    .interval = rs.interval};
    if (rs.name.starts_with(kASNSetPrefix)) {
      t.name = RuleSetDisplayName(rs.name);
      t.kind = "asn";
    }
    out.push_back(std::move(t));
  }
  for (auto& g : GeoTargets()) out.push_back(std::move(g));
  return out;
}

// Both callers hold the kernel lock, since this reads the state that EngineStartedLocked replaces.
std::string Slice::Loaded(const RuleSetTarget& t) {
  // The running engine's files, else what a build would find now.
  if (files_known_ && kernel_.Engine()->Running()) return run_files_.contains(t.key) ? "local" : "waiting";
  return LocalFile(t.key) ? "local" : "waiting";
}

api::Result<api::RuleSetList> Slice::RuleSets() {
  std::vector<RuleSetTarget> targets;
  std::vector<std::string> loaded;
  {
    auto lock = kernel_.Lock();
    targets = RuleSetTargets(kernel_.ProfileLocked());
    // The loaded state is taken under the same lock as the targets, so loaded[i] belongs to
    // targets[i]. The records and file sizes are read after the lock is released, which keeps slow
    // disk work out of it.
    for (const auto& t : targets) loaded.push_back(Loaded(t));
  }
  api::RuleSetList out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const RuleSetTarget& t = targets[i];
    const RuleListMeta m = RuleListMetaOf(t.key);
    api::RuleSetInfo info;
    info.name = t.name;
    info.kind = t.kind;
    info.source = MaskURL(t.url);
    info.loaded = loaded[i];
    info.format = m.format;
    info.updated_at = m.updated_at;
    info.tried_at = m.tried_at;
    if (m.rules > 0) info.rules = m.rules;
    // The saved message is scrubbed once more against the set's present URL before it leaves the
    // service.
    const std::string urls[] = {t.url};
    info.error = ScrubURLs(m.error, urls);
    info.interval = ShortDuration(Every(t));
    if (!m.format.empty()) info.bytes = FileSize(DataPath(RuleListBase(t.key), m.format));
    out.rule_sets.push_back(std::move(info));
  }
  return out;
}

failure::Result<ruleset::List> Slice::FetchRuleSet(const core::Context& ctx, const RuleSetTarget& t) {
  OSTREL_TRY_ASSIGN(auto body, kernel_.Download(ctx, t.url));
  // The limit is 32 << 20 = 33554432 bytes, and the largest body accepted is one byte less,
  // 33554431.
  if (body.size() > kLargest - 1) return failure::Fail(strfmt::Sprintf("larger than %d MB", 32));
  if (t.kind == "asn") {
    // The parsed prefixes are thrown away; this is just a check. AsnPrefixesOf skips data it
    // cannot parse without a word, so bad data has to be refused before it replaces a good copy.
    OSTREL_RETURN_IF_ERROR(ruleset::ASNPrefixes(body));
  }
  auto list = ruleset::Convert(body);
  if (!list) return std::unexpected(list.error());
  // Geo targets are declared as binary, so a body that Convert recognises as some other kind of
  // list is refused even though it converted well.
  if ((t.kind == "geoip" || t.kind == "geosite") && list->kind != ruleset::kKindCoreBinary) {
    return failure::Fail(strfmt::Sprintf("the data is not a binary rule set of %s (found %s)", ruleset::kCoreName,
                                         list->kind));
  }
  return list;
}

api::Result<api::RuleSetUpdateResult> Slice::UpdateRuleSets(const core::Context& ctx,
                                                              const api::RuleSetUpdate& req) {
  return UpdateRuleSetsAs(ctx, req.names, req.dry_run, true);
}

// With asked set, a person requested the update; without it, the background refresh did. The flag
// affects the reload notes of a dry run and which geo sets may cause a reload. The kernel lock is
// held while choosing targets and while deciding on the reload, but not during the downloads.
api::Result<api::RuleSetUpdateResult> Slice::UpdateRuleSetsAs(const core::Context& ctx,
                                                                const std::vector<std::string>& names,
                                                                bool dry_run, bool asked) {
  std::vector<RuleSetTarget> all;
  {
    auto lock = kernel_.Lock();
    all = RuleSetTargets(kernel_.ProfileLocked());
  }
  std::vector<RuleSetTarget> picked;
  std::set<std::string> keys;
  if (names.empty()) {
    picked = all;
  } else {
    for (const auto& n : names) {
      // A name matches the display name without regard to ASCII case, or the key exactly. One
      // unknown name refuses the whole request before anything is downloaded.
      auto it = std::ranges::find_if(
          all, [&](const RuleSetTarget& t) { return text::AsciiEqualFold(t.name, n) || t.key == n; });
      if (it == all.end()) {
        return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no rule set %q", n),
                                             "`ostrel ruleset list` shows the rule sets"));
      }
      // Two spellings of one set, such as "AS64500" and "as64500", lead to the same key and are
      // fetched once.
      if (keys.insert(it->key).second) picked.push_back(*it);
    }
  }
  api::RuleSetUpdateResult out;
  out.dry_run = dry_run;
  if (dry_run) {
    std::vector<std::string> waiting;
    {
      auto lock = kernel_.Lock();
      for (const auto& t : picked) {
        out.results.push_back(api::RuleSetUpdateItem{.name = t.name});
        // Without a running engine there is nothing to reload, so no set is counted as waiting.
        if (files_known_ && kernel_.Engine()->Running() && Loaded(t) != "local") waiting.push_back(t.name);
      }
    }
    if (!waiting.empty() && asked) {
      out.reload = "would_reload";
      out.reload_reason = ReloadReason(waiting);
      out.reload_for = std::move(waiting);
    }
    return out;
  }

  // Updates run one at a time. The kernel lock is free here and is taken further down while this
  // one is held; taking them in the opposite order elsewhere could deadlock.
  std::lock_guard upd(upd_mu_);
  rule_busy_.store(true);
  // The destructor clears the busy flag on each way out, including the early return when the
  // reload fails. It is declared after the update lock, so it is destroyed first and cannot clear
  // a flag that the next update has just set.
  struct Idle {
    std::atomic<bool>& f;
    ~Idle() { f.store(false); }
  } idle{rule_busy_};
  for (const auto& t : picked) {
    api::RuleSetUpdateItem item{.name = t.name};
    auto list = FetchRuleSet(ctx, t);
    // A failed download and a failed store end in the same branch, so either one is noted in the
    // record and the loop moves on to the next set.
    failure::Result<bool> stored = list ? StoreRuleList(t.key, *list) : std::unexpected(list.error());
    if (stored) {
      item.changed = *stored;
      if (list->rules > 0) item.rules = list->rules;
      item.bytes = FileSize(DataPath(RuleListBase(t.key), list->format));
      kernel_.Record("rules", "rule set %s updated (%s)", t.name, list->kind);
    } else {
      const std::string urls[] = {t.url};
      const std::string msg = ScrubURLs(ShortError(stored.error()), urls);
      item.error = msg;
      NoteRuleSetFailure(t.key, msg);
      kernel_.Record("rules", "rule set %s: update failed, the copy from before is kept: %s", t.name, msg);
    }
    out.results.push_back(std::move(item));
    // After cancellation the remaining sets are not tried and have no entry in the results. The
    // reload decision still runs for the copies that did arrive.
    if (ctx.Done()) break;
  }

  auto lock = kernel_.Lock();
  if (!files_known_ || !kernel_.Engine()->Running()) return out;
  std::vector<std::string> reload_for;
  // All targets are checked, not just the picked ones, so a copy stored by an earlier update but
  // not yet loaded is caught as well.
  for (const auto& t : all) {
    const std::optional<compile::LocalRuleSet> have = LocalFile(t.key);
    if (!have) continue;
    auto ran = run_files_.find(t.key);
    // The same path and format means the engine already uses this file, and new contents alone do
    // not call for a reload.
    if (ran != run_files_.end() && ran->second == *have) continue;
    const bool geo = t.kind == "geoip" || t.kind == "geosite";
    // A set the running engine lacks causes a reload in every case. If it runs with a different
    // path or format, a geo set waits when the background refresh found it, while other kinds
    // reload.
    if (asked || !geo || ran == run_files_.end()) reload_for.push_back(t.name);
  }
  if (reload_for.empty()) return out;
  // If this fails the caller gets the error instead of the results, but the downloaded files and
  // their records stay on disk.
  OSTREL_RETURN_IF_ERROR(kernel_.ApplyConfig(kernel_.ProfileLocked().Clone(), false,
                                             Sum("rulelist.updated", "rule lists downloaded"), ""));
  out.reload = "reloaded";
  out.reload_reason = ReloadReason(reload_for);
  out.reload_for = std::move(reload_for);
  return out;
}

std::vector<std::string> Slice::DueRuleSets() {
  std::vector<RuleSetTarget> targets;
  {
    auto lock = kernel_.Lock();
    targets = RuleSetTargets(kernel_.ProfileLocked());
  }
  const core::Instant now = kernel_.Now();
  std::vector<std::string> out;
  for (const auto& t : targets) {
    const RuleListMeta m = RuleListMetaOf(t.key);
    const bool copy = !m.format.empty();
    // After a failure the next try waits 10 minutes if there is a copy to live on, or 1 minute if
    // there is none. With a 24-hour interval, a copy 25 hours old whose last try failed 4 minutes
    // ago is skipped now and due 6 minutes later. A successful store clears the error and ends the
    // wait.
    if (!m.error.empty() && now.at - m.tried_at.at < (copy ? std::chrono::nanoseconds(10min)
                                                           : std::chrono::nanoseconds(1min))) {
      continue;
    }
    if (!copy || now.at - m.updated_at.at >= Every(t)) out.push_back(t.key);
  }
  return out;
}

void Slice::FetchDueRuleSets(const core::Context& ctx) {
  std::vector<std::string> due = DueRuleSets();
  // This return is needed: UpdateRuleSetsAs takes an empty list of names to mean all sets.
  if (due.empty()) return;
  // Failures of single sets do not show up in this result, as they were recorded during the
  // update.
  auto r = UpdateRuleSetsAs(ctx, due, false, false);
  if (!r) kernel_.Record("rules", "rule sets downloaded, but the reload failed: %s", r.error().message);
}

void Slice::EngineStartedLocked(const std::vector<compile::GeoSet>& geo, std::vector<std::string> pending,
                                std::map<std::string, compile::LocalRuleSet> files) {
  NoteGeoSets(geo);
  // These are the sets that RuleDataState reports until their first copy arrives.
  run_pending_ = std::move(pending);
  run_files_ = std::move(files);
  // From here on, Loaded and the reload decision compare against the files noted above instead of
  // guessing from the disk.
  files_known_ = true;
}

std::optional<api::RuleDataState> Slice::RuleDataState(bool running) {
  if (!running || run_pending_.empty()) return std::nullopt;
  api::RuleDataState r;
  for (const auto& key : run_pending_) {
    const RuleListMeta m = RuleListMetaOf(key);
    // A format in the record means a copy has arrived since the start, so the pending list shrinks
    // as downloads finish, and the state disappears once none is left.
    if (!m.format.empty()) continue;
    r.pending.push_back(RuleSetDisplayName(key));
    // Just the first error found is shown, in the order of the pending keys.
    if (r.error.empty()) r.error = m.error;
  }
  if (r.pending.empty()) return std::nullopt;
  // The flag is set during any update, so it can be true while the sets being fetched are not the
  // pending ones.
  r.downloading = rule_busy_.load();
  return r;
}

}  // namespace ostrel::daemon::rules
