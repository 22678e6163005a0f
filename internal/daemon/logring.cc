/*
 * Collects log lines from the service and the core, masks URLs and known secrets in them, and
 * keeps the results in a bounded ring that can be queried or followed. Text goes through
 * AddLogCut, which filters by level and redacts, into LogRing::Add, which wakes subscribers.
 * FollowLogs alternates between querying and waiting on its Wake. The secret replacer is published
 * through LogState, and each logging thread caches it by generation number. Where both are held,
 * the ring lock is taken before a slot lock.
 */
#include "internal/daemon/logring.h"

#include <algorithm>

#include <re2/re2.h>

#include "internal/core/logring.h"
#include "internal/daemon/scrub.h"
#include "internal/daemon/startup.h"
#include "internal/netaddr/url.h"
#include "internal/proclog/proclog.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

// --- Wake ---

void Wake::Notify() {
  {
    std::lock_guard lock(mu_);
    // The flag remembers a notification that comes while nobody waits, and several of them merge
    // into one wake-up.
    signalled_ = true;
  }
  cv_.notify_one();
}

bool Wake::Wait(const core::Context& ctx) {
  // Registered before mu_ is taken, because the callback locks mu_ itself. Being declared first,
  // it is also destroyed after the lock is released.
  auto reg = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  const auto deadline = ctx.Deadline();
  while (!signalled_) {
    if (ctx.Done()) return false;
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  signalled_ = false;
  // Cancellation sets the same flag through Notify, so the context decides whether this was a real
  // signal.
  return !ctx.Done();
}

// --- LogRing ---

LogRing::LogRing() : slots_(new Slot[kMaxLines]), sizes_(kMaxLines, 0), boot_(core::NewLogBoot()) {}

// Returns with mu_ held; callers pass it to a guard with std::adopt_lock, which then does the
// unlocking.
void LogRing::Lock() const {
  // Lines come from many threads at once and each holds the lock only for
  // a moment: spin briefly before sleeping in the kernel.
  for (int i = 0; i < 200; ++i) {
    if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu_.lock();
}

std::int64_t LogRing::Add(api::LogEntry entry) {
  // The ring lock only hands out the id and the slot and keeps the counts;
  // the text is copied into the slot under the slot's own lock, taken
  // before the ring lock is released, so a reader that gets there first
  // waits for it. Slots keep their buffers, so in steady state no buffer is
  // allocated in one thread and freed in another.
  std::vector<std::pair<std::size_t, std::int64_t>> dropped;  // slot, id of lines dropped for their size
  Lock();
  std::unique_lock ring(mu_, std::adopt_lock);
  // A full ring gives up its oldest line, whose slot the new line then takes.
  if (count_ == kMaxLines) {
    bytes_ -= sizes_[head_];
    head_ = (head_ + 1) % kMaxLines;
    --count_;
  }
  // With 4 slots, head 1 and 3 lines, the new line would go to slot (1 + 3) % 4 = 0.
  const std::size_t at = (head_ + count_) % kMaxLines;
  ++count_;
  const std::int64_t id = next_++;
  sizes_[at] = static_cast<std::int64_t>(entry.text.size());
  bytes_ += sizes_[at];
  // Stops at one line, so the newest is kept even when it alone exceeds kMaxBytes.
  while (bytes_ > kMaxBytes && count_ > 1) {
    bytes_ -= sizes_[head_];
    // Ids in the ring are consecutive: with newest id 10 and 4 lines, the oldest is 10 - 4 + 1 =
    // 7.
    dropped.emplace_back(head_, id - static_cast<std::int64_t>(count_) + 1);
    head_ = (head_ + 1) % kMaxLines;
    --count_;
  }
  Slot& slot = slots_[at];
  std::unique_lock fill(slot.mu);
  for (const auto& w : subs_) w->Notify();
  ring.unlock();
  slot.entry.id = id;
  slot.entry.time = entry.time;
  slot.entry.level.assign(entry.level);
  slot.entry.source.assign(entry.source);
  // For a 100-byte line, a buffer with capacity above 712 bytes is swapped out.
  if (slot.entry.text.capacity() > 2 * entry.text.size() + 512) {
    slot.entry.text.swap(entry.text);  // a much larger buffer is not kept for a short line
  } else {
    slot.entry.text.assign(entry.text);
  }
  fill.unlock();
  // Long lines dropped for their size: keep no more buffer than the kept text.
  for (const auto& [index, gone] : dropped) {
    std::lock_guard lock(slots_[index].mu);
    // The ring lock is no longer held, so another thread may have refilled this slot; the id check
    // keeps the newer text from being erased.
    if (slots_[index].entry.id == gone) std::string().swap(slots_[index].entry.text);
  }
  return id;
}

LogQueryResult LogRing::Query(std::int64_t since, std::string_view level, std::string_view source,
                              std::string_view q, std::size_t limit) const {
  const int min = LevelRank(level);
  const std::string needle = text::Lower(q);
  LogQueryResult out;
  Lock();
  std::lock_guard lock(mu_, std::adopt_lock);
  // An id this ring has not handed out yet cannot mark a position in it, so the query starts from
  // the oldest line. If next_ is 50, since 49 finds nothing yet, while since 900 counts as 0.
  const std::int64_t cutoff = since < next_ ? since : 0;
  // Walking from the newest line backwards makes the limit keep the latest matches; the result is
  // reversed into time order afterwards.
  for (std::size_t k = count_; k > 0 && out.lines.size() < limit; --k) {
    const Slot& slot = slots_[(head_ + k - 1) % kMaxLines];
    std::lock_guard filled(slot.mu);
    const api::LogEntry& e = slot.entry;
    if (e.id <= cutoff) break;
    if (LevelRank(e.level) < min) continue;
    if (!source.empty() && e.source != source) continue;
    if (!needle.empty() && text::Lower(e.text).find(needle) == std::string::npos) continue;
    out.lines.push_back(e);
  }
  std::reverse(out.lines.begin(), out.lines.end());
  // This is the last id handed out, not the last one returned, so filtered lines and those beyond
  // the limit are not offered again.
  out.next = next_ - 1;
  return out;
}

// The list shares ownership of the Wake until the returned function removes it. That function uses
// the ring, so it must be called while the ring exists.
std::pair<std::shared_ptr<Wake>, std::function<void()>> LogRing::Subscribe() {
  auto wake = std::make_shared<Wake>();
  {
    std::lock_guard lock(mu_);
    subs_.push_back(wake);
  }
  return {wake, [this, raw = wake.get()] {
            std::lock_guard lock(mu_);
            std::erase_if(subs_, [raw](const auto& s) { return s.get() == raw; });
          }};
}

std::int64_t LogRing::TextBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t LogRing::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

// --- LogState ---

namespace {

// Shared by all LogState objects, so each publication gets its own number and one thread's cache
// cannot mistake one state for another. It starts at 1 because 0 marks a cache never filled.
std::atomic<std::uint64_t> state_generations{1};

struct SecretCache {
  std::uint64_t generation = 0;
  std::shared_ptr<const SecretReplacer> replacer;
  std::size_t longest = 0;
};

}  // namespace

LogState::LogState() : generation_(state_generations.fetch_add(1)) {}

void LogState::SetSecrets(std::shared_ptr<const SecretReplacer> replacer) {
  const std::size_t longest = replacer ? replacer->Longest() : 0;
  std::lock_guard lock(mu_);
  secret_ = std::move(replacer);
  longest_ = longest;
  // Stored under the lock together with the fields, so a thread that refills its cache gets a
  // matching set.
  generation_.store(state_generations.fetch_add(1), std::memory_order_release);
}

// The usual call costs one atomic load; the mutex is taken only when the generation differs. The
// returned pointer belongs to this thread's cache and may become invalid at the thread's next
// call, so it must not be stored or passed to another thread.
std::pair<const SecretReplacer*, std::size_t> LogState::ThreadSecrets() const {
  thread_local SecretCache cache;
  if (cache.generation != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    cache.replacer = secret_;
    cache.longest = longest_;
    cache.generation = generation_.load(std::memory_order_relaxed);
  }
  return {cache.replacer.get(), cache.longest};
}

// Shares ownership, so the replacer stays valid after a later SetSecrets.
std::pair<std::shared_ptr<const SecretReplacer>, std::size_t> LogState::Secrets() const {
  std::lock_guard lock(mu_);
  return {secret_, longest_};
}

// --- redaction ---

std::string MaskLogURL(std::string_view url) {
  auto u = netaddr::ParseURLQuiet(url);
  if (!u) return MaskURL(url);
  // A URL with only a scheme, a host and at most a bare slash is kept as written. The search for
  // '#' catches an empty fragment, which the parsed fields do not show.
  if (!u->user.has_value() && (u->path.empty() || u->path == "/") && u->raw_query.empty() && !u->force_query &&
      u->fragment.empty() && u->raw_fragment.empty() && url.find('#') == std::string_view::npos) {
    return std::string(url);
  }
  return MaskURL(*u);
}

std::string RedactLog(std::string_view text, const SecretReplacer* replacer) {
  std::string out;
  // Text without a URL skips the pattern work but still goes through the secret replacer.
  if (text.find("://") == std::string_view::npos) {
    out = std::string(text);
  } else {
    out = MapURLs(text, MaskLogURL);
    re2::RE2::GlobalReplace(&out, UserInfoPattern(), "\\1***@");
  }
  if (replacer != nullptr) replacer->ReplaceIn(out);
  return out;
}

std::string CutRedact(std::string_view text, bool cut, const SecretReplacer* replacer, std::size_t longest) {
  bool cut_here = false;
  if (text.size() > kLogReadMax) {
    text = core::CutUTF8(text, kLogReadMax);
    cut_here = true;
  }
  std::string out = RedactLog(text, replacer);
  if (cut || cut_here) {
    // A cut may leave the first part of a secret at the end, where it no longer matches as a
    // whole, so the tail is dropped. With a longest secret of 40 bytes, 64 bytes go and 1000
    // become at most 936; shorter output becomes empty.
    const std::size_t drop = std::max<std::size_t>(longest, 64);
    out.resize(core::CutUTF8(out, out.size() > drop ? out.size() - drop : 0).size());
  }
  bool cut_end = false;
  // This limit applies after redaction, so it needs no extra tail drop. The mark is added
  // afterwards and may take the result past kLogTextMax.
  if (out.size() > kLogTextMax) {
    out.resize(core::CutUTF8(out, kLogTextMax).size());
    cut_end = true;
  }
  if (cut || cut_here || cut_end) out += kCutMark;
  return out;
}

// The first group that matches wins: "fatal error" is an error, while "error" alone is a warning.
// Words match inside longer ones too.
std::string_view OstrelLevel(std::string_view line) {
  const std::string l = text::Lower(line);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  if (has("panic") || has("fatal")) return "error";
  if (has("error") || has("failed") || has("refused") || has("cannot")) return "warn";
  return "info";
}

// --- known secrets ---

std::vector<std::string> KnownSecrets(const LogSecretSources& from) {
  std::vector<std::string> all;
  auto add = [&](std::vector<std::string> v) {
    all.insert(all.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  };
  if (const profile::Profile* p = from.profile) {
    for (const auto& entry : p->proxies) {
      // Both the resolved and the stored node are asked, since they may hold different secrets; an
      // entry that does not resolve still gives the latter.
      if (auto n = entry.Resolve()) add(n->Secrets());
      add(entry.node.Secrets());
      if (!entry.uri.empty()) all.push_back(entry.uri);
    }
    for (const auto& sub : p->subscriptions) add(URLSecretParts(sub.url));
    for (const auto& rs : p->rule_sets) add(TokenURLParts(rs.url));
    add(TokenURLParts(p->test_url));
    for (const auto* list : {&p->dns.remote, &p->dns.direct}) {
      for (const auto& server : *list) {
        add(TokenURLParts(server));
        add(DNSAccountID(server));
      }
    }
  }
  for (const auto& url : from.module_urls) add(URLSecretParts(url));
  for (const auto& n : from.cached_nodes) add(n.Secrets());
  if (!from.controller_secret.empty()) all.emplace_back(from.controller_secret);
  all.insert(all.end(), from.extra.begin(), from.extra.end());

  // Very short texts would also match inside ordinary words.
  std::erase_if(all, [](const std::string& s) { return s.size() < 4; });
  // Longest first, so "abcd1234" comes before "abcd"; replacing the shorter one first would leave
  // "1234" readable.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  out.reserve(all.size());
  // Equal texts have equal lengths, so repeats sit within one run of a length.
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool seen = false;
    for (std::size_t j = out.size(); j > 0 && out[j - 1].size() == all[i].size(); --j) {
      if (out[j - 1] == all[i]) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(std::move(all[i]));
  }
  return out;
}

void UpdateLogSecrets(LogState& state, const LogSecretSources& from) {
  auto secrets = KnownSecrets(from);
  state.SetSecrets(secrets.empty() ? nullptr : std::make_shared<const SecretReplacer>(secrets));
}

// --- storing lines ---

namespace {

// Only white space; the usual line settles at its first byte.
bool Blank(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Unicode has white space beyond ASCII, so the first non-ASCII byte hands the decision to
    // TrimSpace.
    if (b >= 0x80) return text::TrimSpace(text).empty();
    if (b != ' ' && (b < '\t' || b > '\r')) return false;
  }
  return true;
}

}  // namespace

void AddLogCut(LogRing& ring, const LogState& state, std::string_view source, std::string_view level,
               std::string_view text, bool cut, core::Instant time) {
  // Checked first, so lines below the level cost no redaction.
  if (LevelRank(level) < state.Rank()) return;
  if (Blank(text)) return;
  const auto [secret, longest] = state.ThreadSecrets();
  api::LogEntry e;
  e.text = CutRedact(text, cut, secret, longest);
  e.time = time;
  e.level = std::string(level);
  e.source = std::string(source);
  ring.Add(std::move(e));
}

void AddOstrelLine(LogRing& ring, const LogState& state, std::string_view line, core::Instant now) {
  re2::StringPiece input(line.data(), line.size());
  // The entry carries its own time, so a matching date prefix is removed before the level is
  // judged.
  if (re2::RE2::Consume(&input, DatePrefixPattern())) line = std::string_view(input.data(), input.size());
  AddLogCut(ring, state, "ostrel", OstrelLevel(line), line, false, now);
}

void CoreLogSink(LogRing& ring, const LogState& state, const core::LogLine& line) {
  AddLogCut(ring, state, "core", line.level, line.text, line.cut, line.time);
}

std::size_t LineWriter::Write(std::string_view bytes) {
  // The line callback runs under this lock, so it must not write to the same writer.
  std::lock_guard lock(mu_);
  const std::size_t n = bytes.size();
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skip_) {
      // One byte beyond kLogReadMax is let in to reveal an overlong line. Such a line is passed on
      // at once and its remainder skipped up to the newline.
      const std::size_t room = kLogReadMax + 1 - std::min(buf_.size(), kLogReadMax + 1);
      buf_.append(piece.substr(0, room));
      if (buf_.size() > kLogReadMax) {
        line_(buf_);
        buf_.clear();
        skip_ = true;
      }
    }
    // An unfinished line waits in buf_: "ab" followed by "c\n" gives one line, "abc".
    if (nl == std::string_view::npos) break;
    if (!skip_) {
      std::string_view l = buf_;
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line_(l);
    }
    buf_.clear();
    skip_ = false;
    bytes.remove_prefix(nl + 1);
  }
  return n;
}

// The writer keeps references, so the ring and state must outlive it. An empty clock means the
// current time.
std::shared_ptr<LineWriter> OstrelLogWriter(LogRing& ring, const LogState& state,
                                            std::function<core::Instant()> clock) {
  return std::make_shared<LineWriter>([&ring, &state, clock = std::move(clock)](std::string_view line) {
    AddOstrelLine(ring, state, line, clock ? clock() : core::Instant::Now());
  });
}

void CaptureLog(LogRing& ring, const LogState& state, std::function<core::Instant()> clock) {
  auto writer = OstrelLogWriter(ring, state, std::move(clock));
  // The existing output stays in place, and the lambda's shared pointer keeps the writer alive.
  proclog::SetOutput(proclog::Tee(proclog::CurrentOutput(),
                                  [writer](std::string_view bytes) { writer->Write(bytes); }));
}

// --- reading ---

api::LogList Logs(const LogRing& ring, const api::LogQuery& query, std::string_view level) {
  std::int64_t limit = query.limit;
  // A limit of 0 or less becomes 200, and 5000 becomes 2000.
  if (limit <= 0) limit = 200;
  if (limit > 2000) limit = 2000;
  auto r = ring.Query(query.since, query.level, query.source, query.q, static_cast<std::size_t>(limit));
  api::LogList out;
  out.logs = std::move(r.lines);
  out.next = r.next;
  out.level = std::string(level);
  out.boot = ring.Boot();
  return out;
}

failure::Status FollowLogs(const core::Context& ctx, LogRing& ring, const api::LogQuery& query,
                           const LogSend& send) {
  // Subscribing before the first query means a line added between the two sets the wake flag and
  // is not missed.
  auto [wake, end] = ring.Subscribe();
  std::int64_t since = query.since;
  while (true) {
    auto r = ring.Query(since, query.level, query.source, query.q, LogRing::kMaxLines);
    if (!r.lines.empty()) {
      if (auto st = send(r.lines); !st) {
        end();
        return st;
      }
    }
    if (!wake->Wait(ctx)) {
      end();
      return failure::Ok();
    }
    // Advances even when the filters matched nothing, so old lines are not scanned again.
    since = r.next;
  }
}

}  // namespace ostrel::daemon
