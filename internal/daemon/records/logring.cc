/*
 * Keeps log lines in a ring of slots and serves them to readers, with masking done before a line
 * is stored. Lines from the core enter through CoreLogSink and Ostrel's own output through
 * LineWriter and AddOstrelLine; both meet in AddLogCut, which filters, redacts and calls
 * LogRing::Add. Writers draw ids from one atomic and publish in id order, while each slot's mutex
 * covers its text. Readers use Query, and FollowLogs repeats it after each wake-up. LogState holds
 * the current secret replacer, which UpdateLogSecrets swaps as a whole.
 */
#include "internal/daemon/records/logring.h"

#include <algorithm>
#include <thread>

#include <re2/re2.h>

#include "internal/core/logring.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/base/startup.h"
#include "internal/netaddr/url.h"
#include "internal/proclog/proclog.h"
#include "internal/text/text.h"

namespace ostrel::daemon::records {

// --- Wake ---

void Wake::Notify() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set until a Wait consumes it, so a signal sent while nobody waits is not
    // lost, and several in a row merge into one.
    signalled_ = true;
  }
  cv_.notify_one();
  // Runs outside mu_, so the callback may take locks of its own.
  if (also_) also_();
}

bool Wake::Wait(const core::Context& ctx) {
  // Cancelling must end the wait, so it is turned into a signal. Notify takes mu_, hence the
  // registration comes before the lock here; locals end in reverse order, so mu_ is also released
  // before the registration goes.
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
  // A cancel also arrives as a signal, so the context is asked again before reporting real news.
  return !ctx.Done();
}

// --- LogRing ---

LogRing::LogRing() : slots_(new Slot[kMaxLines]), boot_(core::NewLogBoot()) {}

namespace {

// A short busy wait, then giving the core away: the thread waited for may
// be off its core.
void Pause(int& spins) {
  if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

std::int64_t LogRing::Add(api::LogEntry entry) {
  // One fetch_add hands out the id and so the slot. The counts are then
  // settled in id order, each line waiting only for the one before it to
  // publish the state word, and the text is copied into the slot without
  // any shared lock. Slots keep their buffers, so in steady state no buffer
  // is allocated in one thread and freed in another.
  const std::int64_t id = taken_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto text_size = static_cast<std::int64_t>(entry.text.size());
  __builtin_prefetch(&SlotOf(id), 1);  // written while settling, then filled
  std::uint64_t state = state_.load(std::memory_order_acquire);
  // Spins until the line before this one is published. From here to the store of state_ just one
  // thread at a time settles counts and sizes, without a mutex.
  for (int spins = 0; static_cast<std::int64_t>(state >> kCountBits) != id - 1; Pause(spins)) {
    state = state_.load(std::memory_order_acquire);
  }
  auto count = static_cast<std::int64_t>(state & kCountMask);
  // With id 10 and a count of 4, ids 6 to 9 are kept and head is 6.
  std::int64_t head = id - count;  // the oldest kept id
  std::int64_t bytes = bytes_.load(std::memory_order_relaxed);
  if (count == static_cast<std::int64_t>(kMaxLines)) {
    // In a full ring the oldest line sits in the very slot this line takes over, so its size must
    // be subtracted before it is overwritten below.
    bytes -= SlotOf(head).size;
    ++head;
    --count;
  }
  SlotOf(id).size = text_size;
  bytes += text_size;
  ++count;
  const std::int64_t drop_from = head;  // lines dropped for their size: [drop_from, head)
  // The newest line is kept even when it alone exceeds kMaxBytes, since the count never falls
  // below 1.
  while (bytes > kMaxBytes && count > 1) {
    bytes -= SlotOf(head).size;
    ++head;
    --count;
  }
  bytes_.store(bytes, std::memory_order_release);
  // Publishes the id and count in one word, so a reader never sees one without the other, and lets
  // the writer of id + 1 proceed. The text may not be in the slot yet; FilledLock covers that gap.
  state_.store((static_cast<std::uint64_t>(id) << kCountBits) | static_cast<std::uint64_t>(count),
               std::memory_order_seq_cst);

  Slot& slot = SlotOf(id);
  {
    // The slot's previous line may still be being copied in.
    const std::int64_t before = std::max<std::int64_t>(id - static_cast<std::int64_t>(kMaxLines), 0);
    std::unique_lock fill(slot.mu);
    // Gives the lock up between looks, because the writer being waited for needs it to finish.
    for (int spins = 0; slot.filled != before; Pause(spins)) {
      fill.unlock();
      fill.lock();
    }
    slot.entry.id = id;
    slot.entry.time = entry.time;
    slot.entry.level.assign(entry.level);
    slot.entry.source.assign(entry.source);
    // For a 100-byte text, a buffer of more than 712 bytes is handed away; otherwise the slot
    // reuses its own.
    if (slot.entry.text.capacity() > 2 * entry.text.size() + 512) {
      slot.entry.text.swap(entry.text);  // a much larger buffer is not kept for a short line
    } else {
      slot.entry.text.assign(entry.text);
    }
    slot.filled = id;
    slot.cleared = false;
  }
  // Long lines dropped for their size: keep no more buffer than the kept text.
  for (std::int64_t gone = drop_from; gone < head; ++gone) {
    Slot& old = SlotOf(gone);
    std::lock_guard lock(old.mu);
    // Another value means that the slot holds a different line, whose text must stay. Only one
    // slot lock is held at a time, as the one for the new line has been released above.
    if (old.filled == gone) {
      std::string().swap(old.entry.text);
      old.cleared = true;
    }
  }
  // Pairs with Subscribe: a follower either is counted here or its first
  // query sees this line.
  if (sub_count_.load(std::memory_order_seq_cst) > 0) WakeAll();
  return id;
}

void LogRing::WakeAll() {
  // Held while the followers' callbacks run, so an `also` callback must not subscribe or
  // unsubscribe: that would lock subs_mu_ twice.
  std::lock_guard lock(subs_mu_);
  for (const auto& w : subs_) w->Notify();
}

// Waits until the slot has received at least line `id` and returns with it locked. By then it may
// hold a later line, so the caller must compare `filled` itself.
std::unique_lock<std::mutex> LogRing::FilledLock(const Slot& slot, std::int64_t id) const {
  std::unique_lock lock(slot.mu);
  for (int spins = 0; slot.filled < id; Pause(spins)) {
    lock.unlock();
    lock.lock();
  }
  return lock;
}

LogQueryResult LogRing::Query(std::int64_t since, std::string_view level, std::string_view source,
                              std::string_view q, std::size_t limit) const {
  const int min = LevelRank(level);
  const std::string needle = text::Lower(q);
  LogQueryResult out;
  const std::uint64_t state = state_.load(std::memory_order_seq_cst);
  const auto newest = static_cast<std::int64_t>(state >> kCountBits);
  const auto count = static_cast<std::int64_t>(state & kCountMask);
  // A position beyond the newest id cannot come from this ring's present run: since 500 with
  // newest 20 starts over from 0 instead of returning nothing.
  const std::int64_t cutoff = since <= newest ? since : 0;
  // Newest first; a line overwritten or let go since the state was read has
  // been dropped, and so has every older one.
  for (std::int64_t id = newest; id > newest - count && id > cutoff && out.lines.size() < limit; --id) {
    const Slot& slot = SlotOf(id);
    auto filled = FilledLock(slot, id);
    if (slot.filled != id || slot.cleared) break;
    const api::LogEntry& e = slot.entry;
    if (LevelRank(e.level) < min) continue;
    if (!source.empty() && e.source != source) continue;
    if (!needle.empty() && text::Lower(e.text).find(needle) == std::string::npos) continue;
    out.lines.push_back(e);
  }
  std::reverse(out.lines.begin(), out.lines.end());
  // The newest id looked at, not the last one returned, so lines that the filters rejected are not
  // scanned again by the next query.
  out.next = newest;
  return out;
}

std::pair<std::shared_ptr<Wake>, std::function<void()>> LogRing::Subscribe(std::function<void()> also) {
  auto wake = std::make_shared<Wake>(std::move(also));
  {
    std::lock_guard lock(subs_mu_);
    subs_.push_back(wake);
    sub_count_.fetch_add(1, std::memory_order_seq_cst);
  }
  // The returned function uses this ring, so it must not be called after the ring is gone.
  // Subtracting the number really removed keeps the count right if it is called twice.
  return {wake, [this, raw = wake.get()] {
            std::lock_guard lock(subs_mu_);
            const auto n = std::erase_if(subs_, [raw](const auto& s) { return s.get() == raw; });
            sub_count_.fetch_sub(static_cast<int>(n), std::memory_order_relaxed);
          }};
}

std::int64_t LogRing::TextBytes() const { return bytes_.load(std::memory_order_acquire); }

std::size_t LogRing::Size() const { return state_.load(std::memory_order_acquire) & kCountMask; }

// --- LogState ---

namespace {

// Shared by all LogState objects, so no two states or replacers have the same number. Starting at
// 1 keeps a fresh cache, with generation 0, from matching.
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
  // Stored under mu_, so a thread that refreshes its cache under the same lock gets a replacer and
  // a number that belong together.
  generation_.store(state_generations.fetch_add(1), std::memory_order_release);
}

// Spares the lock on each log line: mu_ is taken only when the generation has changed. The pointer
// is kept alive by this thread's cache and holds until the thread's next call, on whichever
// LogState, so it must not be stored or handed to another thread.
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

std::pair<std::shared_ptr<const SecretReplacer>, std::size_t> LogState::Secrets() const {
  std::lock_guard lock(mu_);
  return {secret_, longest_};
}

// --- redaction ---

std::string MaskLogURL(std::string_view url) {
  auto u = netaddr::ParseURLQuiet(url);
  if (!u) return MaskURL(url);
  // An address with nothing beyond scheme, host and an optional "/" stays readable. The search for
  // '#' catches an empty fragment, which the parsed fields do not show.
  if (!u->user.has_value() && (u->path.empty() || u->path == "/") && u->raw_query.empty() && !u->force_query &&
      u->fragment.empty() && u->raw_fragment.empty() && url.find('#') == std::string_view::npos) {
    return std::string(url);
  }
  return MaskURL(*u);
}

std::string RedactLog(std::string_view text, const SecretReplacer* replacer) {
  std::string out;
  if (text.find("://") == std::string_view::npos) {
    out = std::string(text);
  } else {
    out = MapURLs(text, MaskLogURL);
    re2::RE2::GlobalReplace(&out, UserInfoPattern(), "\\1***@");
  }
  // Runs on text without a URL too, since a known secret can appear anywhere.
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
    // The cut may have split a secret, whose remaining part the replacer cannot recognise, so the
    // tail is dropped: 100 bytes for a longest secret of 100, 64 for one of 10. A text no longer
    // than that leaves just the mark.
    const std::size_t drop = std::max<std::size_t>(longest, 64);
    out.resize(core::CutUTF8(out, out.size() > drop ? out.size() - drop : 0).size());
  }
  bool cut_end = false;
  // This limit applies after redaction, so it cannot split a secret before it is matched. The mark
  // is added on top of it.
  if (out.size() > kLogTextMax) {
    out.resize(core::CutUTF8(out, kLogTextMax).size());
    cut_end = true;
  }
  if (cut || cut_here || cut_end) out += kCutMark;
  return out;
}

std::string_view OstrelLevel(std::string_view line) {
  const std::string l = text::Lower(line);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  // The severe words are tested first: "fatal: cannot bind" is an error, while a line that merely
  // says "error" or "cannot" ranks as a warning.
  if (has("panic") || has("fatal")) return "error";
  if (has("error") || has("failed") || has("refused") || has("cannot")) return "warn";
  return "info";
}

// --- known secrets ---

std::vector<std::string> KnownSecrets(const LogSecretSources& from) {
  // Gathers candidates from all sources, then filters, sorts and removes repeats, so the adders
  // above need not care about empty or double texts.
  std::vector<std::string> all;
  auto add = [&](std::vector<std::string> v) {
    all.insert(all.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  };
  if (const profile::Profile* p = from.profile) {
    for (const auto& entry : p->proxies) {
      if (auto n = entry.Resolve()) add(n->Secrets());
      // Added whether or not the entry resolves, so a broken entry still has its own secrets
      // masked.
      add(entry.node.Secrets());
      if (!entry.uri.empty()) all.push_back(entry.uri);
    }
    for (const auto& sub : p->subscriptions) add(URLSecretParts(sub.url));
    for (const auto& l : p->listeners) {
      for (const auto& u : l.users) all.push_back(u.password);
    }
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

  // Drops empty texts and those so short that masking them would hit ordinary words.
  std::erase_if(all, [](const std::string& s) { return s.size() < 4; });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  out.reserve(all.size());
  // Equal texts have equal lengths, so repeats sit within one run of a length.
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool seen = false;
    // Looks back only through results of the same length: after lengths 8, 8 and 6, the 6 is
    // compared with nothing.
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
  // With no secrets the replacer is null, and RedactLog skips that step.
  state.SetSecrets(secrets.empty() ? nullptr : std::make_shared<const SecretReplacer>(secrets));
}

// --- storing lines ---

namespace {

// Only white space; the usual line settles at its first byte.
bool Blank(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A byte from 0x80 up may belong to a Unicode space, so the whole text goes to TrimSpace.
    if (b >= 0x80) return text::TrimSpace(text).empty();
    if (b != ' ' && (b < '\t' || b > '\r')) return false;
  }
  return true;
}

}  // namespace

void AddLogCut(LogRing& ring, const LogState& state, std::string_view source, std::string_view level,
               std::string_view text, bool cut, core::Instant time) {
  // Rank and blankness are checked first, so a line that will not be kept costs no redaction.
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
  // The date goes because the entry has its own time; without a match the line stays whole. The
  // level is judged on what remains.
  if (re2::RE2::Consume(&input, DatePrefixPattern())) line = std::string_view(input.data(), input.size());
  AddLogCut(ring, state, "ostrel", OstrelLevel(line), line, false, now);
}

void CoreLogSink(LogRing& ring, const LogState& state, const core::LogLine& line) {
  AddLogCut(ring, state, "core", line.level, line.text, line.cut, line.time);
}

// Joins pieces into lines across calls and passes on each finished line. line_ runs with mu_ held,
// so it must not write to this same writer. The whole input is reported as taken, even where parts
// are skipped.
std::size_t LineWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const std::size_t n = bytes.size();
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skip_) {
      // Keeps at most one byte more than kLogReadMax. That extra byte is how CutRedact notices
      // that the line was too long.
      const std::size_t room = kLogReadMax + 1 - std::min(buf_.size(), kLogReadMax + 1);
      buf_.append(piece.substr(0, room));
      if (buf_.size() > kLogReadMax) {
        line_(buf_);
        buf_.clear();
        // The long line was already passed on, so the rest up to its newline is ignored.
        skip_ = true;
      }
    }
    // The unfinished piece waits in buf_ for the next call.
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

std::shared_ptr<LineWriter> OstrelLogWriter(LogRing& ring, const LogState& state,
                                            std::function<core::Instant()> clock) {
  // Ring and state are captured by reference, so both must outlive the writer.
  return std::make_shared<LineWriter>([&ring, &state, clock = std::move(clock)](std::string_view line) {
    AddOstrelLine(ring, state, line, clock ? clock() : core::Instant::Now());
  });
}

void CaptureLog(LogRing& ring, const LogState& state, std::function<core::Instant()> clock) {
  auto writer = OstrelLogWriter(ring, state, std::move(clock));
  // The existing output goes on receiving the bytes. The tee shares ownership of the writer, so
  // ring and state must live as long as it is installed.
  proclog::SetOutput(proclog::Tee(proclog::CurrentOutput(),
                                  [writer](std::string_view bytes) { writer->Write(bytes); }));
}

// --- reading ---

api::LogList Logs(const LogRing& ring, const api::LogQuery& query, std::string_view level) {
  std::int64_t limit = query.limit;
  // Clamps the limit: 0 becomes 200 and 5000 becomes 2000.
  if (limit <= 0) limit = 200;
  if (limit > 2000) limit = 2000;
  auto r = ring.Query(query.since, query.level, query.source, query.q, static_cast<std::size_t>(limit));
  api::LogList out;
  out.logs = std::move(r.lines);
  out.next = r.next;
  // Reported back only; the filter used above is query.level.
  out.level = std::string(level);
  out.boot = ring.Boot();
  return out;
}

failure::Status FollowLogs(const core::Context& ctx, LogRing& ring, const api::LogQuery& query,
                           const LogSend& send) {
  // Subscribing comes before the first query, so a line added between that query and the wait
  // still leaves a signal. Each way out must call `end`.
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
      // A cancelled context is the normal end of following, not a failure.
      return failure::Ok();
    }
    // Continues after the newest id seen; all lines added during a slow send are picked up by one
    // query.
    since = r.next;
  }
}

}  // namespace ostrel::daemon::records
