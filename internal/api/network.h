#ifndef OSTREL_INTERNAL_API_NETWORK_H_
#define OSTREL_INTERNAL_API_NETWORK_H_

// Network records: extra listeners, sub-rule tables, the DNS query through
// the engine, the network in force with its policies, enhanced and router
// mode, and the LAN devices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/api/observe.h"
#include "internal/core/records.h"
#include "internal/failure/try.h"
#include "internal/profile/profile.h"
#include "internal/route/route.h"
#include "internal/tree/record.h"

namespace ostrel::api {

// The part of the body of "POST /v1/listeners/set" beside `ListenerSet`:
// `open` says the caller means a listener other devices can reach
// without a user.
struct ListenerOpen {
  bool open = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("open", &ListenerOpen::open)};
  friend bool operator==(const ListenerOpen&, const ListenerOpen&) = default;
};

// Answer of "GET /v1/listeners".
struct ListenerList {
  List<profile::Listener> listeners;
  List<std::string> sub_rules;  // every table's name, sorted
  std::vector<std::string> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("listeners", &ListenerList::listeners),
      tree::Always("sub_rules", &ListenerList::sub_rules),
      tree::Omitempty("warnings", &ListenerList::warnings),
  };
  friend bool operator==(const ListenerList&, const ListenerList&) = default;
};

// Body of "POST /v1/listeners/remove".
struct ListenerRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &ListenerRemove::name),
      tree::Omitempty("dry_run", &ListenerRemove::dry_run),
  };
  friend bool operator==(const ListenerRemove&, const ListenerRemove&) = default;
};

// One entry of "GET /v1/sub-rules".
struct SubRuleTable {
  std::string name;
  List<std::string> rules;
  std::vector<std::string> listeners;  // the listeners that use it, in listener order
  std::int64_t sub_rules = 0;          // SUB-RULE references

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubRuleTable::name),
      tree::Always("rules", &SubRuleTable::rules),
      tree::Omitempty("listeners", &SubRuleTable::listeners),
      tree::Omitempty("sub_rules", &SubRuleTable::sub_rules),
  };
  friend bool operator==(const SubRuleTable&, const SubRuleTable&) = default;
};

// Body of "POST /v1/sub-rules/set".
struct SubRuleSet {
  std::string name;
  std::vector<std::string> rules;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubRuleSet::name),
      tree::Always("rules", &SubRuleSet::rules),
      tree::Omitempty("dry_run", &SubRuleSet::dry_run),
  };
  friend bool operator==(const SubRuleSet&, const SubRuleSet&) = default;
};

// Body of "POST /v1/sub-rules/remove".
struct SubRuleRemove {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &SubRuleRemove::name),
      tree::Omitempty("dry_run", &SubRuleRemove::dry_run),
  };
  friend bool operator==(const SubRuleRemove&, const SubRuleRemove&) = default;
};

// Body of "POST /v1/dns/query".
struct DNSQuery {
  std::string name;
  std::string type;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &DNSQuery::name),
      tree::Omitempty("type", &DNSQuery::type),
  };
  friend bool operator==(const DNSQuery&, const DNSQuery&) = default;
};

// The live half of a DNS query's answer.
struct DNSLive {
  bool live = false;  // the engine answered
  std::string rcode;
  std::vector<core::DNSRecord> answers;
  std::string live_error;  // why there is no live answer

  static constexpr auto kFields = std::tuple{
      tree::Always("live", &DNSLive::live),
      tree::Omitempty("rcode", &DNSLive::rcode),
      tree::Omitempty("answers", &DNSLive::answers),
      tree::Omitempty("live_error", &DNSLive::live_error),
  };
  friend bool operator==(const DNSLive&, const DNSLive&) = default;
};

// Answer of "POST /v1/dns/query": the explanation's keys at the top, then
// the live half's. With "live", "fake_ip" tells about the engine's answer.
struct DNSQueryResult {
  route::DNSExplanation explanation;
  DNSLive live;
  friend bool operator==(const DNSQueryResult&, const DNSQueryResult&) = default;
};

// Answer of "GET /v1/network": the last network read, the policy in
// force and the profile's policies.
struct Network {
  netinfo::Snapshot network;  // {} before the first read
  bool known = false;
  std::string policy;
  std::string mode;
  std::map<std::string, std::string> select;
  List<profile::NetworkPolicy> policies;

  static constexpr auto kFields = std::tuple{
      tree::Always("network", &Network::network),   tree::Always("known", &Network::known),
      tree::Omitempty("policy", &Network::policy),  tree::Omitempty("mode", &Network::mode),
      tree::Omitempty("select", &Network::select),  tree::Always("policies", &Network::policies),
  };
  friend bool operator==(const Network&, const Network&) = default;
};

// Body of "POST /v1/network/policies": add or replace `policy` (by name),
// with `here` the current network's router or gateway added to its match;
// `remove` deletes that policy instead.
struct NetworkPolicyRequest {
  profile::NetworkPolicy policy;
  bool here = false;
  std::string remove;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("policy", &NetworkPolicyRequest::policy),
      tree::Omitempty("here", &NetworkPolicyRequest::here),
      tree::Omitempty("remove", &NetworkPolicyRequest::remove),
      tree::Omitempty("dry_run", &NetworkPolicyRequest::dry_run),
  };
  friend bool operator==(const NetworkPolicyRequest&, const NetworkPolicyRequest&) = default;
};

// Router mode as the LAN answer shows it.
struct GatewayStatus {
  bool supported = false;  // the service runs as root
  bool enabled = false;
  List<std::string> interfaces;
  std::string dns_listen;
  bool lan_dns = false;  // the router's DNS server has this program's drop-in

  static constexpr auto kFields = std::tuple{
      tree::Always("supported", &GatewayStatus::supported), tree::Always("enabled", &GatewayStatus::enabled),
      tree::Always("interfaces", &GatewayStatus::interfaces), tree::Always("dns_listen", &GatewayStatus::dns_listen),
      tree::Always("lan_dns", &GatewayStatus::lan_dns),
  };
  friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;
};

// Body of "POST /v1/tun".
struct TUNRequest {
  bool enabled = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &TUNRequest::enabled),
      tree::Omitempty("dry_run", &TUNRequest::dry_run),
  };
  friend bool operator==(const TUNRequest&, const TUNRequest&) = default;
};

// Body of "POST /v1/gateway"; given interfaces replace the profile's.
struct GatewaySet {
  bool enabled = false;
  std::vector<std::string> interfaces;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &GatewaySet::enabled),
      tree::Omitempty("interfaces", &GatewaySet::interfaces),
      tree::Omitempty("dry_run", &GatewaySet::dry_run),
  };
  friend bool operator==(const GatewaySet&, const GatewaySet&) = default;
};

struct LANAddress {
  std::string ip;
  std::string interface;

  static constexpr auto kFields =
      std::tuple{tree::Always("ip", &LANAddress::ip), tree::Always("interface", &LANAddress::interface)};
  friend bool operator==(const LANAddress&, const LANAddress&) = default;
};

// Answer of "GET /v1/lan": where other devices connect.
struct LAN {
  bool allow_lan = false;
  bool running = false;
  std::string listen;  // "[::]:<port>" while LAN access is on
  std::int64_t port = 0;
  List<LANAddress> addresses;
  std::optional<GatewayStatus> gateway;

  static constexpr auto kFields = std::tuple{
      tree::Always("allow_lan", &LAN::allow_lan), tree::Always("running", &LAN::running),
      tree::Always("listen", &LAN::listen),       tree::Always("port", &LAN::port),
      tree::Always("addresses", &LAN::addresses), tree::Omitempty("gateway", &LAN::gateway),
  };
  friend bool operator==(const LAN&, const LAN&) = default;
};

// One LAN device that used this computer.
struct Device {
  std::string ip;
  std::string name;
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t active = 0;  // open connections
  core::Instant last_seen;
  List<Request> recent;  // newest first, at most 5
  std::string route = "follow";
  std::string policy;
  std::string mac;

  static constexpr auto kFields = std::tuple{
      tree::Always("ip", &Device::ip),         tree::Omitempty("name", &Device::name),
      tree::Always("up", &Device::up),         tree::Always("down", &Device::down),
      tree::Always("active", &Device::active), tree::Omitempty("last_seen", &Device::last_seen),
      tree::Always("recent", &Device::recent), tree::Always("route", &Device::route),
      tree::Omitempty("policy", &Device::policy), tree::Omitempty("mac", &Device::mac),
  };
  friend bool operator==(const Device&, const Device&) = default;
};

// Answer of "GET /v1/devices"; "up" and "down" cover `days` days.
struct DeviceList {
  List<Device> devices;
  std::int64_t days = 90;

  static constexpr auto kFields =
      std::tuple{tree::Always("devices", &DeviceList::devices), tree::Always("days", &DeviceList::days)};
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// Body of "POST /v1/devices/route": "via" is a route word or "follow".
struct DeviceRoute {
  std::string ip;
  std::string via;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("ip", &DeviceRoute::ip),
      tree::Always("via", &DeviceRoute::via),
      tree::Omitempty("dry_run", &DeviceRoute::dry_run),
  };
  friend bool operator==(const DeviceRoute&, const DeviceRoute&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

template <>
struct TreeCodec<api::DNSQueryResult> {
  static Tree Encode(const api::DNSQueryResult& r, Form form) {
    Tree t = tree::Encode(r.explanation, form);
    const Tree live = tree::Encode(r.live, form);
    for (const auto& [k, v] : live.items()) t[k] = v;
    return t;
  }
  static failure::Status Decode(const Tree& t, api::DNSQueryResult& out, const DecodeOptions& opts,
                                std::string_view path) {
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(t, out.explanation, opts, path));
    return tree::DecodeInto(t, out.live, opts, path);
  }
  static bool Empty(const api::DNSQueryResult&) { return false; }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_NETWORK_H_
