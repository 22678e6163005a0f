// The smart group's probes of busy destinations (through the member and a
// challenger side by side), the moves they cause, and the diagnosis of one
// destination for the engine.

#include <algorithm>
#include <utility>

#include "internal/core/inproc/smart_group.h"
#include "internal/duration/duration.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/tls/tls.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace asio = proxycore::asio;
namespace tls = proxycore::tls;
using proxycore::Awaitable;
using proxycore::kUseAwaitable;

namespace {

constexpr std::size_t kRoundJobs = 4;
constexpr auto kProbeUsedWithin = std::chrono::seconds(600);
constexpr auto kProbeWindow = std::chrono::seconds(300);
constexpr std::size_t kProbesPerWindow = 2;
constexpr int kFailureProbes = 4;
constexpr auto kMovesCounted = std::chrono::seconds(3600);
constexpr std::size_t kDiagnoseLanes = 8;

bool ProbePort(std::uint16_t port) { return port == 80 || port == 443 || port == 853 || port == 8443; }
bool TLSPort(std::uint16_t port) { return port == 443 || port == 853 || port == 8443; }
bool IsIPLiteral(std::string_view host) { return netaddr::Addr::Parse(host).has_value(); }

// A name that may go into a Host header or a server name: a host name or
// an address. Anything else (a sniffed name with control bytes) is never
// sent.
bool SafeHost(std::string_view host) { return host.empty() || IsDomainName(host) || IsIPLiteral(host); }

void PruneProbes(SmartDest& d, SmartTime now) {
  std::erase_if(d.probes, [&](SmartTime t) { return now - t >= kProbeWindow; });
}

std::string Outcome(const failure::Result<std::chrono::nanoseconds>& r) {
  if (!r) return "failed";
  return duration::Format(std::chrono::round<std::chrono::milliseconds>(*r));
}

SmartResult ProbeResult(SmartTime now, const failure::Result<std::chrono::nanoseconds>& r) {
  if (!r) return SmartResult{now, false, 0, true, false};
  return SmartResult{now, true, std::chrono::duration_cast<std::chrono::milliseconds>(*r).count(), true, false};
}

// Runs every task on the current executor and waits for all.
Awaitable<void> RunAll(std::vector<Awaitable<void>> tasks) {
  struct Join {
    std::size_t left;
    asio::steady_timer signal;
    Join(proxycore::Executor ex, std::size_t n) : left(n), signal(ex) {}
  };
  auto ex = co_await asio::this_coro::executor;
  auto j = std::make_shared<Join>(ex, tasks.size());
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [j](std::exception_ptr) {
      if (--j->left == 0) j->signal.cancel();
    });
  }
  while (j->left > 0) {
    j->signal.expires_at(std::chrono::steady_clock::time_point::max());
    co_await j->signal.async_wait(kUseAwaitable);
  }
}

using Measured = failure::Result<std::chrono::nanoseconds>;

Awaitable<void> MeasureInto(Smart::MeasureFunc m, int i, adapter::Destination addr, std::string host,
                            std::shared_ptr<std::optional<Measured>> out) {
  *out = co_await m(i, std::move(addr), std::move(host));
}

}  // namespace

std::string SmartProbeError(const failure::Error& e) {
  const std::string& t = e.message;
  if (e.code == adapter::kErrTimeout) return "timeout";
  if (e.code == adapter::kErrClosed && t.find("reset") == std::string::npos) {
    return "closed with no answer (the line did not reach it)";
  }
  if (e.code == adapter::kErrClosed) return "connection reset";
  if (e.code == adapter::kErrRefused) return "connection refused";
  for (std::string_view w : {"certificate", "x509", "tls:"}) {
    if (auto p = t.find(w); p != std::string::npos) return t.substr(p);
  }
  for (std::string_view w : {"EOF", "reset", "refused", "timeout"}) {
    if (t.find(w) != std::string::npos) return std::string(w);
  }
  return "failed";
}

std::int64_t Smart::SiteMovesLocked(SmartTime now) {
  std::erase_if(site_moves_, [&](SmartTime t) { return now - t >= kMovesCounted; });
  return static_cast<std::int64_t>(site_moves_.size());
}

void Smart::MoveDestLocked(const SmartDestPtr& d, int member, SmartTime now, const std::string& reason) {
  if (member == d->cur) return;
  if (d->cur >= 0) {
    site_moves_.push_back(now);
    Debugf("destination %s moved from %s to %s: %s", d->key, tags_[static_cast<std::size_t>(d->cur)],
           tags_[static_cast<std::size_t>(member)], reason);
  }
  d->cur = member;
  d->switched = now;
}

std::vector<std::pair<SmartDestPtr, std::pair<int, int>>> Smart::ProbeJobsLocked(SmartTime now) {
  auto scores = ScoresLocked(now);
  std::vector<int> cands;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i].known && !scores[i].down && Carries(static_cast<int>(i), Network::kTCP)) {
      cands.push_back(static_cast<int>(i));
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)].score > scores[static_cast<std::size_t>(b)].score;
  });
  std::vector<std::pair<SmartDestPtr, std::pair<int, int>>> jobs;
  for (const SmartDestPtr& d : dests_.Order()) {
    if (jobs.size() >= kRoundJobs) break;
    if (now - d->used > kProbeUsedWithin) break;
    if (d->cur < 0 || !ProbePort(d->addr.port) || !SafeHost(d->host)) continue;
    PruneProbes(*d, now);
    if (d->probes.size() >= kProbesPerWindow) continue;
    int chosen = -1;
    for (std::size_t k = 0; k < cands.size() && chosen < 0; ++k) {
      std::size_t pos = (static_cast<std::size_t>(std::max(d->next, 0)) + k) % cands.size();
      int m = cands[pos];
      if (m == d->cur) continue;
      auto p = d->probe.find(m);
      if (p != d->probe.end() && !p->second.results.empty() && now - p->second.results.back().at < kProbeWindow) {
        continue;
      }
      chosen = m;
      d->next = static_cast<int>(pos + 1);
    }
    if (chosen < 0) continue;
    d->probes.push_back(now);
    jobs.push_back({d, {d->cur, chosen}});
  }
  return jobs;
}

Awaitable<void> Smart::ProbeRound() {
  if (!kSmartBackgroundProbes) co_return;
  std::vector<Awaitable<void>> tasks;
  {
    std::lock_guard lock(mu_);
    if (probing_) co_return;
    probing_ = true;
    for (auto& [d, who] : ProbeJobsLocked(NowTime())) {
      tasks.push_back(RunProbe(d, d->addr, d->host, who.first, who.second));
    }
  }
  co_await RunAll(std::move(tasks));
  std::lock_guard lock(mu_);
  probing_ = false;
}

Awaitable<void> Smart::RunProbe(SmartDestPtr d, Destination addr, std::string host, int cur, int challenger) {
  MeasureFunc m;
  {
    std::lock_guard lock(mu_);
    m = measure_;
  }
  auto rc = std::make_shared<std::optional<Measured>>();
  auto rch = std::make_shared<std::optional<Measured>>();
  std::vector<Awaitable<void>> both;
  both.push_back(MeasureInto(m, cur, addr, host, rc));
  both.push_back(MeasureInto(m, challenger, addr, host, rch));
  co_await RunAll(std::move(both));
  if (Stopped() || !*rc || !*rch) co_return;
  std::lock_guard lock(mu_);
  SmartTime now = NowTime();
  d->ProbeOf(cur).Record(ProbeResult(now, **rc));
  d->ProbeOf(challenger).Record(ProbeResult(now, **rch));
  Debugf("probe %s: %s %s, %s %s", d->key, tags_[static_cast<std::size_t>(cur)], Outcome(**rc),
         tags_[static_cast<std::size_t>(challenger)], Outcome(**rch));
  if (d->cur != cur) co_return;
  if (!**rc && **rch) {
    d->HistOf(cur).Record(SmartResult{now, false, 0, false, false});
    MoveDestLocked(d, challenger, now, "the probe failed through its member and got through the other");
    co_return;
  }
  std::vector<SmartScore> scores(tags_.size());
  for (auto& [i, h] : d->probe) {
    if (i >= 0 && static_cast<std::size_t>(i) < scores.size()) scores[static_cast<std::size_t>(i)] = h.Score(now);
  }
  SmartDecision dec = SmartDecide(d->cur, scores, now, d->switched);
  if (dec.reason == kSmartBetter && dec.index == challenger) {
    MoveDestLocked(d, challenger, now, "the probe found the other clearly faster");
  }
}

Awaitable<void> Smart::ProbeNow(SmartDestPtr d, int member) {
  if (!kSmartBackgroundProbes) co_return;
  Destination addr;
  std::string host;
  int challenger = -1;
  {
    std::lock_guard lock(mu_);
    if (Stopped() || failure_probes_ >= kFailureProbes || d->cur != member) co_return;
    if (!ProbePort(d->addr.port) || !SafeHost(d->host)) co_return;
    SmartTime now = NowTime();
    PruneProbes(*d, now);
    if (d->probes.size() >= kProbesPerWindow) co_return;
    auto scores = ScoresLocked(now);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      int k = static_cast<int>(i);
      if (k == member || !scores[i].known || scores[i].down || !Carries(k, Network::kTCP)) continue;
      if (challenger < 0 || scores[i].score > scores[static_cast<std::size_t>(challenger)].score) challenger = k;
    }
    if (challenger < 0) co_return;
    d->probes.push_back(now);
    ++failure_probes_;
    addr = d->addr;
    host = d->host;
  }
  co_await RunProbe(d, addr, host, member, challenger);
  std::lock_guard lock(mu_);
  --failure_probes_;
}

Awaitable<failure::Result<std::chrono::nanoseconds>> Smart::MeasureHandshake(int member, Destination addr,
                                                                              std::string host) {
  if (!SafeHost(host)) co_return failure::Fail(strfmt::Sprintf("host %q: not a host name", host));
  auto ex = co_await asio::this_coro::executor;
  auto t0 = std::chrono::steady_clock::now();
  adapter::Outbound* m = members_[static_cast<std::size_t>(member)];
  auto body = [](adapter::Outbound* m, proxycore::Executor ex, Destination addr,
                 std::string host) -> Awaitable<failure::Status> {
    adapter::ConnContext cc{ex, nullptr, {}};
    auto conn = co_await m->DialStream(cc, addr);
    if (!conn) co_return std::unexpected(conn.error());
    if (TLSPort(addr.port)) {
      tls::ClientOptions o;
      o.enabled = true;
      o.alpn = {"h2", "http/1.1"};
      bool bare = host.empty() || IsIPLiteral(host);
      // Without a name the probe only times the handshake: no name sent,
      // nothing to verify against.
      o.insecure = bare;
      o.server_name = bare ? std::string() : host;
      auto client = tls::Client::New(o, bare ? std::string() : host);
      if (!client) {
        (*conn)->Close();
        co_return std::unexpected(client.error());
      }
      auto s = co_await (*client)->Handshake(std::move(*conn));
      if (!s) co_return std::unexpected(s.error());
      (*s)->Close();
      co_return failure::Status{};
    }
    std::string name = host;
    if (name.empty()) name = addr.IsIP() ? addr.ip.String() : addr.domain;
    if (!SafeHost(name)) {
      (*conn)->Close();
      co_return failure::Fail(strfmt::Sprintf("host %q: not a host name", name));
    }
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    std::string req = "HEAD / HTTP/1.1\r\nHost: " + name + "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
    if (auto ec = co_await (*conn)->WriteAll(asio::buffer(req)); ec) {
      (*conn)->Close();
      co_return std::unexpected(adapter::OpError("write", "tcp", addr.String(), "", ec));
    }
    std::vector<char> buf(4096);
    adapter::IoResult r = co_await (*conn)->ReadSome(asio::buffer(buf));
    (*conn)->Close();
    if (r.ec) co_return std::unexpected(adapter::OpError("read", "tcp", addr.String(), "", r.ec));
    co_return failure::Status{};
  };
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
  auto r = co_await proxycore::WithTimeout(body(m, ex, addr, host), limit);
  if (!r) co_return std::unexpected(adapter::TimeoutError("probe " + addr.String()));
  if (!*r) co_return std::unexpected(r->error());
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
}

SmartDestPtr Smart::FindDest(std::string_view key) const {
  std::lock_guard lock(mu_);
  return dests_.Find(key);
}

std::vector<SmartScore> Smart::DestScores(std::string_view key) const {
  std::lock_guard lock(mu_);
  return DestScoresLocked(key, NowTime());
}

std::vector<SmartScore> Smart::DestScoresLocked(std::string_view key, SmartTime now) const {
  SmartDestPtr d = dests_.Find(key);
  if (!d) return ScoresLocked(now);
  return SmartDestScores(ScoresLocked(now), d->hist, now);
}

std::pair<std::string, std::string> Smart::PickForLocked(std::string_view key, const std::vector<SmartScore>& scores,
                                                         SmartTime now) const {
  SmartDestPtr d = dests_.Find(key);
  if (d && d->cur >= 0 && static_cast<std::size_t>(d->cur) < tags_.size()) {
    const std::string& on = tags_[static_cast<std::size_t>(d->cur)];
    std::string age = duration::Format(std::chrono::round<std::chrono::seconds>(now - d->switched));
    SmartDecision dec = SmartDecide(d->cur, scores, now, d->switched);
    if (dec.index >= 0 && dec.index != d->cur && !(dec.reason == kSmartBetter && d->Probed())) {
      const char* why = dec.reason == kSmartFailover ? "its member is down for it"
                        : dec.reason == kSmartBetter ? "the other scores clearly better"
                                                     : "its member is not tested yet";
      const std::string& to = tags_[static_cast<std::size_t>(dec.index)];
      return {to, strfmt::Sprintf("on %s for %s; the next connection moves it to %s: %s", on, age, to, why)};
    }
    std::string text = strfmt::Sprintf("on %s for %s", on, age);
    const SmartScore& s = scores[static_cast<std::size_t>(d->cur)];
    if (s.down) text += "; down for it (" + s.why + "), so connections race the others";
    if (auto p = d->probe.find(d->cur); p != d->probe.end() && !p->second.results.empty()) {
      const SmartResult& last = p->second.results.back();
      text += last.ok ? strfmt::Sprintf("; its last probe there took %d ms", last.ms) : "; its last probe there failed";
    }
    return {on, text};
  }
  if (cur_ < 0) {
    return {"", "no connection to it yet, and the group has no member yet: the first connection races up to four members"};
  }
  return {tags_[static_cast<std::size_t>(cur_)], "no connection to it yet: it starts on the group's member"};
}

Awaitable<GroupProbe> Smart::Diagnose(Destination dest, bool dry_run) {
  GroupProbe out;
  out.group = Tag();
  out.dest = dest.String();
  out.key = SmartDestKey(nullptr, dest);
  out.kind = dest.port == 80 ? "http" : "tls";
  out.dry_run = dry_run;
  std::vector<int> idx;
  MeasureFunc m;
  {
    std::lock_guard lock(mu_);
    SmartTime now = NowTime();
    auto scores = DestScoresLocked(out.key, now);
    std::tie(out.pick, out.pick_reason) = PickForLocked(out.key, scores, now);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (!Carries(static_cast<int>(i), Network::kTCP)) continue;
      GroupProbeMember gm;
      gm.member = tags_[i];
      gm.score = static_cast<std::int64_t>(std::floor(scores[i].score + 0.5));
      gm.down = scores[i].down;
      out.members.push_back(std::move(gm));
      idx.push_back(static_cast<int>(i));
    }
    m = measure_;
  }
  if (dry_run) co_return out;
  std::vector<std::shared_ptr<std::optional<Measured>>> res(idx.size());
  for (auto& r : res) r = std::make_shared<std::optional<Measured>>();
  std::string host = dest.IsDomain() ? dest.domain : std::string();
  // At most 8 at once: each lane measures the next member in turn.
  auto next = std::make_shared<std::size_t>(0);
  auto lane = [](MeasureFunc m, std::vector<int> idx, Destination dest, std::string host,
                 std::vector<std::shared_ptr<std::optional<Measured>>> res,
                 std::shared_ptr<std::size_t> next) -> Awaitable<void> {
    while (*next < idx.size()) {
      std::size_t k = (*next)++;
      *res[k] = co_await m(idx[k], dest, host);
    }
  };
  std::vector<Awaitable<void>> lanes;
  for (std::size_t l = 0; l < std::min(kDiagnoseLanes, idx.size()); ++l) lanes.push_back(lane(m, idx, dest, host, res, next));
  co_await RunAll(std::move(lanes));
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const Measured& r = **res[k];
    if (r) {
      out.members[k].ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*r).count());
    } else {
      out.members[k].error = SmartProbeError(r.error());
    }
  }
  std::stable_sort(out.members.begin(), out.members.end(), [](const GroupProbeMember& a, const GroupProbeMember& b) {
    bool ae = !a.error.empty(), be = !b.error.empty();
    if (ae != be) return !ae;
    if (ae) return false;
    return a.ms < b.ms;
  });
  if (!out.members.empty() && out.members[0].error.empty()) out.fastest = out.members[0].member;
  co_return out;
}

}  // namespace ostrel::core::inproc
