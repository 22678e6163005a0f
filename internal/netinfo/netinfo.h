#ifndef OSTREL_INTERNAL_NETINFO_NETINFO_H_
#define OSTREL_INTERNAL_NETINFO_NETINFO_H_

// The network this computer is on (Snapshot, read by Current) and criteria
// that match it (Matcher, evaluated by Eval to "match", "no-match" or
// "unknown").

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/tree_codec.h"
#include "internal/tree/record.h"

namespace ostrel::netinfo {

// The outgoing network: the default route's interface and what is known
// about it. Empty when offline.
struct Snapshot {
  std::string interface;
  std::string type;  // "wifi", "ethernet", "other" or empty
  std::vector<netaddr::Prefix> addrs;
  std::optional<netaddr::Addr> gateway;
  std::string router_mac;
  std::string ssid;
  bool ssid_hidden = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("interface", &Snapshot::interface),
      tree::Omitempty("type", &Snapshot::type),
      tree::Omitempty("addrs", &Snapshot::addrs),
      tree::Omitempty("gateway", &Snapshot::gateway),
      tree::Omitempty("router_mac", &Snapshot::router_mac),
      tree::Omitempty("ssid", &Snapshot::ssid),
      tree::Omitempty("ssid_hidden", &Snapshot::ssid_hidden)};

  bool Online() const { return !interface.empty(); }
  // One line that changes exactly when the network changes.
  std::string Fingerprint() const;
  // True when one of the interface's addresses lies inside `p`.
  bool InPrefix(const netaddr::Prefix& p) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

enum class Result : int { kNoMatch = 0, kMatch = 1, kUnknown = 2 };

// "no-match", "match", "unknown"; any other value is "no-match".
std::string_view String(Result r);

// Network criteria; any one of them matching is a match.
struct Matcher {
  std::vector<std::string> ssid;    // glob patterns
  std::vector<std::string> router;  // hardware addresses
  std::vector<netaddr::Addr> gateway;
  std::vector<netaddr::Prefix> cidr;
  std::vector<std::string> type;  // "wifi", "ethernet", "other"

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("ssid", &Matcher::ssid), tree::Omitempty("router", &Matcher::router),
      tree::Omitempty("gateway", &Matcher::gateway), tree::Omitempty("cidr", &Matcher::cidr),
      tree::Omitempty("type", &Matcher::type)};

  bool Empty() const;
  // The first problem of the criteria, or none. An empty matcher passes.
  failure::Status Validate() const;
  Result Eval(const Snapshot& s) const;

  friend bool operator==(const Matcher&, const Matcher&) = default;
};

// One criterion list against a snapshot; an empty list is "no-match".
Result MatchSSID(const std::vector<std::string>& patterns, const Snapshot& s);
Result MatchRouter(const std::vector<std::string>& routers, const Snapshot& s);
Result MatchGateway(const std::vector<netaddr::Addr>& gateways, const Snapshot& s);
Result MatchCIDR(const std::vector<netaddr::Prefix>& ranges, const Snapshot& s);
Result MatchType(const std::vector<std::string>& types, const Snapshot& s);

// "AA-B-CC-dd-E0-1" -> "aa:0b:cc:dd:e0:01"; nullopt when it is no hardware
// address.
std::optional<std::string> NormalizeMAC(std::string_view text);

// Case-sensitive wildcard match over characters: "*" any run, "?" one.
bool Glob(std::string_view pattern, std::string_view text);

// --- Reading the system ---

// Runs `program` with `args` for at most `limit` (sooner when `stop` is
// requested) and returns what it printed on standard output, also when it
// failed or was killed.
using CommandRunner = std::function<std::string(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit, std::stop_token stop)>;

// One address of an interface as the system lists it: 4 or 16 address bytes
// and the prefix length.
struct InterfaceAddr {
  std::string bytes;
  int prefix_len = 0;
};

// The addresses of the named interface; nullopt when it cannot be found or
// listed.
using AddrLister =
    std::function<std::optional<std::vector<InterfaceAddr>>(const std::string& interface)>;

struct Options {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  CommandRunner run;       // RunCommand when empty
  AddrLister list_addrs;   // ListInterfaceAddrs when empty
};

// The current network. Never fails on Linux: what cannot be read is left
// empty.
failure::Result<Snapshot> Current(std::stop_token stop = {}, const Options& opts = {});

// The default runner: the program found on PATH, standard input and error on
// /dev/null, killed with its process group at the limit.
std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::stop_token stop);

// The default lister, from getifaddrs.
std::optional<std::vector<InterfaceAddr>> ListInterfaceAddrs(const std::string& interface);

struct DefaultRoute {
  std::string interface;
  std::optional<netaddr::Addr> gateway;  // none when the route has no gateway
};

// The lowest-metric default route of /proc/net/route text.
std::optional<DefaultRoute> ParseProcRoute(std::string_view text);

// The normalised hardware address of `gateway` in /proc/net/arp text, or "".
std::string ParseProcArp(std::string_view text, const netaddr::Addr& gateway);

}  // namespace ostrel::netinfo

#endif  // OSTREL_INTERNAL_NETINFO_NETINFO_H_
