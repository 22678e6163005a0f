#ifndef OSTREL_INTERNAL_NETAUDIT_NETAUDIT_H_
#define OSTREL_INTERNAL_NETAUDIT_NETAUDIT_H_

// The network audit's records: what on this computer could take traffic
// over or interfere with the proxy, and what enhanced mode changed in the
// system's DNS settings. The collector here is the system's side; the
// service adds the helper's change record and its findings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/netaddr/addr.h"
#include "internal/tree/record.h"

namespace ostrel::netaudit {

// What the Linux collector says it cannot look at.
inline constexpr std::string_view kOnlyMacOS = "system network audit is currently implemented only on macOS";

struct Interface {
  std::string name;
  std::vector<std::string> addresses;
  std::string owner;
  std::string confidence;
  std::vector<std::string> evidence;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Interface::name), tree::Omitempty("addresses", &Interface::addresses),
      tree::Always("owner", &Interface::owner), tree::Always("confidence", &Interface::confidence),
      tree::Omitempty("evidence", &Interface::evidence)};
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct Route {
  std::string family;
  std::string destination;
  std::string gateway;
  std::string interface;
  std::string flags;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("family", &Route::family), tree::Always("destination", &Route::destination),
      tree::Omitempty("gateway", &Route::gateway), tree::Always("interface", &Route::interface),
      tree::Omitempty("flags", &Route::flags)};
  friend bool operator==(const Route&, const Route&) = default;
};

struct Resolver {
  std::string domain;
  std::vector<std::string> servers;
  std::string interface;
  std::string scope;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("domain", &Resolver::domain), tree::Omitempty("servers", &Resolver::servers),
      tree::Omitempty("interface", &Resolver::interface), tree::Always("scope", &Resolver::scope)};
  friend bool operator==(const Resolver&, const Resolver&) = default;
};

// The system's network state at one time.
struct Snapshot {
  core::Instant at;
  api::List<Interface> interfaces;
  api::List<Route> routes;
  api::List<Resolver> resolvers;
  std::vector<std::string> errors;

  static constexpr auto kFields = std::tuple{
      tree::Always("at", &Snapshot::at), tree::Always("interfaces", &Snapshot::interfaces),
      tree::Always("routes", &Snapshot::routes), tree::Always("resolvers", &Snapshot::resolvers),
      tree::Omitempty("errors", &Snapshot::errors)};
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct ServiceDNS {
  std::string service;
  api::List<std::string> servers;
  bool automatic = false;

  static constexpr auto kFields = std::tuple{tree::Always("service", &ServiceDNS::service),
                                             tree::Always("servers", &ServiceDNS::servers),
                                             tree::Always("automatic", &ServiceDNS::automatic)};
  friend bool operator==(const ServiceDNS&, const ServiceDNS&) = default;
};

struct Lookup {
  std::string target;
  std::string interface;
  std::string error;

  static constexpr auto kFields = std::tuple{tree::Always("target", &Lookup::target),
                                             tree::Omitempty("interface", &Lookup::interface),
                                             tree::Omitempty("error", &Lookup::error)};
  friend bool operator==(const Lookup&, const Lookup&) = default;
};

struct Finding {
  std::string id;
  std::string severity;  // "info" or "warning"
  std::string summary;
  std::vector<std::string> evidence;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Finding::id), tree::Always("severity", &Finding::severity),
      tree::Always("summary", &Finding::summary), tree::Omitempty("evidence", &Finding::evidence)};
  friend bool operator==(const Finding&, const Finding&) = default;
};

// One service's DNS servers before and after enhanced mode changed them.
struct DNSEntry {
  api::List<std::string> before;
  api::List<std::string> installed;
  std::string status;  // "restored", "external_change", "failed", "pending", ...
  std::string error;

  static constexpr auto kFields = std::tuple{
      tree::Always("before", &DNSEntry::before), tree::Always("installed", &DNSEntry::installed),
      tree::Always("status", &DNSEntry::status), tree::Omitempty("error", &DNSEntry::error)};
  friend bool operator==(const DNSEntry&, const DNSEntry&) = default;
};

struct DNSChanges {
  std::int64_t version = 0;
  core::Instant at;
  std::map<std::string, DNSEntry> services;

  static constexpr auto kFields = std::tuple{tree::Always("version", &DNSChanges::version),
                                             tree::Always("at", &DNSChanges::at),
                                             tree::Always("services", &DNSChanges::services)};
  friend bool operator==(const DNSChanges&, const DNSChanges&) = default;
};

// One enhanced-mode session.
struct Session {
  core::Instant started_at;
  core::Instant stopped_at;
  Snapshot before;
  std::optional<Snapshot> active;
  std::optional<Snapshot> after;
  std::vector<Finding> residuals;

  static constexpr auto kFields = std::tuple{
      tree::Always("started_at", &Session::started_at), tree::Omitempty("stopped_at", &Session::stopped_at),
      tree::Always("before", &Session::before),         tree::Omitempty("active", &Session::active),
      tree::Omitempty("after", &Session::after),        tree::Omitempty("residuals", &Session::residuals)};
  friend bool operator==(const Session&, const Session&) = default;
};

// The helper's change record.
struct Changes {
  std::optional<DNSChanges> dns;
  std::optional<Session> session;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("dns", &Changes::dns), tree::Omitempty("session", &Changes::session)};
  friend bool operator==(const Changes&, const Changes&) = default;
};

// Answer of "GET /v1/net/audit".
struct Report {
  bool tailscale_bypass = false;
  bool supported = false;
  std::string platform;
  bool redacted = false;
  Snapshot snapshot;
  std::vector<ServiceDNS> services;
  std::vector<std::string> known_software;
  std::vector<std::string> port53;
  std::vector<Lookup> lookups;
  api::List<Finding> findings;
  std::optional<Changes> changes;
  api::List<std::string> limitations;

  static constexpr auto kFields = std::tuple{
      tree::Always("tailscale_bypass", &Report::tailscale_bypass),
      tree::Always("supported", &Report::supported),
      tree::Always("platform", &Report::platform),
      tree::Always("redacted", &Report::redacted),
      tree::Always("snapshot", &Report::snapshot),
      tree::Omitempty("services", &Report::services),
      tree::Omitempty("known_software", &Report::known_software),
      tree::Omitempty("port53", &Report::port53),
      tree::Omitempty("lookups", &Report::lookups),
      tree::Always("findings", &Report::findings),
      tree::Omitempty("changes", &Report::changes),
      tree::Always("limitations", &Report::limitations)};
  friend bool operator==(const Report&, const Report&) = default;
};

// The system's network state now; on Linux only the limitation.
Snapshot SnapshotNow(const core::Context& ctx);
// The system's side of the audit; the targets are not looked up on Linux.
Report Collect(const core::Context& ctx, const std::vector<std::string>& targets);

// An address prefix from a routing table's or a resolver's text: a
// prefix (host bits cleared), a single address (a zone dropped) or a
// shortened IPv4 prefix such as "10/8". "default" is none.
std::optional<netaddr::Prefix> ParsePrefix(std::string_view text);
// "IPv4/32" for an address, "IPv6/64" for a prefix, "<address>" for
// anything else; "" and "default" stay.
std::string Mask(std::string_view text);
// A copy fit to share: addresses masked, domains and service names
// replaced, evidence and error details removed.
Report Redact(const Report& r);

}  // namespace ostrel::netaudit

#endif  // OSTREL_INTERNAL_NETAUDIT_NETAUDIT_H_
