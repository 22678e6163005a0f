#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_KEYS_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_KEYS_H_

// The key derivations of TLS: HMAC, digests, HKDF (RFC 5869) and TLS
// 1.3's HKDF-Expand-Label, over OpenSSL's EVP.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

typedef struct evp_md_st EVP_MD;

namespace ostrel::proxycore::utls {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

Bytes Hmac(const EVP_MD* md, ByteSpan key, ByteSpan data);
Bytes Digest(const EVP_MD* md, ByteSpan data);
// An empty salt stands for the hash's length of zeros.
Bytes Extract(const EVP_MD* md, ByteSpan salt, ByteSpan ikm);
Bytes Expand(const EVP_MD* md, ByteSpan prk, ByteSpan info, std::size_t len);
Bytes ExpandLabel(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan context, std::size_t len);

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_KEYS_H_
