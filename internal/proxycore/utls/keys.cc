#include "internal/proxycore/utls/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ostrel::proxycore::utls {

Bytes Hmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, ByteSpan data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes Extract(const EVP_MD* md, ByteSpan salt, ByteSpan ikm) {
  Bytes zero(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  return Hmac(md, salt.empty() ? ByteSpan(zero) : salt, ikm);
}

Bytes Expand(const EVP_MD* md, ByteSpan prk, ByteSpan info, std::size_t len) {
  Bytes out, t;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

Bytes ExpandLabel(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan context, std::size_t len) {
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return Expand(md, secret, info, len);
}

}  // namespace ostrel::proxycore::utls
