/*
 * Decodes the declared rule sets, fills their matchers and keeps the file-backed ones current.
 * Create builds one entry per kept set; inline rules are compiled there, while local entries get
 * an empty matcher that Load fills later. StartWatching maps folder watches to tags and then
 * starts a thread, which turns file events into delayed Reload calls. Load and Reload both read,
 * compile and only then swap, so a failure leaves the matcher as it was. Close stops the thread
 * before it gives up the descriptors the thread polls.
 */
#include "internal/proxycore/ruleset/manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/ruleset/binary.h"
#include "internal/proxycore/ruleset/source.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

namespace {

using adapter::InvalidAt;
using failure::Result;
using failure::Status;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// How long the watcher waits after the last change of a file before it
// reads it: editors write a file in several steps.
constexpr std::chrono::milliseconds kSettle{150};

}  // namespace

Result<RuleSet> ReadFile(const std::string& path, std::string_view format) {
  std::string fmt_name(format);
  if (fmt_name.empty()) {
    if (EndsWith(path, ".json")) {
      fmt_name = "source";
    } else if (EndsWith(path, ".srs")) {
      fmt_name = "binary";
    }
  }
  OSTREL_TRY_ASSIGN(auto data, safefile::ReadFile(path));
  // Stands in until one of the two parsers below assigns its own result.
  Result<RuleSet> set = failure::Fail("unknown format");
  if (fmt_name == "source") {
    set = ParseSourceText(data);
  } else if (fmt_name == "binary") {
    set = ReadBinary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  } else {
    return failure::Fail(strfmt::Sprintf("rule set %s: unknown format %q (want source or binary)", path, fmt_name),
                         failure::kInvalid);
  }
  // Parser errors know only their place inside the file, such as rules[0].port, so the path is put
  // in front here.
  if (!set) return std::unexpected(set.error().Wrap("rule set " + path));
  return set;
}

namespace {

// What every entry of "route.rule_set" has; the rest depends on the type.
struct SetHead {
  std::string tag;
  // An entry with just a tag and rules therefore counts as inline.
  std::string type = "inline";
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("tag", &SetHead::tag), tree::Omitempty("type", &SetHead::type)};
};

// Tag and type are listed again, although Create takes them from SetHead, because the whole entry
// is decoded a second time into this type.
struct InlineFields {
  std::string tag;
  std::string type;
  tree::Tree rules;
  static constexpr auto kFields = std::tuple{tree::Omitempty("tag", &InlineFields::tag),
                                             tree::Omitempty("type", &InlineFields::type),
                                             tree::Omitempty("rules", &InlineFields::rules)};
};

struct LocalFields {
  std::string tag;
  std::string type;
  std::string path;
  std::string format;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("tag", &LocalFields::tag), tree::Omitempty("type", &LocalFields::type),
                 tree::Omitempty("path", &LocalFields::path), tree::Omitempty("format", &LocalFields::format)};
};

}  // namespace

// Stops at the first bad entry and returns no manager. A route that is not an object, or has no
// rule_set, gives a manager without sets.
Result<std::unique_ptr<Manager>> Manager::Create(const tree::Tree& route, adapter::Logger logger, Scope scope) {
  std::unique_ptr<Manager> m(new Manager());
  m->log_ = std::move(logger);
  if (!route.is_object()) return m;
  auto it = route.find("rule_set");
  if (it == route.end() || it->is_null()) return m;
  if (!it->is_array()) return InvalidAt("route.rule_set", strfmt::Sprintf("want a list, got %s", tree::KindName(*it)));
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const tree::Tree& rs = (*it)[i];
    std::string path = fmt::format("route.rule_set[{}]", i);
    if (!rs.is_object()) return InvalidAt(path, strfmt::Sprintf("want an object, got %s", tree::KindName(rs)));
    SetHead head;
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(rs, head, {}, path));
    if (head.tag.empty()) return InvalidAt(path + ".tag", "missing (want the rule set's tag)");
    Entry e;
    e.tag = head.tag;
    e.key_path = path;
    // Checked before the scope test below, so a tag shared with a skipped set is still reported.
    if (!seen.insert(e.tag).second) return InvalidAt(path + ".tag", strfmt::Sprintf("duplicate tag %q", e.tag));
    const std::string& type = head.type;
    // Only the two known file types are skipped; a misspelt type still reaches the error at the
    // end of the chain.
    if (scope == Scope::kInline && (type == "local" || type == "remote")) continue;
    if (type == "inline") {
      OSTREL_TRY_ASSIGN(InlineFields f, adapter::DecodeStrict<InlineFields>(rs, path));
      if (f.rules.is_null()) return InvalidAt(path + ".rules", "missing");
      OSTREL_TRY_ASSIGN(auto list, ParseRules(f.rules, path + ".rules"));
      RuleSet set;
      // Inline rules carry no version of their own, so they are compiled as the newest one.
      set.version = kMaxVersion;
      set.rules = std::move(list);
      auto compiled = CompiledSet::Compile(std::move(set));
      if (!compiled) return std::unexpected(compiled.error().Wrap(path));
      e.matcher = std::make_unique<Matcher>(e.tag);
      // Filled at once: inline sets match without Load, which passes over them.
      e.matcher->Replace(std::move(*compiled));
    } else if (type == "local") {
      OSTREL_TRY_ASSIGN(LocalFields f, adapter::DecodeStrict<LocalFields>(rs, path));
      e.path = std::move(f.path);
      e.format = std::move(f.format);
      if (e.path.empty()) return InvalidAt(path + ".path", "missing (want the rule set's file)");
      // The format is settled here, so a name that gives no hint fails at declaration, before the
      // file is opened.
      if (e.format.empty()) {
        if (EndsWith(e.path, ".json")) {
          e.format = "source";
        } else if (EndsWith(e.path, ".srs")) {
          e.format = "binary";
        } else {
          return InvalidAt(path + ".format", "missing (want source or binary)");
        }
      }
      if (e.format != "source" && e.format != "binary") {
        return InvalidAt(path + ".format", strfmt::Sprintf("unknown format %q (want source or binary)", e.format));
      }
      e.local = true;
      // Empty for now, but rules can already take its address. Until Load fills it, it matches
      // nothing.
      e.matcher = std::make_unique<Matcher>(e.tag);
    } else if (type == "remote") {
      return InvalidAt(path + ".type",
                       "remote rule sets are not supported: download the file and give it as a local rule set");
    } else {
      return InvalidAt(path + ".type",
                       strfmt::Sprintf("unknown rule set type %q (want inline, local or remote)", type));
    }
    m->entries_.push_back(std::move(e));
  }
  return m;
}

Manager::~Manager() { Close(); }

const route::RuleSetMatcher* Manager::Find(std::string_view tag) const { return FindSet(tag); }

// The pointer belongs to the manager and must not outlive it. Reloading swaps the content behind
// it, not the matcher itself.
const Matcher* Manager::FindSet(std::string_view tag) const {
  for (const auto& e : entries_) {
    if (e.tag == tag) return e.matcher.get();
  }
  return nullptr;
}

std::vector<std::string> Manager::Tags() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.tag);
  return out;
}

Status Manager::Load() {
  for (auto& e : entries_) {
    // After a failed Load, a second call goes on with the sets still empty; those read earlier
    // keep their content.
    if (!e.local || e.matcher->loaded()) continue;
    auto set = ReadFile(e.path, e.format);
    if (!set) return std::unexpected(set.error().Wrap(e.key_path));
    auto compiled = CompiledSet::Compile(std::move(*set));
    if (!compiled) return std::unexpected(compiled.error().Wrap(e.key_path + ": rule set " + e.path));
    e.matcher->Replace(std::move(*compiled));
  }
  return {};
}

// Reads the file even if the set is loaded already. An inline tag gets the same not-found error as
// an unknown one.
Status Manager::Reload(std::string_view tag) {
  for (auto& e : entries_) {
    if (e.tag != tag || !e.local) continue;
    OSTREL_TRY_ASSIGN(auto set, ReadFile(e.path, e.format));
    auto compiled = CompiledSet::Compile(std::move(set));
    if (!compiled) return std::unexpected(compiled.error().Wrap("rule set " + e.path));
    e.matcher->Replace(std::move(*compiled));
    return {};
  }
  return failure::Fail(strfmt::Sprintf("rule set %q: no local rule set with this tag", tag), failure::kNotFound);
}

Status Manager::StartWatching() {
  // A second call while the thread runs changes nothing.
  if (watcher_.joinable()) return {};
  bool any = false;
  for (const auto& e : entries_) any = any || e.local;
  if (!any) return {};
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return failure::Fail(std::string("rule sets: inotify: ") + std::strerror(errno));
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    // close may overwrite errno, so the eventfd error is saved first.
    int err = errno;
    close(inotify_fd_);
    inotify_fd_ = -1;
    return failure::Fail(std::string("rule sets: eventfd: ") + std::strerror(err));
  }
  // The watches are in place before this returns: no edit after it is missed.
  namespace fs = std::filesystem;
  std::map<std::string, int> by_dir;
  for (const auto& e : entries_) {
    if (!e.local) continue;
    // A bare name like ads.json has no parent folder, so the path is made absolute. Normalizing
    // lets /a/b/../ads.json and /a/ads.json share one watch on /a.
    fs::path p = fs::absolute(fs::path(e.path)).lexically_normal();
    std::string dir = p.parent_path().string();
    int wd;
    if (auto it = by_dir.find(dir); it != by_dir.end()) {
      wd = it->second;
    } else {
      // IN_MOVED_TO catches a file renamed into place, IN_CLOSE_WRITE one written in place.
      wd = inotify_add_watch(inotify_fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB);
      if (wd < 0) {
        // Only this set loses its updates: it keeps what it has loaded, and the other folders are
        // still watched.
        log_.Warn("rule set {}: cannot watch {}: {}", e.tag, dir, std::strerror(errno));
        continue;
      }
      by_dir[dir] = wd;
    }
    // Several tags may name the same file, hence a list.
    watched_[wd][p.filename().string()].push_back(e.tag);
  }
  // Started last, because Watch reads watched_ and both descriptors without a lock.
  watcher_ = std::thread([this] { Watch(); });
  return {};
}

void Manager::Close() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    watcher_.join();
  }
  // Closing comes after the join, since the thread may still be polling these numbers. Setting
  // them to -1 makes another Close do nothing.
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

// Each round works out how long to sleep, polls, notes changed files in pending, then reloads
// those whose wait is over. Everything here runs on the watcher thread, so pending needs no lock.
void Manager::Watch() {
  using Clock = std::chrono::steady_clock;
  const auto& watched = watched_;
  std::map<std::string, Clock::time_point> pending;  // tag -> when to read it
  // The bytes are read as inotify_event records, so the buffer needs that type's alignment.
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& [tag, when] : pending) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
      // The cast drops fractions, so one is added to avoid waking too early: 149.6 ms left becomes
      // 149, then 150. An overdue entry gives 0, and with nothing pending the timeout stays -1 and
      // poll waits without limit.
      int t = ms < 0 ? 0 : static_cast<int>(ms) + 1;
      timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    bool retired = false;
    // FreeRetired stands on the left so that it runs for every entry; the other way round, the
    // first true would skip the rest.
    for (auto& e : entries_) retired = e.matcher->FreeRetired() || retired;
    if (retired) {
      // Replaced sets are still waiting to be freed, so wake up for them even if no file changes.
      int t = static_cast<int>(std::chrono::milliseconds(Matcher::kGrace).count());
      timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    // Stopping wins over file events, and reloads still pending are dropped.
    if (fds[1].revents != 0) return;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        ssize_t len = read(inotify_fd_, buf, sizeof(buf));
        // The descriptor is non-blocking, so read fails once the queue is drained and the loop
        // ends.
        if (len <= 0) break;
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Records vary in size: the name follows the fixed part and takes ev->len bytes, padding
          // included.
          p += sizeof(inotify_event) + ev->len;
          // An event about the folder itself carries no name.
          if (ev->len == 0) continue;
          auto w = watched.find(ev->wd);
          if (w == watched.end()) continue;
          auto f = w->second.find(ev->name);
          if (f == w->second.end()) continue;
          // Each event moves the deadline: changes at 0 and 100 ms lead to one read at about 250
          // ms.
          for (const auto& tag : f->second) pending[tag] = Clock::now() + kSettle;
        }
      }
    }
    now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      if (auto s = Reload(it->first); s) {
        log_.Info("rule set {}: reloaded", it->first);
      } else {
        log_.Error("rule set {}: kept the previous rules: {}", it->first, s.error().message);
      }
      // Removed after a failure too, so a broken file is not tried again until its next event.
      it = pending.erase(it);
    }
  }
}

}  // namespace ostrel::proxycore::ruleset
