// The diagnostics report: one JSON document safe to share, with every
// known secret replaced and every proxy server address aliased.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/daemon/base/scrub.h"
#include "internal/daemon/observe/observe.h"
#include "internal/strfmt/format.h"
#include "internal/version/version.h"

namespace ostrel::daemon::observe {

namespace {

// These three caps bound the report's size: the bytes ReadTail takes from the end of a file, then
// the counts the events and logs peers are asked for.
constexpr std::size_t kTailBytes = 65536;
constexpr std::int64_t kEventsKept = 100;
constexpr std::size_t kLogsKept = 500;
// Besides sparing very short strings, this minimum keeps empty addresses out of ServerMask, which
// reads the first byte of each pattern.
constexpr std::size_t kShortestMasked = 4;

using Servers = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Merges nodes by address, so that one server gets one alias however many nodes and ports use it.
// The position of an address's first appearance later decides its number. A repeated port is kept
// and only yields a repeated pattern with the same alias.
void AddServer(Servers& s, const node::Node& n) {
  auto it = std::find_if(s.begin(), s.end(), [&](const auto& e) { return e.first == n.server; });
  if (it == s.end()) it = s.insert(s.end(), {n.server, {}});
  it->second.push_back(n.port);
}

std::string UrlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path and query go first, so an '@' inside them is not taken for the end of the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it ends at the bracket and not at the first
  // colon.
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

// Builds the replacement list in order of precedence: all patterns with a port, then the bare
// addresses, each part running from the longest address to the shortest. The call operator takes
// the first pattern that fits, so this order decides the result.
ServerMask::ServerMask(const Servers& all) {
  // Addresses of three characters or fewer are left alone and take no number.
  Servers servers;
  for (const auto& s : all) {
    if (s.first.size() >= kShortestMasked) servers.push_back(s);
  }
  std::vector<std::size_t> order(servers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return servers[a].first.size() > servers[b].first.size(); });
  for (std::size_t i : order) {
    const std::string& addr = servers[i].first;
    const std::string alias = strfmt::Sprintf("server#%d", static_cast<std::int64_t>(i + 1));
    for (std::int64_t port : servers[i].second) {
      if (port <= 0) continue;
      const std::string p = std::to_string(port);
      // An address with a colon is IPv6, which text may show with or without brackets, so it gets
      // a pattern for each form.
      if (addr.find(':') != std::string::npos) pairs_.emplace_back("[" + addr + "]:" + p, alias);
      pairs_.emplace_back(addr + ":" + p, alias);
    }
  }
  // Bare addresses come after every pattern with a port; otherwise "example.net:443" would match
  // as "example.net" and leave ":443" behind the alias.
  for (std::size_t i : order) {
    pairs_.emplace_back(servers[i].first, strfmt::Sprintf("server#%d", static_cast<std::int64_t>(i + 1)));
  }
  // Groups the pairs by first byte, in ascending position, which keeps the precedence within each
  // group. The cast is needed because a plain char may be negative for bytes above 127.
  for (std::size_t k = 0; k < pairs_.size(); ++k) by_first_[static_cast<unsigned char>(pairs_[k].first[0])].push_back(k);
}

// Replaces in one pass from left to right. Aliases go straight to the output and are not scanned
// again, so no pattern can match inside one.
std::string ServerMask::operator()(std::string_view text) const {
  if (pairs_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string* hit = nullptr;
    std::size_t len = 0;
    for (std::size_t k : by_first_[static_cast<unsigned char>(text[i])]) {
      const auto& [pattern, alias] = pairs_[k];
      // compare() stops at the end of the text, so a pattern longer than what remains just fails
      // to match.
      if (text.compare(i, pattern.size(), pattern) == 0) {
        hit = &alias;
        len = pattern.size();
        break;
      }
    }
    if (hit != nullptr) {
      out += *hit;
      i += len;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Returns at most the last kTailBytes of a file in the home directory, and an empty string when
// there is no home or the file can't be opened. Diagnostics leaves out the key for an empty
// result.
std::string ReadTail(const std::string& home, const std::string& name) {
  if (home.empty()) return {};
  const int fd = ::open((home + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  off_t from = 0;
  // A file of 204822 bytes is read from offset 139286. A shorter one is read from its start, as is
  // one whose size can't be had.
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kTailBytes)) from = st.st_size - kTailBytes;
  std::string out(kTailBytes, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so it repeats until the buffer is full, the file
  // ends or a read fails; what was read by then is kept.
  while (got < kTailBytes) {
    const ssize_t n = ::pread(fd, out.data() + got, kTailBytes - got, from + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Works in two passes under the kernel's lock: the first collects the server addresses, the second
// copies settings and profile. The mask has to be complete before any text is cleaned, since an
// address may turn up in any section. The peers for notifications, events, logs and unlock are
// called after the lock is released.
api::Result<DiagnosticsReport> Slice::Diagnostics() {
  const api::Status st = kernel_.Status();
  std::function<std::string(std::string_view)> redact = peers_.redact;
  // Calling an empty std::function throws, so a missing redact becomes one that returns the text
  // unchanged, and clean then only masks addresses.
  if (!redact) redact = [](std::string_view s) { return std::string(s); };

  // The mask, from the profile's own nodes and the subscriptions' caches.
  Servers servers;
  {
    auto lock = kernel_.Lock();
    const profile::Profile& p = kernel_.ProfileLocked();
    for (const profile::ProxyEntry& e : p.proxies) {
      if (auto n = e.Resolve()) AddServer(servers, *n);
    }
    for (const profile::Subscription& s : p.subscriptions) {
      for (const node::Node& n : kernel_.LoadSub(s.name).nodes) AddServer(servers, n);
    }
  }
  const ServerMask mask(servers);
  // Redaction runs first because it must see the text as written: masking an address inside a
  // secret would change the secret before it could be recognised.
  auto clean = [&](std::string_view s) { return mask(redact(s)); };
  auto clean_args = [&](const api::Args& a) {
    api::Args out;
    for (const auto& [k, v] : a) out[k] = clean(v);
    return out;
  };

  DiagnosticsReport r;
  r.generated_at = std::chrono::system_clock::now();
  tree::Tree& t = r.report;
  t = tree::Tree::object();
  t["generated_at"] = core::FormatInstant(core::Instant(r.generated_at));
  t["version"] = std::string(version::kVersion);
  t["core"] = st.core;
  t["core_version"] = st.core_version;
  t["os"] = "linux";
  t["arch"] = "amd64";
  t["compiler"] = "g++ " __VERSION__;
  if (!peers_.platform.empty()) t["platform"] = peers_.platform;
  t["running"] = st.running;
  t["mode"] = st.mode;
  t["tun"] = st.tun;
  t["system_proxy"] = st.system_proxy && st.system_proxy->enabled;
  if (!st.helper.empty()) t["helper"] = st.helper;

  {
    auto lock = kernel_.Lock();
    const profile::Profile& p = kernel_.ProfileLocked();
    tree::Tree s = tree::Tree::object();
    s["listen"] = p.listen;
    if (!p.browser_listen.empty()) s["browser_listen"] = p.browser_listen;
    if (!p.socks_listen.empty()) s["socks_listen"] = p.socks_listen;
    if (!p.http_listen.empty()) s["http_listen"] = p.http_listen;
    // Optional settings are written only when set, so a reader can tell "unset" from an explicit
    // false.
    if (p.ipv6) s["ipv6"] = *p.ipv6;
    if (!p.tun_stack.empty()) s["tun_stack"] = p.tun_stack;
    if (p.tun_mtu != 0) s["tun_mtu"] = p.tun_mtu;
    if (p.tun_strict_route) s["tun_strict_route"] = *p.tun_strict_route;
    s["allow_lan"] = p.allow_lan;
    // Tells only whether there is a password.
    s["web_password"] = peers_.web_password && peers_.web_password();
    if (!p.test_url.empty()) s["test_url"] = clean(peers_.mask_url ? peers_.mask_url(p.test_url) : p.test_url);
    if (p.fake_ip) s["fake_ip"] = *p.fake_ip;
    tree::Tree remote = tree::Tree::array(), direct = tree::Tree::array();
    for (const std::string& d : p.dns.remote) remote.push_back(clean(MaskDNSServer(d)));
    for (const std::string& d : p.dns.direct) direct.push_back(clean(MaskDNSServer(d)));
    s["dns_remote"] = std::move(remote);
    s["dns_direct"] = std::move(direct);
    s["dns_hosts"] = p.dns.hosts.size();
    s["dns_policy"] = p.dns.policy.size();
    s["log_level"] = peers_.log_level ? peers_.log_level() : std::string("info");
    t["settings"] = std::move(s);

    tree::Tree b = tree::Tree::object();
    // On phones both backup kinds are reported as off, whatever the stored state says.
    const bool phone = peers_.platform == "ios" || peers_.platform == "android";
    const tree::Tree& ab = kernel_.StateLocked().auto_backup;
    const bool on = !phone && ab.is_object() && ab.value("enabled", false);
    b["scheduled"] = on;
    if (on) b["interval"] = ab.value("interval", std::string("24h"));
    // The last error is reported even when the schedule is now off.
    if (!phone && ab.is_object() && !ab.value("last_error", std::string()).empty()) {
      b["last_error"] = clean(ab.value("last_error", std::string()));
    }
    const tree::Tree& wd = kernel_.StateLocked().webdav;
    const bool webdav = !phone && wd.is_object() && wd.value("enabled", false);
    b["webdav"] = webdav;
    if (!phone && wd.is_object()) {
      const std::string host = UrlHost(wd.value("url", std::string()));
      if (!host.empty()) {
        b["webdav_host"] = host;
        if (wd.value("url", std::string()).starts_with("http://")) b["plain_http"] = true;
      }
    }
    t["backups"] = std::move(b);

    tree::Tree prof = tree::Tree::object();
    if (!p.lines_from.empty()) prof["lines_from"] = p.lines_from;
    tree::Tree nodes = tree::Tree::array();
    for (const profile::ProxyEntry& e : p.proxies) {
      // An entry that doesn't resolve is skipped, here as in the mask. The server address is not
      // among the fields written.
      if (auto n = e.Resolve()) nodes.push_back({{"name", clean(n->name)}, {"type", n->type}, {"source", "profile"}});
    }
    tree::Tree subs = tree::Tree::array();
    for (const profile::Subscription& s : p.subscriptions) {
      const SubCache& c = kernel_.LoadSub(s.name);
      for (const node::Node& n : c.nodes) {
        nodes.push_back({{"name", clean(n.name)}, {"type", n.type}, {"source", "subscription:" + clean(s.name)}});
      }
      tree::Tree one = {{"name", clean(s.name)}, {"nodes", c.nodes.size()}};
      if (c.updated_at && !c.updated_at->IsZero()) one["updated_at"] = core::FormatInstant(*c.updated_at);
      if (!c.last_error.empty()) one["last_error"] = clean(c.last_error);
      subs.push_back(std::move(one));
    }
    prof["nodes"] = std::move(nodes);
    tree::Tree groups = tree::Tree::array();
    // When the groups can't be resolved the array stays empty and the rest of the report is still
    // made.
    if (auto res = kernel_.Resolve(p)) {
      for (const profile::ResolvedGroup& g : res->groups) {
        groups.push_back({{"name", clean(g.name)}, {"type", g.type}, {"members", g.members.size()}});
      }
    }
    prof["groups"] = std::move(groups);
    prof["subscriptions"] = std::move(subs);
    tree::Tree sets = tree::Tree::array();
    for (const profile::RuleSet& rs : p.rule_sets) sets.push_back(clean(rs.name));
    prof["rule_sets"] = std::move(sets);
    tree::Tree modules = tree::Tree::array();
    if (const tree::Tree& m = kernel_.StateLocked().modules; m.is_array()) {
      for (const tree::Tree& one : m) {
        if (!one.is_object()) continue;
        // "remote" says whether the module has a URL without showing it.
        modules.push_back({{"name", clean(one.value("name", std::string()))},
                           {"enabled", one.value("enabled", false)},
                           {"remote", !one.value("url", std::string()).empty()},
                           {"rules", one.value("rules", 0)}});
      }
    }
    prof["modules"] = std::move(modules);
    prof["rules"] = p.rules.size();
    t["profile"] = std::move(prof);
  }

  if (!st.last_error.empty()) t["last_error"] = clean(st.last_error);
  if (!st.last_error_code.empty()) t["last_error_code"] = st.last_error_code;
  if (st.start_issue) t["start_issue"] = tree::Encode(*st.start_issue, tree::Form::kJSON);
  if (!st.warnings.empty()) {
    tree::Tree w = tree::Tree::array();
    for (const std::string& s : st.warnings) w.push_back(clean(s));
    t["warnings"] = std::move(w);
  }
  // Takes the stored result of the last Diagnose call and starts no new probe; without one the key
  // is absent.
  if (auto d = LastDiagnosis()) t["last_diagnosis"] = tree::Encode(*d, tree::Form::kJSON);

  std::vector<api::Notification> notes = peers_.notifications ? peers_.notifications() : std::vector<api::Notification>{};
  for (api::Notification& n : notes) {
    n.text = clean(n.text);
    n.args = clean_args(n.args);
  }
  t["notifications"] = tree::Encode(notes, tree::Form::kJSON);
  // Guarantees an array for the reader, whatever Encode makes of an empty list.
  if (!t["notifications"].is_array()) t["notifications"] = tree::Tree::array();
  std::vector<api::Event> events = peers_.events ? peers_.events(kEventsKept) : std::vector<api::Event>{};
  for (api::Event& e : events) {
    e.text = clean(e.text);
    e.args = clean_args(e.args);
  }
  t["events"] = tree::Encode(events, tree::Form::kJSON);
  if (!t["events"].is_array()) t["events"] = tree::Tree::array();
  // Log lines were redacted when they were stored.
  std::vector<api::LogEntry> logs = peers_.logs ? peers_.logs(kLogsKept) : std::vector<api::LogEntry>{};
  for (api::LogEntry& l : logs) l.text = mask(l.text);
  t["logs"] = tree::Encode(logs, tree::Form::kJSON);
  if (!t["logs"].is_array()) t["logs"] = tree::Tree::array();

  const std::string home = kernel_.Home();
  // Cleaning follows the cut, so the text can end up a different length from the tail: a full
  // 65536 bytes holding "example.net:443" once, aliased to "server#2", come to 65529.
  if (std::string crash = ReadTail(home, "crash.log"); !crash.empty()) t["crash"] = clean(crash);
  if (std::string hang = ReadTail(home, "hang.log"); !hang.empty()) t["hang"] = clean(hang);
  // The key is left out both when the peer is not set and when it has nothing to give.
  if (peers_.unlock) {
    if (auto u = peers_.unlock()) t["unlock"] = std::move(*u);
  }
  return r;
}

}  // namespace ostrel::daemon::observe
