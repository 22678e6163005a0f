#ifndef OSTREL_INTERNAL_PROFILE_LISTENERS_H_
#define OSTREL_INTERNAL_PROFILE_LISTENERS_H_

// Extra listeners, the LAN gateway (router mode) and the nesting of
// sub-rule tables: addresses, ports already taken, and their checks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/profile/profile.h"

namespace ostrel::profile {

inline constexpr std::string_view kDefaultGatewayInterface = "br-lan";
inline constexpr std::string_view kDefaultGatewayDNS = "127.0.0.1:1053";
// Sub-rule tables nested deeper than this fail.
inline constexpr std::size_t kMaxSubRuleDepth = 8;

struct ListenAddress {
  std::string host;  // as written, possibly empty
  std::uint16_t port = 0;
};

// "host:port". Failures: "listen %q: want host:port, such as
// 127.0.0.1:7920", "listen %q: bad port".
failure::Result<ListenAddress> ListenerPort(std::string_view listen);

// Whether other devices can reach the listener: a host name or an empty
// host, or an IP address that is not a loopback address.
bool Open(const Listener& l);

// One warning per open listener without users, in listener order.
std::vector<std::string> ListenerWarnings(const Profile& p);

// The first listener of that exact name, or none.
const Listener* FindListener(const Profile& p, std::string_view name);

// Port -> the setting that takes it: listen, socks_listen, http_listen,
// browser_listen and, with router mode on, "gateway dns_listen".
std::map<std::uint16_t, std::string> BuiltinPorts(const Profile& p);

// Whether a text is a policy name of the profile (built-in, node or group).
using PolicyNames = std::function<bool(std::string_view)>;

// Every problem of `listeners`, in order.
std::vector<failure::Error> CheckListeners(const Profile& p, const PolicyNames& known);

// Loops and excess depth among sub-rule tables. `roots`: the tables the
// main rules' SUB-RULE rules name, in rule order; `edges`: for each table,
// the tables its own SUB-RULE rules name, in rule order. At most one
// failure: "sub_rules: SUB-RULE loop %s", "sub_rules: SUB-RULE nests more
// than %d tables deep (%s)".
failure::Status SubRuleCycle(const std::vector<std::string>& roots,
                             const std::map<std::string, std::vector<std::string>>& edges);

bool GatewayOn(const Profile& p);
std::vector<std::string> GatewayInterfaces(const Profile& p);
std::string GatewayDNS(const Profile& p);

// Every problem of the `gateway` section, in order.
std::vector<failure::Error> CheckGateway(const Profile& p);

// A hardware address of 6, 8 or 20 bytes: hexadecimal pairs separated by
// ":" or "-", or groups of four digits separated by ".". Failure:
// "invalid MAC address".
failure::Result<std::vector<std::uint8_t>> ParseMAC(std::string_view text);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_LISTENERS_H_
