#ifndef OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_SHADOWSOCKS_H_
#define OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_SHADOWSOCKS_H_

// The "shadowsocks" outbound: the AEAD methods (aes-128-gcm, aes-256-gcm,
// chacha20-ietf-poly1305, xchacha20-ietf-poly1305) and the 2022 methods
// (2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm,
// 2022-blake3-chacha20-poly1305), over TCP and UDP, and UDP over a TCP
// stream ("udp_over_tcp"); the old stream methods (aes-*-cfb, aes-*-ctr,
// camellia-*-cfb, chacha20-ietf, chacha20, salsa20, rc4-md5) over TCP only,
// with a warning that they are insecure; and "none", the address and data
// as they are over TCP and UDP, for use inside TLS or a tunnel, with a
// warning that it does not encrypt.
//
// Outbound keys: "method", "password", "plugin", "plugin_opts",
// "udp_over_tcp", plus the server keys (transport::kServerKeys).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::proxycore::shadowsocks {


struct Method {
  std::string_view name;
  cipher::AeadAlgo algo;
  bool is2022 = false;
  std::size_t key_size = 0;  // also the salt size
  // A stream method (aes-256-cfb, chacha20-ietf, rc4-md5, ...): the iv's
  // size; `algo` does not apply. 0 for the AEAD methods.
  std::size_t iv_size = 0;
  bool plain = false;  // "none": no key, no iv, the bytes as they are
  // Stream-like on TCP: [iv][the whole stream through the cipher].
  bool stream() const { return iv_size > 0 || plain; }
};
// nullptr for an unknown name.
const Method* FindMethod(std::string_view name);

// The keys of one outbound, derived once from "method" and "password".
struct Keys {
  Method method;
  cipher::Bytes key;                // the master key (AEAD) or the user PSK (2022)
  std::vector<cipher::Bytes> ipsk;  // 2022 identity keys before the user PSK ("k1:k2:upsk")
  // For 2022 UDP with identity keys: the key of the first hop.
  const cipher::Bytes& FirstKey() const { return ipsk.empty() ? key : ipsk.front(); }
};

// "password" as the method needs it: EVP_BytesToKey for AEAD; base64 keys
// separated by ":" for 2022, each of the method's key size.
failure::Result<Keys> MakeKeys(const Method& method, std::string_view password);

// A client stream to `dest` over `inner` (connected to the server). The
// request goes out with the first write (or alone, before the first read).
// A stream method sends [iv][ciphered address and data], without chunks or
// integrity protection.
adapter::StreamPtr NewClientStream(adapter::StreamPtr inner, std::shared_ptr<const Keys> keys,
                                   adapter::Destination dest);

// A client packet connection over `inner`, sending every datagram to `server`.
adapter::PacketConnPtr NewClientPacketConn(adapter::PacketConnPtr inner, std::shared_ptr<const Keys> keys,
                                           adapter::Destination server);

// UDP over a stream: the stream must lead to the UoT service (version 2).
inline constexpr std::string_view kUotMagicAddress = "sp.v2.udp-over-tcp.arpa";
adapter::PacketConnPtr NewUotPacketConn(adapter::StreamPtr stream, adapter::Destination dest);

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::shadowsocks

#endif  // OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_SHADOWSOCKS_H_
