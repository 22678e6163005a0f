#ifndef OSTREL_INTERNAL_ROUTE_ROUTE_H_
#define OSTREL_INTERNAL_ROUTE_ROUTE_H_

// Route and DNS explanations: which listener, rule, policy, group member,
// node and via hops a connection would take, and which DNS step and server
// would answer a name, worked out from the resolved profile alone. Where a
// rule needs data only the running core has, it is answered "unknown" with
// a note and the walk goes on.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/netinfo/netinfo.h"
#include "internal/profile/resolve.h"
#include "internal/profile/rule.h"
#include "internal/tree/record.h"

namespace ostrel::route {

inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kNoMatch = "no-match";
inline constexpr std::string_view kUnknown = "unknown";

// The connection to explain.
struct Request {
  std::string host;  // required: a host name or an IP address literal
  std::int64_t port = 0;
  std::string network;  // "tcp", "udp"; empty: from the protocol
  std::string process;  // path or name of the program
  std::string user;     // user name given to the local proxy port
  std::string src_ip;
  std::int64_t src_port = 0;
  std::string protocol;  // sniffed: "http", "https", "tls", "quic" or empty
  // Cached per-AS address lists: AS number text -> prefixes.
  std::map<std::string, std::vector<netaddr::Prefix>> asn_prefixes;
  // The current network, for SUBNET rules; none when not known.
  std::optional<netinfo::Snapshot> network_snapshot;
  std::vector<std::string> ips;  // addresses the host resolves to, as known
  // Whether `ips` is what a lookup of the host answered (--resolve), so
  // that an empty list means it did not resolve, not that nobody asked.
  bool looked_up = false;
  std::string listener;          // the extra listener it arrives on
  std::int64_t in_port = 0;      // local port it arrives on
  std::string in_type;           // inbound type; settled by Explain

  static constexpr auto kFields = std::tuple{
      tree::Always("host", &Request::host),
      tree::Omitempty("port", &Request::port),
      tree::Omitempty("network", &Request::network),
      tree::Omitempty("process", &Request::process),
      tree::Omitempty("user", &Request::user),
      tree::Omitempty("src_ip", &Request::src_ip),
      tree::Omitempty("src_port", &Request::src_port),
      tree::Omitempty("protocol", &Request::protocol),
      tree::Omitempty("ips", &Request::ips),
      tree::Omitempty("listener", &Request::listener),
      tree::Omitempty("in_port", &Request::in_port),
  };
};

// One rule looked at.
struct Step {
  std::int64_t index = 0;  // position in its table
  std::string table;       // empty for the main rules
  std::string rule;        // the rule's line
  std::string result;      // "match", "no-match" or "unknown"
  std::string note;

  static constexpr auto kFields = std::tuple{
      tree::Always("index", &Step::index),
      tree::Omitempty("table", &Step::table),
      tree::Always("rule", &Step::rule),
      tree::Always("result", &Step::result),
      tree::Omitempty("note", &Step::note),
  };
  friend bool operator==(const Step&, const Step&) = default;
};

struct Explanation {
  std::string mode;
  std::string rule;  // the deciding rule's line
  // Main-table index of the deciding rule, or of the SUB-RULE it was
  // reached through; absent for listener-table rules.
  std::optional<std::int64_t> rule_index;
  std::string policy;
  std::string layer;  // filled by the service for layered rules
  std::string listener;
  std::string sub_rule;  // the table holding the deciding rule
  std::optional<std::int64_t> sub_index;
  bool fell_back = false;
  std::string note;
  std::vector<std::string> chain;  // the policy, then each member chosen
  std::string node;                // where the chain ends
  std::vector<std::string> via;    // via hops, first reached first
  std::vector<Step> uncertain;
  std::vector<Step> steps;  // verbose answers only

  static constexpr auto kFields = std::tuple{
      tree::Always("mode", &Explanation::mode),
      tree::Omitempty("rule", &Explanation::rule),
      tree::Omitempty("rule_index", &Explanation::rule_index),
      tree::Always("policy", &Explanation::policy),
      tree::Omitempty("layer", &Explanation::layer),
      tree::Omitempty("listener", &Explanation::listener),
      tree::Omitempty("sub_rule", &Explanation::sub_rule),
      tree::Omitempty("sub_index", &Explanation::sub_index),
      tree::Omitempty("fell_back", &Explanation::fell_back),
      tree::Omitempty("note", &Explanation::note),
      tree::Omitempty("chain", &Explanation::chain),
      tree::Omitempty("node", &Explanation::node),
      tree::Omitempty("via", &Explanation::via),
      tree::Omitempty("uncertain", &Explanation::uncertain),
      tree::Omitempty("steps", &Explanation::steps),
  };
};

// A group name -> the member it uses now; may answer empty.
using Selected = std::function<std::string(std::string_view group)>;

// Explains `req`. `selected` may be empty. Fails only on a bad request:
// "host is required", "source port must be between 1 and 65535", "protocol
// must be HTTP, HTTPS, TLS or QUIC", "network must be tcp or udp", "in_port
// must be between 1 and 65535", "unknown listener %q", "listener %s listens
// on port %d, not %d".
failure::Result<Explanation> Explain(const profile::Resolved& resolved, const Selected& selected, bool verbose,
                                     Request req);

// One rule against a request: "match", "no-match" or "unknown", and a note.
struct MatchResult {
  std::string_view result;
  std::string note;
};
MatchResult match(const profile::Rule& rule, const Request& req);

// The chain from a policy through the groups' chosen members, and the name
// where it ends (a node, "DIRECT", "REJECT" or a group without members).
std::pair<std::vector<std::string>, std::string> follow(const profile::Resolved& resolved, std::string_view policy,
                                                        const Selected& selected);

// The via hops of a node, the first one the connection reaches first.
std::vector<std::string> hops(const profile::Resolved& resolved, std::string_view node, const Selected& selected);

// An IP address literal, brackets around it ignored and IPv4-mapped
// addresses read as IPv4; none for anything else.
std::optional<netaddr::Addr> parseIP(std::string_view text);

// --- DNS ---

struct DNSExplanation {
  std::string name;
  std::string type;
  std::string step;    // hosts, alias, policy, local, direct, ip-check, fake-ip, final
  std::string server;  // hosts, fake-ip, direct, remote, or a policy's server
  std::string address;
  std::string via;
  std::string match;
  std::string reason;
  std::string reason_code;
  std::map<std::string, std::string> reason_args;
  std::vector<std::string> hosts;
  std::string alias;
  bool fake_ip = false;
  std::vector<std::string> uncertain;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSExplanation::name),
      tree::Always("type", &DNSExplanation::type),
      tree::Always("step", &DNSExplanation::step),
      tree::Always("server", &DNSExplanation::server),
      tree::Omitempty("address", &DNSExplanation::address),
      tree::Omitempty("via", &DNSExplanation::via),
      tree::Omitempty("match", &DNSExplanation::match),
      tree::Always("reason", &DNSExplanation::reason),
      tree::Always("reason_code", &DNSExplanation::reason_code),
      tree::Omitempty("reason_args", &DNSExplanation::reason_args),
      tree::Omitempty("hosts", &DNSExplanation::hosts),
      tree::Omitempty("alias", &DNSExplanation::alias),
      tree::Always("fake_ip", &DNSExplanation::fake_ip),
      tree::Omitempty("uncertain", &DNSExplanation::uncertain),
  };
  friend bool operator==(const DNSExplanation&, const DNSExplanation&) = default;
};

// Which step of the DNS rules answers `name` for `type` (empty: "A").
// Failures: "name is required", "%q is an IP address, not a name".
failure::Result<DNSExplanation> ExplainDNS(const profile::Resolved& resolved, std::string_view name,
                                           std::string_view type);

struct RemoteServer {
  std::string server;   // "remote" or "direct"
  std::string address;  // as the user knows it
  std::string via;      // the policy it is reached through; may be empty
};
RemoteServer remoteServer(const profile::Resolved& resolved);

}  // namespace ostrel::route

#endif  // OSTREL_INTERNAL_ROUTE_ROUTE_H_
