#ifndef OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_
#define OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_

// The network slice: the profile's extra listeners and sub-rule tables, the
// DNS query through the running engine, the network policies, the network
// audit, router mode and the LAN devices. The routes call it through
// `Operations`; it reaches the profile and the engine through the kernel,
// and what other slices hold through `Peers`.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/network.h"
#include "internal/core/core.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/base/lan.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/netaudit/netaudit.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::network {

// The bytes a device sent and received.
struct DeviceBytes {
  std::int64_t up = 0;
  std::int64_t down = 0;
};

// One network interface as the LAN answer reads it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<std::string> addrs;  // without prefix lengths
};

// The network policy in force.
struct InForce {
  std::string policy;  // empty when none
  std::string mode;
  std::map<std::string, std::string> sel;
};

// What the slice needs of the service beyond the kernel. Every member may
// be empty; that source then adds nothing.
struct Peers {
  // The system's side of the audit; empty: netaudit::Collect.
  std::function<netaudit::Report(const core::Context&, const std::vector<std::string>&)> collect;
  // The helper's change record as JSON, or nullopt when the engine cannot
  // ask for one.
  std::function<std::optional<failure::Result<std::string>>()> network_state;
  // The policy in force; caller holds the kernel's lock.
  std::function<InForce()> in_force_locked;
  // Whether the process runs as root.
  std::function<bool()> is_root;
  // One usage sample at the given time; it also brings closed connections
  // into the request history.
  std::function<void(core::Instant)> sample_usage;
  // Device key -> bytes, over the day buckets from day key `from` on.
  std::function<std::map<std::string, DeviceBytes>(const std::string& from)> device_usage;
  // The day key `days` calendar days before the given time.
  std::function<std::string(core::Instant, int days)> day_key_before;
  // The request history's closed connections.
  std::function<std::vector<core::Connection>()> closed;
  // A connection as clients see it.
  std::function<api::Request(core::Connection, bool active)> to_request;
  // The policy a route word names in the edited profile, and the group
  // added to it on the way (empty when none). Caller holds the lock.
  std::function<api::Result<std::pair<std::string, std::string>>(profile::Profile&, std::string_view word)> policy_for;
  // A lookup of a policy's route word ("follow" for none), made once per
  // listing; made and used with the lock held.
  std::function<std::function<std::string(std::string_view policy)>()> route_words;
  // The platform ("" on a desktop, "ios", "android", ...).
  std::string platform;
};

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
  virtual api::Result<api::Change> SetGateway(const api::GatewaySet& req) = 0;
  virtual api::Result<api::LAN> LAN() = 0;
  virtual api::Result<api::DeviceList> Devices() = 0;
  virtual api::Result<api::Change> RouteDevice(const api::DeviceRoute& req) = 0;
};

class Slice final : public Operations {
 public:
  explicit Slice(kernel::Kernel& kernel, Peers peers = {});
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

  // --- router mode ---
  // Turning on needs root and enhanced mode off; off needs neither.
  api::Result<api::Change> SetGateway(const api::GatewaySet& req) override;
  // Router mode's status for the LAN answer; none off a root service while
  // the profile leaves it off. Caller holds the lock.
  std::optional<api::GatewayStatus> GatewayStatusLocked(const profile::Profile& p);
  // The router's DNS server has this program's drop-in. Read only as root
  // in router mode, and only a root-owned file in a root-owned folder.
  bool LANDNSConfigured(bool gateway_on);

  // --- LAN devices ---
  // Where other devices connect: the listener and this computer's LAN
  // addresses. Holds the lock only for the profile and the engine state.
  api::Result<api::LAN> LAN() override;
  // The devices seen in usage, connections, device rules and (in router
  // mode) DHCP leases, busiest first.
  api::Result<api::DeviceList> Devices() override;
  // Replaces the device's exact SRC-IP-CIDR rules by one at the top, or
  // removes them for "follow".
  api::Result<api::Change> RouteDevice(const api::DeviceRoute& req) override;
  // Device address -> its name, for the usage series.
  std::map<std::string, std::string> DeviceNames();

  // For tests: the DHCP lease file, the drop-in pattern and the interface
  // list.
  void SetLeasePath(std::string path);
  void SetLANDNSPattern(std::string pattern);
  void SetInterfaces(std::function<failure::Result<std::vector<Interface>>()> list);

 private:
  bool Root() const { return peers_.is_root ? peers_.is_root() : false; }

  kernel::Kernel& kernel_;  // set once at construction
  const Peers peers_;       // set once at construction

  std::mutex files_mu_;  // a leaf: guards the three below
  std::string lease_path_ = "/tmp/dhcp.leases";
  std::string lan_dns_pattern_ = "/tmp/dnsmasq*.d/ostrel.conf";
  std::function<failure::Result<std::vector<Interface>>()> interfaces_;
};

// One DHCP lease of dnsmasq's lease file.
struct Lease {
  std::string mac;   // lower-case hexadecimal pairs joined by ":"
  std::string name;  // empty when the client gave none
  friend bool operator==(const Lease&, const Lease&) = default;
};
using Leases = std::map<std::string, Lease>;  // client address -> lease

// The leases of dnsmasq's lease text; bad lines are skipped, a line over
// 64 KiB ends the reading.
Leases ParseLeases(std::string_view text);
// The lease file at `path`, read only when it is a regular file owned by
// root that only root may write (never through a symbolic link); none
// otherwise.
std::optional<Leases> ReadLeases(const std::string& path);
// Whether `path` names a regular file (not a link) owned by root and
// writable by no one else, in a folder owned by root and writable by no
// one else.
bool RootOwned(const std::string& path);
// A hardware address (6, 8 or 20 bytes; colon, hyphen or dot notation) in
// lower-case pairs joined by ":".
std::optional<std::string> ParseMAC(std::string_view text);
// Whether `rule` is a device rule (SRC-IP-CIDR, one address) for exactly
// the address text `ip`.
bool ExactSourceRule(std::string_view ip, const profile::Rule& rule);
// This computer's interfaces with their flags and addresses.
failure::Result<std::vector<Interface>> ListInterfaces();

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
// "POST /v1/sub-rules/set", "POST /v1/sub-rules/remove" and
// "POST /v1/dns/query", "GET /v1/network", "POST /v1/network/policies",
// "GET /v1/net/audit", "POST /v1/gateway", "GET /v1/lan", "GET /v1/devices"
// and "POST /v1/devices/route".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::network

#endif  // OSTREL_INTERNAL_DAEMON_NETWORK_NETWORK_H_
