/*
 * Decides what a link may do, holds one action until the user answers, and runs it. Decide parses
 * the link and picks open, run or ask; an action given to Broker::Offer gets a random id and an
 * expiry. Answer redeems that id through Take and hands the action to Run, which maps its kind to
 * one Runner call. The pending action is the only state that changes, and it is touched only under
 * the broker's mutex. The JSON functions render actions and offers for display.
 */
#include "internal/quickaction/confirm.h"

#include <sys/random.h>

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "internal/core/records.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::quickaction {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds kDefaultTTL{120};

// getrandom may return fewer bytes than asked, so the loop goes on until all 8 are filled. Each
// byte takes two digits, 0x0a giving "0a", which keeps the length at 16.
std::string RandomID() {
  std::uint8_t buf[8];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // EINTR only: the kernel's source does not run dry once seeded.
  }
  std::string id;
  for (std::uint8_t b : buf) text::AppendHex(id, b, 2);
  return id;
}

// `decision` keeps its default, kReject, and the action stays empty.
Decided Refuse(std::string message) { return Decided{.error = failure::Error{{}, std::move(message), {}}}; }

}  // namespace

bool Trustable(std::string_view kind) {
  for (auto k : kTrustable) {
    if (k == kind) return true;
  }
  return false;
}

Decided Decide(std::string_view link, std::string_view scheme, const TrustedFn& trusted) {
  auto a = Parse(link, scheme);
  if (!a) return Decided{.error = a.error()};
  if (a->kind == "open") return Decided{.decision = Decision::kOpen, .action = *a};
  // The order matters: calling an empty std::function throws, and Trustable comes before the
  // callback, so a callback that approves everything still cannot make install-config run unasked.
  const bool run = trusted && Trustable(a->kind) && trusted(a->kind);
  return Decided{.decision = run ? Decision::kRun : Decision::kAsk, .action = *a};
}

Decided DecideClash(std::string_view link, std::string_view scheme) {
  if (link.size() < 6 || !text::AsciiEqualFold(link.substr(0, 6), "clash:")) return Refuse("not a clash:// link");
  const std::string own = std::string(scheme) + std::string(link.substr(5));
  // No trust callback is passed, so the result is never kRun.
  Decided d = Decide(own, scheme);
  if (d.error || d.action.kind == "install-config") return d;
  return Refuse("clash:// links may only add a subscription");
}

// A kind with no operation here, such as "open", ends in the bad-request error without touching
// the runner.
api::Result<api::Change> Run(Runner& runner, const Action& a) {
  if (a.kind == "mode") return runner.SetMode(api::ModeRequest{.mode = a.mode});
  if (a.kind == "route") {
    return runner.RouteSite(api::SiteRouteRequest{.domain = a.site, .via = a.via, .until = FormatLocal(a.until)});
  }
  if (a.kind == "select") return runner.Select(api::SelectRequest{.group = a.group, .member = a.member});
  if (a.kind == "install-config") {
    return runner.InstallSubscription(api::SubscriptionInstall{.name = a.sub_name, .url = a.sub_url});
  }
  return std::unexpected(api::NewError(api::kBadRequest, "nothing to run for " + strfmt::Quote(a.kind)));
}

const api::Error& ErrExpired() {
  static const api::Error e = api::NewError(api::kConflict, "this link expired or was already answered");
  return e;
}

Clock::time_point Broker::Now() const { return now_ ? now_() : Clock::now(); }

// The id and expiry are worked out before the lock is taken. The caller gets a copy, whose id is
// what Take later expects.
Pending Broker::Offer(const Action& a) {
  const auto ttl = ttl_ > std::chrono::nanoseconds::zero() ? ttl_ : std::chrono::nanoseconds(kDefaultTTL);
  Pending p{.id = RandomID(),
            .action = a,
            .expires = Now() + std::chrono::duration_cast<Clock::duration>(ttl)};
  std::lock_guard lock(mu_);
  pending_ = p;
  return p;
}

std::optional<Pending> Broker::Current() {
  const auto now = Now();
  std::lock_guard lock(mu_);
  // Strictly later: an offer made at 0 s with the default lifetime still stands at 120 s. Take
  // uses the same test.
  if (pending_ && now > pending_->expires) pending_.reset();
  return pending_;
}

// Matching and removing happen under one lock, so two answers with the same id cannot both get the
// action. A wrong id leaves the offer in place.
std::optional<Action> Broker::Take(std::string_view id) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  if (!pending_ || now > pending_->expires || pending_->id != id) return std::nullopt;
  Action a = std::move(pending_->action);
  pending_.reset();
  return a;
}

api::Result<Answered> Answer(Broker& broker, std::string_view id, bool allow, bool remember, Runner& runner,
                             const TrustFn& trust) {
  // Taken before `allow` is looked at, so a denial uses up the offer too. It returns a value with
  // `done` false, not an error.
  auto a = broker.Take(id);
  if (!a) return std::unexpected(ErrExpired());
  if (!allow) return Answered{};
  if (remember && trust && Trustable(a->kind)) trust(a->kind);
  OSTREL_TRY_ASSIGN(auto change, Run(runner, *a));
  return Answered{.done = true, .change = std::move(change)};
}

std::string FormatLocal(Clock::time_point t) {
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  const std::time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&s, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  // With the sign already written, the division works on a positive number: -12600 gives "-", then
  // 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{:02}:{:02}", off / 3600, (off / 60) % 60);
}

tree::Tree ActionJSON(const Action& a) {
  tree::Tree o = tree::Tree::object();
  // Empty fields are left out, so which keys appear depends on the kind.
  auto str = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["kind"] = a.kind;
  str("mode", a.mode);
  str("group", a.group);
  str("member", a.member);
  str("page", a.page);
  str("site", a.site);
  str("via", a.via);
  str("for", a.span);
  // A default time point means the action has no end.
  o["until"] = a.until == Clock::time_point{} ? "0001-01-01T00:00:00Z" : FormatLocal(a.until);
  str("sub_name", a.sub_name);
  str("sub_host", a.sub_host);
  if (a.insecure) o["insecure"] = true;
  str("existing", a.existing);
  return o;
}

tree::Tree PendingJSON(const Pending& p) {
  tree::Tree o = tree::Tree::object();
  o["id"] = p.id;
  o["action"] = ActionJSON(p.action);
  o["expires"] = core::FormatInstant(core::Instant(p.expires));
  return o;
}

}  // namespace ostrel::quickaction
