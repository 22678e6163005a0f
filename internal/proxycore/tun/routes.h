#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_ROUTES_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_ROUTES_H_

// Routes and policy rules that send this computer's traffic into the TUN
// device ("auto_route"), and the nftables redirect of "auto_redirect".
//
// Per address family, in the band of priorities rule_index .. rule_index+19:
//   rule_index+0   fwmark kOutboundMark goto rule_index+19
//                  (the engine's own outbound sockets carry the mark, so they
//                  skip the whole band and never loop into the device)
//   rule_index+1   to <route_exclude_address> lookup main;
//                  iif/oif <exclude_interface> lookup main;
//                  to fe80::/10 lookup main (link-local stays on its link)
//   rule_index+2   lookup table_index; with include_interface one rule
//                  per "iif <name>" instead, and this computer's own
//                  traffic (iif lo) is then not captured unless "lo" is named
//   rule_index+3   unreachable, same selectors (strict_route: when the
//                  device is gone, nothing falls through to main)
//   rule_index+19  nop (end of the band)
// and in table table_index: 0.0.0.0/0 and ::/0, or route_address, to the
// device. A family the device has no address of is not routed; with
// strict_route and no route_address it is made unreachable instead.
//
// What Install adds is first written to "tun-routes-<netns>-<interface>.json"
// in state_dir, so that CleanStale removes exactly that after the engine was
// killed. Netlink through libmnl; nothing runs `ip` or `nft`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::tun {

struct RoutePlan {
  std::string interface_name;
  int if_index = 0;  // 0: looked up by name
  std::vector<netaddr::Prefix> address, route_address, route_exclude_address;
  std::vector<std::string> include_interface, exclude_interface;
  bool strict_route = false;
  bool auto_redirect = false;
  int table_index = 0;  // 0: kDefaultTableIndex
  int rule_index = 0;   // 0: kDefaultRuleIndex
  std::uint16_t redirect_port = 0;  // the engine's redirect listener, needed by auto_redirect
  std::string state_dir;
};

class Routes {
 public:
  // Checks the plan (interface names, prefixes, numbers) before it touches
  // anything; on a failure part-way, what was added is taken away again.
  static failure::Result<std::unique_ptr<Routes>> Install(const RoutePlan& plan);
  ~Routes();  // Remove(), its failure ignored
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Removes every route, rule and nftables table Install added; entries
  // already gone are skipped. A second call does nothing.
  failure::Status Remove();

  struct State;

 private:
  explicit Routes(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Undoes what an engine that was killed left behind in state_dir: every
// record whose process is gone. Records of a live engine (this process's
// own Routes included) and of other network namespaces are left alone, so
// this is safe to call at any start. A failure names what could not be
// undone; the caller logs it and goes on (Install cleans its own device's
// leftover itself).
failure::Status CleanStale(const std::string& state_dir);

inline constexpr std::uint32_t kOutboundMark = 0x6f737472;
inline constexpr int kDefaultTableIndex = 2022;
inline constexpr int kDefaultRuleIndex = 9000;
inline constexpr int kRuleBand = 20;

// Sets kOutboundMark (SO_MARK) on an outbound socket: with auto_route on,
// every socket the engine dials out with must carry it, or its traffic
// would come back into the device.
failure::Status MarkOutbound(int fd);

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_ROUTES_H_
