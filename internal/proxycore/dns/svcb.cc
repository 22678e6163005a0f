/*
 * Reads the binary data of SVCB and HTTPS records and draws two things from whole DNS replies: the
 * ECH configs they publish and the name they alias to. ParseSvcb does the decoding and hands each
 * parameter to CheckValue before keeping it; EchConfigsOf and AliasOf run it on the HTTPS records
 * of a reply and pass over those that fail. Nothing here keeps state between calls.
 */
#include "internal/proxycore/dns/svcb.h"

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::dns {

namespace {

failure::Error Bad(std::string what) { return adapter::CodedError(adapter::kErrProtocol, "svcb: " + what); }

std::uint16_t Get16(Wire m, std::size_t at) { return wire::GetU16(m.data() + at); }

// The value rules of the keys this reader knows.
failure::Status CheckValue(std::uint16_t key, Wire v) {
  switch (key) {
    case kSvcMandatory: {
      if (v.empty() || v.size() % 2 != 0) return std::unexpected(Bad("malformed mandatory list"));
      for (std::size_t i = 0; i < v.size(); i += 2) {
        std::uint16_t k = Get16(v, i);
        if (k == kSvcMandatory) return std::unexpected(Bad("mandatory lists itself"));
        // Keys must rise strictly, so a repeat fails as well: the bytes 0,5,0,3 hold keys 5 and 3
        // and are refused at i = 2.
        if (i > 0 && k <= Get16(v, i - 2)) return std::unexpected(Bad("mandatory keys out of order"));
      }
      return {};
    }
    case kSvcAlpn: {
      if (v.empty()) return std::unexpected(Bad("empty alpn"));
      for (std::size_t i = 0; i < v.size(); i += 1 + v[i]) {
        // Each id is one length byte and that many bytes. For {3,'h','2'} the end would be 0 + 1 +
        // 3 = 4, past the size of 3.
        if (v[i] == 0 || i + 1 + v[i] > v.size()) return std::unexpected(Bad("malformed alpn"));
      }
      return {};
    }
    case kSvcNoDefaultAlpn:
      if (!v.empty()) return std::unexpected(Bad("no-default-alpn with a value"));
      return {};
    case kSvcPort:
      if (v.size() != 2) return std::unexpected(Bad("port of " + std::to_string(v.size()) + " bytes"));
      return {};
    case kSvcIpv4Hint:
      if (v.empty() || v.size() % 4 != 0) return std::unexpected(Bad("malformed ipv4hint"));
      return {};
    case kSvcIpv6Hint:
      if (v.empty() || v.size() % 16 != 0) return std::unexpected(Bad("malformed ipv6hint"));
      return {};
    case kSvcEch:
      if (v.empty()) return std::unexpected(Bad("empty ech"));
      return {};
    default:
      return {};
  }
}

}  // namespace

const SvcParam* Svcb::Find(std::uint16_t key) const {
  for (const auto& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

failure::Result<Svcb> ParseSvcb(Wire d) {
  // The shortest record is two bytes of priority and the single zero byte of a root target.
  if (d.size() < 3) return std::unexpected(Bad("truncated record"));
  Svcb out;
  out.priority = Get16(d, 0);
  std::size_t pos = 2;
  // Starts at 1 to count the closing zero byte, so the limit of 255 holds for the name as encoded,
  // not for the dotted text.
  std::size_t name_len = 1;
  for (;;) {
    if (pos >= d.size()) return std::unexpected(Bad("truncated target name"));
    std::uint8_t len = d[pos++];
    if (len == 0) break;
    // A length with either top bit set is no plain label, so len is at most 63 below.
    if ((len & 0xC0) != 0) return std::unexpected(Bad("compressed or malformed target name"));
    if (pos + len > d.size()) return std::unexpected(Bad("truncated target name"));
    name_len += 1 + len;
    if (name_len > 255) return std::unexpected(Bad("target name longer than 255 bytes"));
    if (!out.target.empty()) out.target.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(d[pos + i]);
      out.target.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    pos += len;
  }
  std::optional<std::uint16_t> last;
  while (pos < d.size()) {
    if (pos + 4 > d.size()) return std::unexpected(Bad("truncated parameter"));
    std::uint16_t key = Get16(d, pos), len = Get16(d, pos + 2);
    pos += 4;
    if (pos + len > d.size()) return std::unexpected(Bad("truncated value of key" + std::to_string(key)));
    if (key == 65535) return std::unexpected(Bad("reserved key65535"));
    // Strict order also rules out repeats, so the first match in Find is the only one.
    if (last && key <= *last) return std::unexpected(Bad("keys out of order or repeated at key" + std::to_string(key)));
    last = key;
    Wire v = d.subspan(pos, len);
    OSTREL_RETURN_IF_ERROR(CheckValue(key, v));
    out.params.push_back({key, Bytes(v.begin(), v.end())});
    pos += len;
  }
  // Every key that "mandatory" names must be present.
  if (const SvcParam* m = out.Find(kSvcMandatory)) {
    // Done after the loop because key 0 sorts first, before the keys it names are read. CheckValue
    // has made sure the value's length is even, so reading pairs stays inside it.
    for (std::size_t i = 0; i < m->value.size(); i += 2) {
      std::uint16_t k = Get16(m->value, i);
      if (out.Find(k) == nullptr) return std::unexpected(Bad("mandatory key" + std::to_string(k) + " missing"));
    }
  }
  return out;
}

failure::Result<utls::ech::Published> EchConfigsOf(Wire reply) {
  if (!IsResponse(reply) || !ParseQuestion(reply)) return std::unexpected(Bad("not a DNS reply"));
  std::uint8_t rc = Rcode(reply);
  if (rc != kNoError && rc != kNXDomain) {
    std::string name = RcodeName(rc);
    return std::unexpected(adapter::CodedError(adapter::kErrDNS, "server answered " +
                                                                     (name.empty() ? std::to_string(rc) : name)));
  }
  utls::ech::Published out;
  std::optional<std::uint16_t> best;
  for (const auto& rr : AnswerRecords(reply, kTypeHTTPS)) {
    auto rec = ParseSvcb(rr.data);
    if (!rec || rec->priority == 0) continue;
    const SvcParam* ech = rec->Find(kSvcEch);
    // On equal priority the earlier record stays. A record without ech does not set best, so
    // priority 1 without it loses to priority 3 with it.
    if (ech == nullptr || (best && *best <= rec->priority)) continue;
    best = rec->priority;
    out.configs = ech->value;
    out.ttl = std::chrono::seconds(rr.ttl);
  }
  if (!best) out.ttl = std::chrono::seconds(MinTTL(reply).value_or(0));
  return out;
}

std::optional<std::string> AliasOf(Wire reply) {
  std::optional<std::string> alias;
  for (const auto& rr : AnswerRecords(reply, kTypeHTTPS)) {
    auto rec = ParseSvcb(rr.data);
    if (!rec) continue;
    // One service-form record cancels an alias already noted, so the loop cannot stop at the first
    // alias.
    if (rec->priority != 0) return std::nullopt;
    if (!alias && !rec->target.empty()) alias = rec->target;
  }
  return alias;
}

}  // namespace ostrel::proxycore::dns
