// The slice's construction, the request history's polls and listing, the
// apps seen and the switch events of fallback and smart groups.

#include <algorithm>
#include <set>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/observe/observe.h"
#include "internal/failure/try.h"
#include "internal/profile/rule.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::observe {

namespace {

constexpr std::size_t kHostsPerLine = 3;

std::string LastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The engine's live connections when it runs and reports them.
std::optional<std::vector<core::Connection>> LiveConnections(core::Core& engine) {
  auto* stats = dynamic_cast<core::Stats*>(&engine);
  if (stats == nullptr || !engine.Running()) return std::nullopt;
  auto conns = stats->Connections();
  if (!conns) return std::nullopt;
  return std::move(*conns);
}

// Runs `step` every `every` until the context ends; the first run comes one
// full period after the start.
void Every(const core::Context& ctx, std::chrono::milliseconds every, const std::function<void()>& step) {
  const Ticker tick = IntervalTicker(every);
  while (tick(ctx)) step();
}

}  // namespace

Slice::Slice(kernel::Kernel& kernel, Peers peers) : kernel_(kernel), peers_(std::move(peers)) {}

// --- request history ---

std::vector<core::Connection> Slice::PollClosed() {
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  auto* history = dynamic_cast<core::History*>(engine.get());
  if (history == nullptr) return {};
  auto page = history->ClosedConnections(reqs_.Cursor());
  if (!page) return {};
  reqs_.SetCursor(page->next);
  std::vector<core::Connection>& conns = page->connections;
  if (conns.empty()) return {};
  // The rule layers of the running configuration name each rule's owner;
  // only the newest connections stay in the history, so only they are named.
  const std::size_t tail = std::min(conns.size(), kClosedKept);
  std::vector<core::Connection> named(std::make_move_iterator(conns.end() - static_cast<std::ptrdiff_t>(tail)),
                                      std::make_move_iterator(conns.end()));
  kernel_.NameConnectionRules(named);
  std::map<std::string, std::string, std::less<>> layer_by_rule;
  for (const core::Connection& c : named) {
    if (!c.rule_layer.empty()) layer_by_rule.emplace(c.rule, c.rule_layer);
  }
  std::move(named.begin(), named.end(), conns.end() - static_cast<std::ptrdiff_t>(tail));
  return reqs_.Add(std::move(conns), [&](std::string_view rule) -> std::string {
    auto it = layer_by_rule.find(rule);
    return it == layer_by_rule.end() ? std::string() : it->second;
  });
}

void Slice::TrackRequests(const core::Context& ctx, std::chrono::milliseconds every) {
  Every(ctx, every, [&] {
    if (peers_.sample_usage) {
      peers_.sample_usage(kernel_.Now());
    } else {
      PollClosed();
    }
  });
}

api::Result<api::RequestList> Slice::Requests(const Query& q) {
  OSTREL_TRY_ASSIGN(RequestFilter f, ParseRequestFilter(q));
  std::vector<api::Request> live;
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  if (auto conns = LiveConnections(*engine)) {
    kernel_.NameConnectionRules(*conns);
    live.reserve(conns->size());
    for (core::Connection& c : *conns) {
      std::string layer = c.rule_layer;
      api::Request r = ToRequest(std::move(c), true);
      r.layer = std::move(layer);
      live.push_back(std::move(r));
    }
  }
  if (dynamic_cast<core::Stats*>(engine.get()) != nullptr && engine->Running()) {
    if (peers_.sample_usage) {
      peers_.sample_usage(kernel_.Now());
    } else {
      PollClosed();
    }
  }
  std::vector<api::Request> closed;
  for (core::Connection& c : reqs_.Closed()) {
    std::string layer = reqs_.Layer(c.id);
    api::Request r = ToRequest(std::move(c), false);
    r.layer = std::move(layer);
    closed.push_back(std::move(r));
  }
  return ListRequests(std::move(live), std::move(closed), f);
}

// --- apps ---

bool IsBackground(std::string_view path) {
  if (path.find(".app/") != std::string_view::npos) return false;
  const bool windows = path.find('\\') != std::string_view::npos || (path.size() > 1 && path[1] == ':');
  if (!windows) return true;
  return text::AsciiLower(path).find("\\windows\\") != std::string::npos;
}

bool MainExe(std::string_view candidate, std::string_view current) {
  const bool c_app = candidate.find(".app/") != std::string_view::npos;
  const bool m_app = current.find(".app/") != std::string_view::npos;
  if (c_app != m_app) return c_app;
  return candidate.size() < current.size();
}

void Slice::ObserveApps(const std::vector<core::Connection>& conns, core::Instant at) {
  std::lock_guard lock(apps_mu_);
  for (const core::Connection& c : conns) {
    if (c.process.empty() || (!peers_.self.empty() && c.process == peers_.self)) continue;
    auto [it, fresh] = apps_.try_emplace(c.process);
    api::AppInfo& a = it->second;
    if (fresh) {
      a.path = c.process;
      a.name = DisplayName(c.process);
      a.match = LastElement(c.process);
    }
    a.last_seen = at;
    if (!c.chain.empty()) a.via = c.chain.back();
    if (!c.host.empty()) a.last_host = c.host;
  }
}

void Slice::TrackApps(const core::Context& ctx, std::chrono::milliseconds every) {
  Every(ctx, every, [&] {
    if (auto conns = LiveConnections(*kernel_.Engine())) ObserveApps(*conns, kernel_.Now());
  });
}

api::AppList Slice::Apps() {
  std::optional<std::vector<core::Connection>> live = LiveConnections(*kernel_.Engine());
  if (live) ObserveApps(*live, kernel_.Now());

  std::map<std::string, api::AppInfo> groups;  // lower-cased name -> the app
  std::map<std::string, std::string> name_of;  // path -> lower-cased name
  {
    std::lock_guard lock(apps_mu_);
    for (const auto& [path, rec] : apps_) {
      const std::string key = text::AsciiLower(rec.name);
      name_of[path] = key;
      auto [it, fresh] = groups.try_emplace(key, rec);
      api::AppInfo& g = it->second;
      if (fresh) {
        g.matches = {rec.match};
        continue;
      }
      if (std::find(g.matches.begin(), g.matches.end(), rec.match) == g.matches.end()) g.matches.push_back(rec.match);
      if (MainExe(rec.path, g.path)) {
        g.path = rec.path;
        g.match = rec.match;
      }
      if (rec.last_seen > g.last_seen) {
        g.last_seen = rec.last_seen;
        g.last_host = rec.last_host;
        g.via = rec.via;
      }
    }
  }
  for (auto& [key, g] : groups) std::sort(g.matches.begin(), g.matches.end());

  {
    auto lock = kernel_.Lock();
    const profile::Profile& p = kernel_.ProfileLocked();
    std::map<std::string, std::pair<std::size_t, std::string>> proc_rule;  // name -> (index, policy)
    for (std::size_t i = 0; i < p.rules.size(); ++i) {
      auto rule = profile::ParseRule(p.rules[i]);
      if (!rule || rule->type != "PROCESS-NAME") continue;
      proc_rule.try_emplace(text::AsciiLower(rule->value), i, rule->policy);
    }
    std::function<std::string(std::string_view)> word;
    for (auto& [key, g] : groups) {
      std::optional<std::size_t> best;
      for (const std::string& m : g.matches) {
        auto it = proc_rule.find(text::AsciiLower(m));
        if (it != proc_rule.end() && (!best || it->second.first < *best)) {
          best = it->second.first;
          g.rule = it->second.second;
        }
      }
      std::string policy = g.rule;
      if (policy.starts_with("App: ")) {
        const auto& sel = kernel_.StateLocked().selected;
        auto it = sel.find(policy);
        policy = it == sel.end() ? std::string() : it->second;
      }
      if (!word && peers_.route_words) word = peers_.route_words();
      g.route = word ? word(policy) : (policy.empty() ? "follow" : policy);
      g.background = IsBackground(g.path);
    }
  }

  if (live) {
    // app -> line -> (count, hosts), the lines in the order first met
    std::map<std::string, std::vector<api::AppRoutes>> routes;
    for (const core::Connection& c : *live) {
      auto it = name_of.find(c.process);
      if (it == name_of.end() || c.chain.empty()) continue;
      auto& lines = routes[it->second];
      auto line = std::find_if(lines.begin(), lines.end(), [&](const api::AppRoutes& r) { return r.via == c.chain.back(); });
      if (line == lines.end()) line = lines.insert(lines.end(), api::AppRoutes{.via = c.chain.back()});
      ++line->count;
      if (!c.host.empty() && line->hosts.size() < kHostsPerLine &&
          std::find(line->hosts.begin(), line->hosts.end(), c.host) == line->hosts.end()) {
        line->hosts.push_back(c.host);
      }
    }
    for (auto& [key, lines] : routes) {
      std::stable_sort(lines.begin(), lines.end(),
                       [](const api::AppRoutes& a, const api::AppRoutes& b) { return a.count > b.count; });
      if (auto g = groups.find(key); g != groups.end()) g->second.routes = std::move(lines);
    }
  }

  api::AppList out;
  for (auto& [key, g] : groups) out.apps.push_back(std::move(g));
  std::stable_sort(out.apps.begin(), out.apps.end(), [](const api::AppInfo& a, const api::AppInfo& b) {
    const std::string la = text::AsciiLower(a.name), lb = text::AsciiLower(b.name);
    return la != lb ? la < lb : a.path < b.path;
  });
  return out;
}

api::Result<std::string> Slice::AppIcon(std::string_view path) {
  {
    std::lock_guard lock(apps_mu_);
    if (!apps_.contains(std::string(path))) {
      return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("no recent app at %q", std::string(path)),
                                           "list apps first: ostrel app list"));
    }
  }
  // This platform's icon cache holds no icons.
  return std::unexpected(api::NewError(api::kNotFound, "this app has no icon"));
}

// --- fallback and smart switches ---

void Slice::NoteSmart(const std::string& group, const std::string& from, const std::string& to,
                      const std::string& reason, bool failover) {
  const std::string text = strfmt::Sprintf("%s: %s → %s (smart: %s)", group, from, to, reason);
  if (failover) {
    kernel_.EventCode("select", "group.failover", {{"group", group}, {"from", from}, {"to", to}}, text);
  } else {
    kernel_.EventCode("select", "group.smart", {{"group", group}, {"from", from}, {"to", to}, {"reason", reason}},
                      text);
  }
}

void Slice::NoteFallback(const std::vector<core::GroupState>& groups) {
  std::lock_guard lock(fallback_mu_);
  std::map<std::string, std::string> now;
  std::map<std::string, core::Instant> seen;
  for (const core::GroupState& g : groups) {
    if (g.type == "smart" && g.last_switch) {
      const core::GroupSwitch& sw = *g.last_switch;
      seen[g.name] = sw.at;
      auto before = smart_seen_.find(g.name);
      if (before != smart_seen_.end() && before->second != sw.at && !sw.from.empty()) {
        NoteSmart(g.name, sw.from, sw.to, sw.reason, sw.failover);
      }
    }
    if (g.type != "fallback" || g.selected.empty()) continue;
    now[g.name] = g.selected;
    auto prev_it = fallback_now_.find(g.name);
    if (prev_it == fallback_now_.end() || prev_it->second.empty() || prev_it->second == g.selected) continue;
    const std::string& prev = prev_it->second;
    if (g.unhealthy.contains(prev)) {
      kernel_.EventCode("select", "group.failover", {{"group", g.name}, {"from", prev}, {"to", g.selected}},
                        strfmt::Sprintf("%s: %s stopped answering; now on %s", g.name, prev, g.selected));
      continue;
    }
    auto pos = [&](const std::string& m) {
      return static_cast<std::size_t>(std::find(g.members.begin(), g.members.end(), m) - g.members.begin());
    };
    if (pos(g.selected) < pos(prev)) {
      kernel_.Record("select", "%s: %s → %s (fallback: %s is back)", g.name, prev, g.selected, g.selected);
    } else {
      kernel_.Record("select", "%s: %s → %s (fallback)", g.name, prev, g.selected);
    }
  }
  fallback_now_ = std::move(now);
  for (const core::GroupState& g : groups) {
    if (g.type == "smart") seen.try_emplace(g.name, core::Instant());
  }
  smart_seen_ = std::move(seen);
}

void Slice::WatchFallback(const core::Context& ctx, std::chrono::milliseconds every) {
  Every(ctx, every, [&] {
    const std::shared_ptr<core::Core> engine = kernel_.Engine();
    std::vector<core::GroupState> groups;
    if (engine->Running()) {
      if (auto g = engine->Groups()) groups = std::move(*g);
    }
    NoteFallback(groups);
  });
}

}  // namespace ostrel::daemon::observe
