#include "internal/daemon/records/alerts.h"

#include "internal/daemon/base/summary.h"

namespace ostrel::daemon::records {

AlertLook LookForAlerts(core::Core& engine, const std::function<bool()>& tun_on,
                        const std::function<std::string()>& helper_state) {
  AlertLook look;
  look.running = engine.Running();
  look.tun = tun_on ? tun_on() : false;
  if (look.running && look.tun && helper_state) look.helper = helper_state();
  if (look.running) look.groups = engine.Groups();
  return look;
}

bool LineFailed(core::Core& engine, std::string_view name, const LatencyLookup& latency) {
  if (auto* history = dynamic_cast<core::URLTestHistory*>(&engine)) {
    const core::URLTestState state = history->URLTestAlive(name);
    if (state.known) return !state.alive;
  }
  if (!latency) return false;
  const auto last = latency(name, kLineFailedWindow);
  return last.has_value() && !last->error.empty();
}

void AlertWatch::Compare(const AlertLook& look, EventLog& events, NoteStore& notes,
                         const std::function<bool(std::string_view)>& line_failed) {
  if (!look.running) {
    helper_seen_ = helper_ok_ = stale_noted_ = false;
    now_.reset();
    return;
  }
  if (look.tun) {
    const bool ok = look.helper == "ready" || look.helper == "outdated";
    if (!look.helper.empty() && helper_seen_) {
      if (helper_ok_ && !ok) {
        const Summary s = Sum(kHelperLost);
        RecordEventCode(events, notes, "start", s.code, s.text, s.args);
      } else if (!helper_ok_ && ok) {
        RecordEvent(events, "start", kHelperAnswersAgain);
      }
    }
    helper_seen_ = !look.helper.empty();
    helper_ok_ = ok;
    if (look.helper == "outdated" && !stale_noted_) {
      stale_noted_ = true;
      RecordEvent(events, "start", kHelperStale);
    }
  } else {
    helper_seen_ = false;
  }
  if (!look.groups) return;
  std::map<std::string, std::string> next;
  for (const auto& g : *look.groups) {
    if (g.type != "url-test" || g.now.empty()) continue;
    next[g.name] = g.now;
    std::string previous;
    if (now_) {
      if (auto it = now_->find(g.name); it != now_->end()) previous = it->second;
    }
    if (!previous.empty() && previous != g.now && line_failed && line_failed(previous)) {
      const Summary s = Sum(kGroupFailover, "group", g.name, "from", previous, "to", g.now);
      RecordEventCode(events, notes, "select", s.code, s.text, s.args);
    }
  }
  now_ = std::move(next);
}

void WatchAlerts(const core::Context& ctx, const std::function<void()>& check, const Ticker& ticker) {
  while (ticker(ctx)) {
    if (ctx.Done()) return;
    check();
  }
}

}  // namespace ostrel::daemon::records
