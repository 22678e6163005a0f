#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_H_

// Encrypted Client Hello, client side: the ECHConfigList, the encoded
// inner hello, the outer encrypted_client_hello extension and the
// server's accept confirmation. The handshake (client.cc) puts them
// together.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/utls/hpke.h"

typedef struct evp_md_st EVP_MD;

namespace ostrel::proxycore::utls::ech {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kVersion = 0xfe0d;
inline constexpr std::uint16_t kOuterExtensions = 0xfd00;
inline constexpr std::uint8_t kOuter = 0, kInner = 1;

struct Config {
  Bytes raw;  // version, length and contents, as the HPKE info takes them
  std::uint8_t config_id = 0;
  hpke::Suite suite;  // the first suite of the config this client does
  Bytes public_key;
  std::uint8_t maximum_name_length = 0;
  std::string public_name;
};

// The configs of an ECHConfigList this client can use, in list order.
// Entries of other versions, KEMs or suites, and with a mandatory
// extension, are skipped; a malformed list or one with nothing usable
// fails.
failure::Result<std::vector<Config>> ParseConfigList(ByteSpan list);

// The ECHConfigList of the "ECH CONFIGS" PEM blocks in `pem` (several
// blocks are joined into one list).
failure::Result<Bytes> ConfigListFromPem(std::string_view pem);

// "tls ech" 0x00 and the whole config: the HPKE info.
Bytes Info(const Config& config);

// EncodedClientHelloInner of an inner ClientHello message (handshake
// header included): the body with the session id left empty, padded with
// zeros so that the length does not tell the inner name.
Bytes EncodeInner(ByteSpan inner_hello, const Config& config, std::string_view server_name);

// The outer encrypted_client_hello extension body; `payload` zeros give
// the form the AAD takes.
Bytes OuterExtension(const Config& config, ByteSpan enc, ByteSpan payload);

// The 8 bytes a server puts in ServerHello.random (label "ech accept
// confirmation") or in a HelloRetryRequest's extension ("hrr ech accept
// confirmation") when it accepts; `transcript` ends with that message with
// the 8 bytes zeroed.
Bytes AcceptConfirmation(const EVP_MD* md, ByteSpan inner_random, ByteSpan transcript, std::string_view label);

}  // namespace ostrel::proxycore::utls::ech

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_H_
