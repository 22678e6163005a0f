/*
 * Puts the outcome of an engine's last reload into words, falling back to plain "reloaded" when
 * the engine isn't a Reloader or reports no reload.
 */
#include "internal/core/core.h"
#include "internal/strfmt/format.h"

namespace ostrel::core {

namespace {

std::string Connections(int n) { return n == 1 ? "1 open connection" : strfmt::Sprintf("%d open connections", n); }

}  // namespace

std::string ReloadWords(Core& engine) {
  auto* r = dynamic_cast<Reloader*>(&engine);
  if (r == nullptr) return "reloaded";
  const ReloadOutcome o = r->LastReload();
  if (!o.reloaded) return "reloaded";
  if (o.restarted) return o.closed > 0 ? "reloaded, so open connections restarted" : "reloaded";
  // Tested before the zero counts, so an in-place reload with nothing open says "0 open
  // connections kept".
  if (o.router_only) return "reloaded the rules in place; " + Connections(o.kept) + " kept";
  if (o.kept == 0 && o.closed == 0) return "reloaded; no open connections";
  return strfmt::Sprintf("reloaded; %s kept, %d closed", Connections(o.kept), o.closed);
}

}  // namespace ostrel::core
