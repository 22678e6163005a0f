#include "internal/proxycore/utls/ech.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/utls/messages.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::utls::ech {

failure::Result<std::vector<Config>> ParseConfigList(ByteSpan list) {
  Reader r{list};
  Reader entries{r.Vec(2)};
  if (!r.ok || !r.empty()) return failure::Fail("ECHConfigList: bad length");
  if (entries.empty()) return failure::Fail("ECHConfigList: empty");
  std::vector<Config> out;
  for (int index = 0; !entries.empty(); ++index) {
    const std::uint8_t* start = entries.in.data();
    auto version = static_cast<std::uint16_t>(entries.Int(2));
    Reader c{entries.Vec(2)};
    if (!entries.ok) return failure::Fail("ECHConfigList: config " + std::to_string(index) + " is truncated");
    if (version != kVersion) continue;
    Config cfg;
    cfg.raw.assign(start, c.in.data() + c.in.size());
    cfg.config_id = static_cast<std::uint8_t>(c.Int(1));
    auto kem = static_cast<std::uint16_t>(c.Int(2));
    ByteSpan pk = c.Vec(2);
    Reader suites{c.Vec(2)};
    cfg.maximum_name_length = static_cast<std::uint8_t>(c.Int(1));
    ByteSpan name = c.Vec(1);
    Reader exts{c.Vec(2)};
    if (!c.ok || !c.empty() || suites.in.size() % 4 != 0) {
      return failure::Fail("ECHConfigList: config " + std::to_string(index) + " is malformed");
    }
    bool mandatory = false;
    while (exts.ok && !exts.empty()) {
      auto type = exts.Int(2);
      exts.Vec(2);
      if (type & 0x8000) mandatory = true;
    }
    if (!exts.ok) return failure::Fail("ECHConfigList: config " + std::to_string(index) + " has malformed extensions");
    if (mandatory || kem != hpke::kKemX25519Sha256 || pk.size() != 32 || name.empty()) continue;
    bool found = false;
    while (!suites.empty() && !found) {
      hpke::Suite s{kem, static_cast<std::uint16_t>(suites.Int(2)), static_cast<std::uint16_t>(suites.Int(2))};
      if (hpke::Supported(s)) {
        cfg.suite = s;
        found = true;
      }
    }
    if (!found) continue;
    cfg.public_key.assign(pk.begin(), pk.end());
    cfg.public_name.assign(name.begin(), name.end());
    out.push_back(std::move(cfg));
  }
  if (out.empty()) return failure::Fail("ECHConfigList: no config this client supports (version, KEM or cipher suites)");
  return out;
}

failure::Result<Bytes> ConfigListFromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Bytes joined;
  int blocks = 0;
  bool bad = false;
  while (!bad) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    bool ours = std::strcmp(name, "ECH CONFIGS") == 0;
    if (ours) {
      // Each block is a whole list: join their entries.
      Reader r{ByteSpan(data, static_cast<std::size_t>(len))};
      ByteSpan entries = r.Vec(2);
      bad = !r.ok || !r.empty();
      joined.insert(joined.end(), entries.begin(), entries.end());
      ++blocks;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (bad) return failure::Fail("\"ECH CONFIGS\" block with a bad list length");
  if (blocks == 0) return failure::Fail("no \"ECH CONFIGS\" PEM block");
  if (joined.size() > 0xffff) return failure::Fail("\"ECH CONFIGS\" blocks too long together");
  Bytes list;
  wire::AppendU16(list, static_cast<std::uint16_t>(joined.size()));
  list.insert(list.end(), joined.begin(), joined.end());
  return list;
}

Bytes Info(const Config& config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.raw.begin(), config.raw.end());
  return info;
}

Bytes EncodeInner(ByteSpan inner_hello, const Config& config, std::string_view server_name) {
  // Header (4), version (2), random (32), then the session id.
  constexpr std::size_t kSid = 4 + 2 + 32;
  Bytes out(inner_hello.begin() + 4, inner_hello.begin() + kSid);
  out.push_back(0);
  std::size_t sid_len = inner_hello[kSid];
  out.insert(out.end(), inner_hello.begin() + static_cast<std::ptrdiff_t>(kSid + 1 + sid_len), inner_hello.end());
  std::size_t pad = server_name.empty() ? config.maximum_name_length + 9u
                    : server_name.size() < config.maximum_name_length
                        ? config.maximum_name_length - server_name.size()
                        : 0;
  std::size_t len = out.size() + pad;
  pad += (32 - len % 32) % 32;
  out.insert(out.end(), pad, 0);
  return out;
}

Bytes OuterExtension(const Config& config, ByteSpan enc, ByteSpan payload) {
  Bytes b = {kOuter};
  wire::AppendU16(b, config.suite.kdf);
  wire::AppendU16(b, config.suite.aead);
  b.push_back(config.config_id);
  wire::AppendU16(b, static_cast<std::uint16_t>(enc.size()));
  b.insert(b.end(), enc.begin(), enc.end());
  wire::AppendU16(b, static_cast<std::uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes AcceptConfirmation(const EVP_MD* md, ByteSpan inner_random, ByteSpan transcript, std::string_view label) {
  Bytes prk = Extract(md, {}, inner_random);
  return ExpandLabel(md, prk, label, Digest(md, transcript), 8);
}

}  // namespace ostrel::proxycore::utls::ech
