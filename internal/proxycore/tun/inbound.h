#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_INBOUND_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_INBOUND_H_

// The "tun" inbound: a TUN device whose TCP connections and UDP sessions
// go through the router like those of the proxy inbounds. README.md in
// this folder walks the data path.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::tun {

struct Options {
  std::string interface_name;
  std::vector<std::string> address;
  std::int64_t mtu = 0;  // 0: kDefaultMtu
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;  // "system", "gvisor", "mixed"; empty: "system"
  std::vector<std::string> route_address, route_exclude_address;
  bool auto_redirect = false;
  std::vector<std::string> include_interface, exclude_interface;
  std::vector<std::string> include_package, exclude_package;  // phones only
  std::int64_t iproute2_table_index = 0, iproute2_rule_index = 0;
  std::string udp_timeout;  // duration text; empty: 5m

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("interface_name", &Options::interface_name), tree::Omitempty("address", &Options::address),
      tree::Omitempty("mtu", &Options::mtu), tree::Omitempty("auto_route", &Options::auto_route),
      tree::Omitempty("strict_route", &Options::strict_route), tree::Omitempty("stack", &Options::stack),
      tree::Omitempty("route_address", &Options::route_address),
      tree::Omitempty("route_exclude_address", &Options::route_exclude_address),
      tree::Omitempty("auto_redirect", &Options::auto_redirect),
      tree::Omitempty("include_interface", &Options::include_interface),
      tree::Omitempty("exclude_interface", &Options::exclude_interface),
      tree::Omitempty("include_package", &Options::include_package),
      tree::Omitempty("exclude_package", &Options::exclude_package),
      tree::Omitempty("iproute2_table_index", &Options::iproute2_table_index),
      tree::Omitempty("iproute2_rule_index", &Options::iproute2_rule_index),
      tree::Omitempty("udp_timeout", &Options::udp_timeout)};
};

// The device only carries packets between this computer's own sockets
// and the engine, so the largest MTU costs nothing on the wire and saves
// work per byte.
inline constexpr int kDefaultMtu = 65535;

// Decodes and checks one "tun" inbound object; failures name the key path
// ("inbounds[3].address[0]: not an address prefix").
failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path);

// Registers the "tun" inbound type.
void RegisterInbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_INBOUND_H_
