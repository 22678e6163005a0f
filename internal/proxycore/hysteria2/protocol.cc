#include "internal/proxycore/hysteria2/protocol.h"

#include <sodium.h>

#include <cstring>
#include <random>

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::hysteria2 {

namespace {

std::uint64_t RandomBelow(std::uint64_t n) {
  return n == 0 ? 0 : randombytes_uniform(static_cast<std::uint32_t>(n));
}

failure::Status AppendBounded(std::span<const std::uint8_t>& in, std::size_t limit, std::string* out, bool& more,
                              std::string_view what) {
  auto len = ReadVarint(in);
  if (!len) {
    more = true;
    return {};
  }
  if (len->first > limit) return failure::Fail(strfmt::Sprintf("hysteria2: %s of %d bytes is too long", what, len->first));
  in = in.subspan(len->second);
  if (in.size() < len->first) {
    more = true;
    return {};
  }
  if (out) out->assign(reinterpret_cast<const char*>(in.data()), len->first);
  in = in.subspan(len->first);
  return {};
}

}  // namespace

void AppendVarint(Bytes& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 7 ? 0xC0 : 0) | (v >> (8 * i))));
  }
}

namespace {

// A varint length, then the bytes.
void AppendPrefixed(Bytes& out, std::string_view s) {
  AppendVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::size_t VarintSize(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

std::optional<std::pair<std::uint64_t, std::size_t>> ReadVarint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return std::pair{v, n};
}

std::string Padding(std::size_t lo, std::size_t hi) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t n = lo + RandomBelow(hi - lo);
  std::string s(n, 'A');
  for (auto& c : s) c = kAlphabet[RandomBelow(sizeof kAlphabet - 1)];
  return s;
}

Bytes TcpRequest(std::string_view address, std::string_view padding) {
  Bytes out;
  AppendVarint(out, kTcpRequestId);
  AppendPrefixed(out, address);
  AppendPrefixed(out, padding);
  return out;
}

failure::Result<std::optional<TcpRequestFields>> ParseTcpRequest(std::span<const std::uint8_t> in) {
  std::size_t total = in.size();
  auto id = ReadVarint(in);
  if (!id) return std::nullopt;
  if (id->first != kTcpRequestId) return failure::Fail("hysteria2: not a TCP request");
  in = in.subspan(id->second);
  TcpRequestFields f;
  bool more = false;
  OSTREL_RETURN_IF_ERROR(AppendBounded(in, kMaxAddress, &f.address, more, "address"));
  if (more) return std::nullopt;
  if (f.address.empty()) return failure::Fail("hysteria2: empty address");
  OSTREL_RETURN_IF_ERROR(AppendBounded(in, kMaxPadding, nullptr, more, "padding"));
  if (more) return std::nullopt;
  f.size = total - in.size();
  return f;
}

Bytes EncodeTcpResponse(bool ok, std::string_view message, std::string_view padding) {
  Bytes out{static_cast<std::uint8_t>(ok ? 0 : 1)};
  AppendPrefixed(out, message);
  AppendPrefixed(out, padding);
  return out;
}

failure::Result<std::optional<TcpResponse>> ParseTcpResponse(std::span<const std::uint8_t> in) {
  std::size_t total = in.size();
  if (in.empty()) return std::nullopt;
  TcpResponse r;
  if (in[0] > 1) return failure::Fail(strfmt::Sprintf("hysteria2: bad response status %d", int(in[0])));
  r.ok = in[0] == 0;
  in = in.subspan(1);
  bool more = false;
  OSTREL_RETURN_IF_ERROR(AppendBounded(in, kMaxMessage, &r.message, more, "message"));
  if (more) return std::nullopt;
  OSTREL_RETURN_IF_ERROR(AppendBounded(in, kMaxPadding, nullptr, more, "padding"));
  if (more) return std::nullopt;
  r.size = total - in.size();
  return r;
}

std::size_t UdpHeaderSize(std::string_view address) {
  return 4 + 2 + 1 + 1 + VarintSize(address.size()) + address.size();
}

Bytes EncodeUdpMessage(const UdpMessage& m) {
  Bytes out;
  out.reserve(UdpHeaderSize(m.address) + m.payload.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(m.session >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(m.packet >> 8));
  out.push_back(static_cast<std::uint8_t>(m.packet));
  out.push_back(m.fragment);
  out.push_back(m.count);
  AppendPrefixed(out, m.address);
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

failure::Result<UdpMessage> ParseUdpMessage(std::span<const std::uint8_t> in) {
  if (in.size() < 8) return failure::Fail("hysteria2: short UDP message");
  UdpMessage m;
  m.session = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  m.packet = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
  m.fragment = in[6];
  m.count = in[7];
  if (m.count == 0 || m.fragment >= m.count) return failure::Fail("hysteria2: bad UDP fragment numbers");
  in = in.subspan(8);
  bool more = false;
  OSTREL_RETURN_IF_ERROR(AppendBounded(in, kMaxAddress, &m.address, more, "address"));
  if (more || m.address.empty()) return failure::Fail("hysteria2: bad UDP message address");
  m.payload.assign(in.begin(), in.end());
  return m;
}

std::vector<UdpMessage> Fragment(std::uint32_t session, std::uint16_t packet_id, std::string_view address,
                                 std::span<const std::uint8_t> payload, std::size_t max_datagram) {
  std::size_t header = UdpHeaderSize(address);
  if (max_datagram <= header) return {};
  std::vector<UdpMessage> out;
  if (header + payload.size() <= max_datagram) {
    out.push_back({session, 0, 0, 1, std::string(address), Bytes(payload.begin(), payload.end())});
    return out;
  }
  std::size_t room = max_datagram - header;
  std::size_t count = (payload.size() + room - 1) / room;
  if (count > 255) return {};
  for (std::size_t i = 0; i < count; ++i) {
    auto part = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    out.push_back({session, packet_id, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count),
                   std::string(address), Bytes(part.begin(), part.end())});
  }
  return out;
}

void Salamander::Xor(std::uint8_t* p, std::size_t n, const std::uint8_t* salt) const {
  std::uint8_t hash[32];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof hash);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&st, salt, 8);
  crypto_generichash_final(&st, hash, sizeof hash);
  for (std::size_t i = 0; i < n; ++i) p[i] ^= hash[i % 32];
}

Bytes Salamander::SealWithSalt(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t, 8> salt) const {
  Bytes out(salt.begin(), salt.end());
  out.insert(out.end(), pkt.begin(), pkt.end());
  Xor(out.data() + 8, pkt.size(), out.data());
  return out;
}

void Salamander::Seal(Bytes& pkt) {
  std::uint8_t salt[8];
  randombytes_buf(salt, sizeof salt);
  pkt.insert(pkt.begin(), salt, salt + 8);
  Xor(pkt.data() + 8, pkt.size() - 8, pkt.data());
}

bool Salamander::Open(Bytes& d) {
  if (d.size() <= 8) return false;
  Xor(d.data() + 8, d.size() - 8, d.data());
  d.erase(d.begin(), d.begin() + 8);
  return true;
}

std::uint64_t MbpsToBytes(std::uint64_t mbps) { return mbps * 125000; }

failure::Result<ServerRx> ParseServerRx(std::string_view text) {
  if (text == "auto") return ServerRx{true, 0};
  if (text.empty()) return ServerRx{};
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
      return failure::Fail(strfmt::Sprintf("hysteria2: bad Hysteria-CC-RX %q", std::string(text)));
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ServerRx{false, v};
}

std::uint64_t SendRate(const ServerRx& server, std::uint64_t client_up) {
  if (server.automatic) return 0;
  std::uint64_t tx = server.bytes_per_second;
  if (tx == 0 || tx > client_up) tx = client_up;
  return tx;
}

}  // namespace ostrel::proxycore::hysteria2
