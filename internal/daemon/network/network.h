#ifndef OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_
#define OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_

// The network slice: the profile's extra listeners and sub-rule tables,
// the DNS query through the running engine, the network policies and the
// network audit. The routes call it through `Operations`; it reaches the
// profile and the engine through the kernel.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/network.h"
#include "internal/core/core.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/netaudit/netaudit.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::network {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // Every listener, passwords shown as "***" unless `reveal`.
  virtual api::Result<api::ListenerList> Listeners(bool reveal) = 0;
  // `open`: a listener other devices can reach may go without a user.
  virtual api::Result<api::Change> SetListener(const api::ListenerSet& req, bool open) = 0;
  virtual api::Result<api::Change> RemoveListener(const api::ListenerRemove& req) = 0;
  virtual api::Result<std::vector<api::SubRuleTable>> SubRuleTables() = 0;
  virtual api::Result<api::Change> SetSubRules(const api::SubRuleSet& req) = 0;
  virtual api::Result<api::Change> RemoveSubRules(const api::SubRuleRemove& req) = 0;
  // The DNS explanation and, when the engine runs, its live answer; `ctx`
  // is the request's and ends the live query with it.
  virtual api::Result<api::DNSQueryResult> DNSQuery(const core::Context& ctx, const api::DNSQuery& req) = 0;
  // The network in force, the policy it matches and the profile's policies.
  virtual api::Result<api::Network> NetworkInfo() = 0;
  virtual api::Result<api::Change> SetNetworkPolicy(const api::NetworkPolicyRequest& req) = 0;
  // The read-only audit of at most 16 IP literals; redacted unless told.
  virtual api::Result<netaudit::Report> NetworkAudit(const core::Context& ctx, const std::vector<std::string>& targets,
                                                     bool redact) = 0;
};

// The network policy in force.
struct InForce {
  std::string policy;  // empty when none
  std::string mode;
  std::map<std::string, std::string> sel;
};

// What the slice reads beyond the kernel, handed in by the service.
struct Peers {
  // The system's side of the audit; empty: netaudit::Collect.
  std::function<netaudit::Report(const core::Context&, const std::vector<std::string>&)> collect;
  // The helper's change record as JSON, or nullopt when the engine cannot
  // ask for one.
  std::function<std::optional<failure::Result<std::string>>()> network_state;
  // The policy in force; caller holds the kernel's lock.
  std::function<InForce()> in_force_locked;
};

class Slice final : public Operations {
 public:
  explicit Slice(kernel::Kernel& kernel, Peers peers = {}) : kernel_(kernel), peers_(std::move(peers)) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- listeners and sub-rule tables ---
  // Reads take the lock for a copy; edits run in the change transaction.
  api::Result<api::ListenerList> Listeners(bool reveal) override;
  // Adds or replaces the listener of that name; "***" passwords keep the
  // saved ones. A listener other devices can reach needs a user unless
  // `open`.
  api::Result<api::Change> SetListener(const api::ListenerSet& req, bool open) override;
  // Refused while IN-NAME rules name it.
  api::Result<api::Change> RemoveListener(const api::ListenerRemove& req) override;
  api::Result<std::vector<api::SubRuleTable>> SubRuleTables() override;
  // Trims the lines and drops the empty ones; an empty table is allowed.
  api::Result<api::Change> SetSubRules(const api::SubRuleSet& req) override;
  // Refused while listeners or SUB-RULE rules use it.
  api::Result<api::Change> RemoveSubRules(const api::SubRuleRemove& req) override;

  // --- DNS query ---
  // Explains the name on the live profile as a build lays it (network
  // overlay and layers), then asks the engine within 6 s. Holds the lock
  // only to lay and resolve; a missing live answer is never a failure.
  api::Result<api::DNSQueryResult> DNSQuery(const core::Context& ctx, const api::DNSQuery& req) override;

  // --- network policies ---
  api::Result<api::Network> NetworkInfo() override;
  // Adds, replaces or removes one policy in the change transaction; "here"
  // adds this network's router MAC, else its gateway.
  api::Result<api::Change> SetNetworkPolicy(const api::NetworkPolicyRequest& req) override;

  // --- network audit ---
  // Collects without the lock (15 s at most), adds the helper's change
  // record and its findings, then the profile's Tailscale setting.
  api::Result<netaudit::Report> NetworkAudit(const core::Context& ctx, const std::vector<std::string>& targets,
                                             bool redact) override;

 private:
  kernel::Kernel& kernel_;  // set once at construction
  Peers peers_;             // set once at construction
};

// The rules, at any depth, that name listener `name` with IN-NAME: "rule
// <line>", then "sub-rule table <table>: <line>" in table order.
std::vector<std::string> InNameRefs(const profile::Profile& p, std::string_view name);
// The top-level SUB-RULE rules that hand connections to table `name`, in
// the same two forms; a table's own lines count.
std::vector<std::string> SubRuleRefs(const profile::Profile& p, std::string_view name);
// Whether `text` is a bare address inside the engine's fake-IP ranges
// (198.18.0.0/15, fc00::/18). An IPv4-mapped IPv6 address stays IPv6.
bool IsFakeIP(std::string_view text);

// The rows of the route table this slice answers: "GET /v1/listeners",
// "POST /v1/listeners/set", "POST /v1/listeners/remove", "GET /v1/sub-rules",
// "POST /v1/sub-rules/set", "POST /v1/sub-rules/remove",
// "POST /v1/dns/query", "GET /v1/network", "POST /v1/network/policies" and
// "GET /v1/net/audit".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::network

#endif  // OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_
