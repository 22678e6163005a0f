#ifndef OSTREL_INTERNAL_NODE_NODE_H_
#define OSTREL_INTERNAL_NODE_NODE_H_

// The record of one proxy server of any supported protocol, with its checks
// and its secret handling.
//
// Every record is a plain value. Its YAML and JSON forms come from the
// `kFields` lists (tree::Encode / tree::Decode): keys in the listed order,
// Omitempty fields left out when empty, Always fields always written (an
// empty always-written list is [] in YAML and null in JSON).
//
// Protocols (`Node::type`) and the fields each one uses:
//   shadowsocks  method, password, plugin, plugin_opts, udp_over_tcp, shadow_tls
//   vmess        uuid, security, alter_id, global_padding, authenticated_length,
//                transport, tls
//   vless        uuid, flow, transport, tls (with reality)
//   trojan       password, transport, tls
//   hysteria     password (auth), up_mbps, down_mbps, obfs_password, ports,
//                hop_interval, tls
//   hysteria2    password, obfs, obfs_password, up_mbps, down_mbps, ports,
//                hop_interval, tls
//   tuic         uuid, password, congestion, udp_relay_mode, zero_rtt,
//                heartbeat, tls
//   anytls       password, idle_session_check_interval, idle_session_timeout,
//                min_idle_session, tls
//   socks, http  username, password, tls
//   ssh          username, password, private_key, private_key_passphrase,
//                host_key, host_key_algorithms
//   snell        password (the psk), version, obfs, obfs_host
//   wireguard    wireguard
// The tls and transport records go to the proxy core for any protocol that
// has them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::node {

// REALITY settings of a TLS record.
struct Reality {
  std::string public_key;
  std::string short_id;

  static constexpr auto kFields = std::tuple{
      tree::Always("public_key", &Reality::public_key),
      tree::Omitempty("short_id", &Reality::short_id),
  };
  friend bool operator==(const Reality&, const Reality&) = default;
};

// Encrypted Client Hello settings.
struct ECH {
  bool enabled = false;
  std::string config;             // ECH configuration list: PEM block or its base64 body
  std::string query_server_name;  // name whose DNS record supplies the configuration
  std::string resolver;           // DNS server (a DoH address) asked for that record

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &ECH::enabled),
      tree::Omitempty("config", &ECH::config),
      tree::Omitempty("query_server_name", &ECH::query_server_name),
      tree::Omitempty("resolver", &ECH::resolver),
  };
  friend bool operator==(const ECH&, const ECH&) = default;
};

struct TLS {
  bool enabled = false;
  std::string sni;
  bool insecure = false;           // skip certificate verification
  std::vector<std::string> alpn;   // in order
  std::string fingerprint;         // uTLS client fingerprint, see Fingerprints()
  std::optional<Reality> reality;
  std::optional<ECH> ech;

  static constexpr auto kFields = std::tuple{
      tree::Always("enabled", &TLS::enabled),
      tree::Omitempty("sni", &TLS::sni),
      tree::Omitempty("insecure", &TLS::insecure),
      tree::Omitempty("alpn", &TLS::alpn),
      tree::Omitempty("fingerprint", &TLS::fingerprint),
      tree::Omitempty("reality", &TLS::reality),
      tree::Omitempty("ech", &TLS::ech),
  };
  friend bool operator==(const TLS&, const TLS&) = default;
};

// Transport layer. `type` is one of "ws", "grpc", "http" (HTTP/2) and
// "httpupgrade"; Node::Validate refuses any other.
struct Transport {
  std::string type;
  std::string path;          // ws, http, httpupgrade
  std::string host;          // Host header value or HTTP/2 host
  std::string service_name;  // grpc
  std::map<std::string, std::string> headers;
  std::int64_t max_early_data = 0;  // WebSocket early data size in bytes
  std::string early_data_header;

  static constexpr auto kFields = std::tuple{
      tree::Always("type", &Transport::type),
      tree::Omitempty("path", &Transport::path),
      tree::Omitempty("host", &Transport::host),
      tree::Omitempty("service_name", &Transport::service_name),
      tree::Omitempty("headers", &Transport::headers),
      tree::Omitempty("max_early_data", &Transport::max_early_data),
      tree::Omitempty("early_data_header", &Transport::early_data_header),
  };
  friend bool operator==(const Transport&, const Transport&) = default;
};

struct WireGuardPeer {
  std::string server;  // empty: the node's server
  std::int64_t port = 0;
  std::string public_key;
  std::string pre_shared_key;  // secret
  std::vector<std::string> allowed_ips;
  std::vector<std::int64_t> reserved;  // exactly 3 values 0..255 when present

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("server", &WireGuardPeer::server),
      tree::Omitempty("port", &WireGuardPeer::port),
      tree::Always("public_key", &WireGuardPeer::public_key),
      tree::Omitempty("pre_shared_key", &WireGuardPeer::pre_shared_key),
      tree::Omitempty("allowed_ips", &WireGuardPeer::allowed_ips),
      tree::Omitempty("reserved", &WireGuardPeer::reserved),
  };
  friend bool operator==(const WireGuardPeer&, const WireGuardPeer&) = default;
};

struct WireGuard {
  std::string private_key;  // base64; secret
  std::vector<std::string> local_address;
  std::int64_t mtu = 0;
  std::vector<WireGuardPeer> peers;

  static constexpr auto kFields = std::tuple{
      tree::Always("private_key", &WireGuard::private_key),
      tree::Always("local_address", &WireGuard::local_address),
      tree::Omitempty("mtu", &WireGuard::mtu),
      tree::Always("peers", &WireGuard::peers),
  };
  friend bool operator==(const WireGuard&, const WireGuard&) = default;

  // The WireGuard settings check; `require_private_key` is false for a node
  // whose credentials are missing. Failures name no node (Validate adds it).
  failure::Status Validate(bool require_private_key) const;
};

// ShadowTLS wrapper of a shadowsocks node.
struct ShadowTLS {
  std::int64_t version = 0;  // 2 or 3
  std::string password;      // secret
  std::string sni;
  std::string fingerprint;

  static constexpr auto kFields = std::tuple{
      tree::Always("version", &ShadowTLS::version),
      tree::Always("password", &ShadowTLS::password),
      tree::Always("sni", &ShadowTLS::sni),
      tree::Omitempty("fingerprint", &ShadowTLS::fingerprint),
  };
  friend bool operator==(const ShadowTLS&, const ShadowTLS&) = default;
};

struct Node {
  std::string name;  // display name; must not be blank
  std::string type;  // protocol, see the table at the top of this file
  std::string server;  // host name or IP address, IPv6 without brackets
  std::int64_t port = 0;
  std::string uuid;      // secret
  std::string password;  // password or pre-shared key; secret
  std::string username;
  std::string method;  // shadowsocks cipher
  std::string plugin;  // shadowsocks plugin name
  std::string plugin_opts;  // the plugin's own ";"-separated options
  std::string security;     // vmess cipher
  std::int64_t alter_id = 0;
  std::string flow;  // vless flow
  bool global_padding = false;
  bool authenticated_length = false;
  std::string obfs;           // hysteria2 ("salamander"), snell ("http", "tls", "none")
  std::string obfs_password;  // secret
  std::string obfs_host;      // snell
  std::int64_t up_mbps = 0;
  std::int64_t down_mbps = 0;
  std::vector<std::string> ports;  // hop ports, each in PortRange syntax
  std::string hop_interval;        // duration text
  std::string congestion;
  std::string udp_relay_mode;
  bool zero_rtt = false;
  std::string heartbeat;  // duration text
  std::int64_t version = 0;  // snell; 0 means not given
  std::string idle_session_check_interval;  // duration text
  std::string idle_session_timeout;         // duration text
  std::int64_t min_idle_session = 0;
  std::string private_key;             // ssh; secret
  std::string private_key_passphrase;  // secret
  std::vector<std::string> host_key;
  std::vector<std::string> host_key_algorithms;
  std::optional<WireGuard> wireguard;
  std::optional<ShadowTLS> shadow_tls;
  std::optional<Transport> transport;
  std::optional<TLS> tls;
  bool udp_over_tcp = false;
  // The secrets were left out (for example a node restored from a public
  // backup): the credential checks of Validate are skipped, and the node is
  // unusable until its credentials are given.
  bool missing_credentials = false;
  // The credential paths (CredentialFields form) still missing.
  std::vector<std::string> missing_fields;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Node::name),
      tree::Always("type", &Node::type),
      tree::Always("server", &Node::server),
      tree::Always("port", &Node::port),
      tree::Omitempty("uuid", &Node::uuid),
      tree::Omitempty("password", &Node::password),
      tree::Omitempty("username", &Node::username),
      tree::Omitempty("method", &Node::method),
      tree::Omitempty("plugin", &Node::plugin),
      tree::Omitempty("plugin_opts", &Node::plugin_opts),
      tree::Omitempty("security", &Node::security),
      tree::Omitempty("alter_id", &Node::alter_id),
      tree::Omitempty("flow", &Node::flow),
      tree::Omitempty("global_padding", &Node::global_padding),
      tree::Omitempty("authenticated_length", &Node::authenticated_length),
      tree::Omitempty("obfs", &Node::obfs),
      tree::Omitempty("obfs_password", &Node::obfs_password),
      tree::Omitempty("obfs_host", &Node::obfs_host),
      tree::Omitempty("up_mbps", &Node::up_mbps),
      tree::Omitempty("down_mbps", &Node::down_mbps),
      tree::Omitempty("ports", &Node::ports),
      tree::Omitempty("hop_interval", &Node::hop_interval),
      tree::Omitempty("congestion", &Node::congestion),
      tree::Omitempty("udp_relay_mode", &Node::udp_relay_mode),
      tree::Omitempty("zero_rtt", &Node::zero_rtt),
      tree::Omitempty("heartbeat", &Node::heartbeat),
      tree::Omitempty("version", &Node::version),
      tree::Omitempty("idle_session_check_interval", &Node::idle_session_check_interval),
      tree::Omitempty("idle_session_timeout", &Node::idle_session_timeout),
      tree::Omitempty("min_idle_session", &Node::min_idle_session),
      tree::Omitempty("private_key", &Node::private_key),
      tree::Omitempty("private_key_passphrase", &Node::private_key_passphrase),
      tree::Omitempty("host_key", &Node::host_key),
      tree::Omitempty("host_key_algorithms", &Node::host_key_algorithms),
      tree::Omitempty("wireguard", &Node::wireguard),
      tree::Omitempty("shadow_tls", &Node::shadow_tls),
      tree::Omitempty("transport", &Node::transport),
      tree::Omitempty("tls", &Node::tls),
      tree::Omitempty("udp_over_tcp", &Node::udp_over_tcp),
      tree::Omitempty("missing_credentials", &Node::missing_credentials),
      tree::Omitempty("missing_fields", &Node::missing_fields),
  };
  friend bool operator==(const Node&, const Node&) = default;

  // Checks the node for its protocol and returns the first problem found:
  // name, server, port, the protocol's own fields (credentials only unless
  // missing_credentials), the REALITY key, hop ports, ShadowTLS, and the
  // transport type.
  failure::Status Validate() const;

  // Fills in what outside forms leave to the reader, as the programs that
  // write them do: shadowsocks method aliases as the engine names them,
  // "obfs=http" for an obfs-local plug-in that names no mode, and the
  // default client fingerprint for a vision flow over TLS without one.
  // Each reader calls it before Validate.
  void CompleteRead();

  // Sorted dotted paths of the credential fields that hold a value
  // ("password", "transport.headers", "wireguard.peers.0.pre_shared_key", ...).
  std::vector<std::string> CredentialFields() const;

  // True when `paths` is not empty and every path is among CredentialFields().
  bool Supplies(std::span<const std::string> paths) const;

  // The non-empty secret values (for masking log lines): uuid, password,
  // obfs_password, private_key, private_key_passphrase, the WireGuard private
  // key and pre-shared keys, the ShadowTLS password, and transport header
  // values other than Host.
  std::vector<std::string> Secrets() const;

  // A copy with every non-empty secret shown as "***".
  Node Redacted() const;
};

// A copy of `n` with every non-empty secret replaced by a placeholder word
// ("YOUR_UUID", "YOUR_PASSWORD", ...), for exports without secrets.
Node WithPlaceholders(const Node& n);

// True when both nodes reach the same destination: same type, server equal
// ignoring letter case, same port, same TLS server name and same transport
// host (an absent record counts as an empty name). Credentials do not count.
bool SameDestination(const Node& a, const Node& b);

struct PortBounds {
  std::int64_t low = 0;
  std::int64_t high = 0;
  friend bool operator==(const PortBounds&, const PortBounds&) = default;
};

// "443", "1000-2000" or "1000:2000" (white space around each part allowed).
// Failure: "bad port or range %q".
failure::Result<PortBounds> PortRange(std::string_view text);

// The accepted uTLS fingerprint names, in their fixed order.
std::span<const std::string_view> Fingerprints();

}  // namespace ostrel::node

#endif  // OSTREL_INTERNAL_NODE_NODE_H_
