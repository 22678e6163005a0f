#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_METADATA_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_METADATA_H_

// What the router knows about one connection.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::adapter {

enum class Network { kTCP, kUDP };

struct Metadata {
  std::string inbound_type;        // "mixed", "socks", "http", "tun", "direct"
  std::string inbound_tag;         // "mixed-in"
  std::string user;                // authenticated inbound user, "" if none
  Network network = Network::kTCP;
  netaddr::Addr source;            // client address
  std::uint16_t source_port = 0;
  std::string domain;              // destination host name as requested ("" when the client gave an IP)
  netaddr::Addr destination;       // destination IP when known (literal, or after a resolve action)
  std::uint16_t port = 0;          // destination port
  std::string sniffed_domain;      // from HTTP Host / TLS SNI when sniffed
  std::string protocol;            // sniffed protocol: "http", "tls", "dns", "quic", or ""
  std::string process_name;        // filled by the caller when RuleList::NeedsProcess()
  std::string process_path;
  std::vector<netaddr::Addr> resolved;  // addresses from a "resolve" action
  std::string source_mac;          // client's MAC "aa:bb:cc:dd:ee:ff" (lower case) when known

  // The host the rules see: sniffed_domain if set, else domain.
  const std::string& Host() const { return sniffed_domain.empty() ? domain : sniffed_domain; }
};

// "tcp" / "udp".
inline const char* NetworkName(Network n) { return n == Network::kUDP ? "udp" : "tcp"; }

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_METADATA_H_
