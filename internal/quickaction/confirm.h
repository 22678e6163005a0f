#ifndef OSTREL_INTERNAL_QUICKACTION_CONFIRM_H_
#define OSTREL_INTERNAL_QUICKACTION_CONFIRM_H_

// What to do with a parsed link, clash:// subscription links, the broker
// holding the one action that waits for the user's answer, and running an
// action on the service. Nothing but opening a page runs without consent
// unless the user trusts that kind of link; clash:// links only ever add a
// subscription and are always asked about.

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/change.h"
#include "internal/api/error.h"
#include "internal/api/groups.h"
#include "internal/api/nodes.h"
#include "internal/api/sites.h"
#include "internal/api/subscriptions.h"
#include "internal/quickaction/quickaction.h"
#include "internal/tree/tree.h"

namespace ostrel::quickaction {

enum class Decision { kReject, kOpen, kRun, kAsk };

// The kinds a user may choose to trust, in the order settings list them.
inline constexpr std::array<std::string_view, 3> kTrustable = {"mode", "select", "route"};
bool Trustable(std::string_view kind);

struct Decided {
  Decision decision = Decision::kReject;
  Action action;                        // empty when refused
  std::optional<failure::Error> error;  // why it was refused
};

using TrustedFn = std::function<bool(std::string_view kind)>;
using TrustFn = std::function<void(std::string_view kind)>;

// `trusted` may be empty: then every kind but "open" is asked about.
Decided Decide(std::string_view link, std::string_view scheme, const TrustedFn& trusted = {});
// "clash:…" read as the program's own link; only install-config passes.
Decided DecideClash(std::string_view link, std::string_view scheme);

// The service operations a link action runs on; never dry runs.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& req) = 0;
  virtual api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) = 0;
  virtual api::Result<api::Change> Select(const api::SelectRequest& req) = 0;
  virtual api::Result<api::Change> SetMode(const api::ModeRequest& req) = 0;
};

api::Result<api::Change> Run(Runner& runner, const Action& a);

struct Pending {
  std::string id;  // 16 lowercase hex digits from the system's random source
  Action action;
  std::chrono::system_clock::time_point expires;
};

// The answer for an id never offered, replaced, answered or expired.
// Compare with ==.
const api::Error& ErrExpired();

// Holds at most one action; a new offer replaces the old one.
class Broker {
 public:
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;
  // ttl zero or negative: 120 s. An empty clock is the system clock.
  explicit Broker(std::chrono::nanoseconds ttl = {}, ClockFn now = {}) : ttl_(ttl), now_(std::move(now)) {}

  Pending Offer(const Action& a);
  std::optional<Pending> Current();
  // The held action when `id` names it and it has not expired; removed.
  std::optional<Action> Take(std::string_view id);

 private:
  std::chrono::system_clock::time_point Now() const;

  std::chrono::nanoseconds ttl_;
  ClockFn now_;
  std::mutex mu_;
  std::optional<Pending> pending_;
};

struct Answered {
  bool done = false;  // the action ran and succeeded
  api::Change change;
};

// The user's answer. With `allow` and `remember`, a trustable kind is
// recorded as trusted before it runs, so a failing run leaves it trusted.
api::Result<Answered> Answer(Broker& broker, std::string_view id, bool allow, bool remember, Runner& runner,
                             const TrustFn& trust = {});

// RFC 3339 in whole seconds with the local zone offset ("Z" for none).
std::string FormatLocal(std::chrono::system_clock::time_point t);

// The JSON the web UI reads: the action without its full address ("until"
// always written, year 1 for kinds without an end), and the pending record.
tree::Tree ActionJSON(const Action& a);
tree::Tree PendingJSON(const Pending& p);

}  // namespace ostrel::quickaction

#endif  // OSTREL_INTERNAL_QUICKACTION_CONFIRM_H_
