#include "internal/proxycore/hysteria/protocol.h"

#include <sodium.h>

#include "internal/strfmt/format.h"

namespace ostrel::proxycore::hysteria {

namespace {

void PutBE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// u16 length, then the bytes.
void PutText(Bytes& out, std::string_view s) {
  PutBE(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
}

// Reads fixed-width fields from the front; `short_` once the input ran out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint64_t BE(std::size_t bytes) {
    if (in_.size() - pos_ < bytes) {
      short_ = true;
      pos_ = in_.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::string Text(std::size_t n) {
    if (in_.size() - pos_ < n) {
      short_ = true;
      pos_ = in_.size();
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  bool short_input() const { return short_; }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

std::string Malformed(std::string_view what) { return "hysteria: " + std::string(what); }

}  // namespace

Bytes EncodeClientHello(const ClientHello& h) {
  Bytes out{kVersion};
  PutBE(out, h.send_rate, 8);
  PutBE(out, h.receive_rate, 8);
  PutText(out, h.auth);
  return out;
}

failure::Result<std::optional<Parsed<ClientHello>>> ParseClientHello(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto version = r.BE(1);
  if (r.short_input()) return std::nullopt;
  if (version != kVersion) {
    return failure::Fail(strfmt::Sprintf("hysteria: unsupported protocol version %d", static_cast<int>(version)));
  }
  ClientHello h;
  h.send_rate = r.BE(8);
  h.receive_rate = r.BE(8);
  h.auth = r.Text(r.BE(2));
  if (r.short_input()) return std::nullopt;
  return Parsed<ClientHello>{std::move(h), r.pos()};
}

Bytes EncodeServerHello(const ServerHello& h) {
  Bytes out{static_cast<std::uint8_t>(h.ok ? 1 : 0)};
  PutBE(out, h.send_rate, 8);
  PutBE(out, h.receive_rate, 8);
  PutText(out, h.message);
  return out;
}

failure::Result<std::optional<Parsed<ServerHello>>> ParseServerHello(std::span<const std::uint8_t> in) {
  Reader r(in);
  ServerHello h;
  h.ok = r.BE(1) == 1;
  h.send_rate = r.BE(8);
  h.receive_rate = r.BE(8);
  h.message = r.Text(r.BE(2));
  if (r.short_input()) return std::nullopt;
  return Parsed<ServerHello>{std::move(h), r.pos()};
}

Bytes EncodeRequest(const Request& q) {
  Bytes out{static_cast<std::uint8_t>(q.udp ? 1 : 0)};
  PutText(out, q.host);
  PutBE(out, q.port, 2);
  return out;
}

failure::Result<std::optional<Parsed<Request>>> ParseRequest(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto type = r.BE(1);
  if (r.short_input()) return std::nullopt;
  if (type > 1) return failure::Fail(strfmt::Sprintf("hysteria: unknown request type %d", static_cast<int>(type)));
  Request q;
  q.udp = type == 1;
  auto n = r.BE(2);
  if (!r.short_input() && (n == 0 || n > kMaxHost)) return failure::Fail(Malformed("bad request host length"));
  q.host = r.Text(n);
  q.port = static_cast<std::uint16_t>(r.BE(2));
  if (r.short_input()) return std::nullopt;
  return Parsed<Request>{std::move(q), r.pos()};
}

Bytes EncodeResponse(const Response& p) {
  Bytes out{static_cast<std::uint8_t>(p.ok ? 1 : 0)};
  PutBE(out, p.session, 4);
  PutText(out, p.message);
  return out;
}

failure::Result<std::optional<Parsed<Response>>> ParseResponse(std::span<const std::uint8_t> in) {
  Reader r(in);
  Response p;
  p.ok = r.BE(1) == 1;
  p.session = static_cast<std::uint32_t>(r.BE(4));
  p.message = r.Text(r.BE(2));
  if (r.short_input()) return std::nullopt;
  return Parsed<Response>{std::move(p), r.pos()};
}

std::size_t UdpHeaderSize(std::string_view host) { return 4 + 2 + host.size() + 2 + 2 + 1 + 1 + 2; }

Bytes EncodeUdpMessage(const UdpMessage& m) {
  Bytes out;
  out.reserve(UdpHeaderSize(m.host) + m.payload.size());
  PutBE(out, m.session, 4);
  PutText(out, m.host);
  PutBE(out, m.port, 2);
  PutBE(out, m.packet, 2);
  out.push_back(m.fragment);
  out.push_back(m.count);
  PutBE(out, m.payload.size(), 2);
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

failure::Result<UdpMessage> ParseUdpMessage(std::span<const std::uint8_t> in) {
  Reader r(in);
  UdpMessage m;
  m.session = static_cast<std::uint32_t>(r.BE(4));
  auto host_len = r.BE(2);
  if (!r.short_input() && (host_len == 0 || host_len > kMaxHost)) {
    return failure::Fail(Malformed("bad UDP host length"));
  }
  m.host = r.Text(host_len);
  m.port = static_cast<std::uint16_t>(r.BE(2));
  m.packet = static_cast<std::uint16_t>(r.BE(2));
  m.fragment = static_cast<std::uint8_t>(r.BE(1));
  m.count = static_cast<std::uint8_t>(r.BE(1));
  auto len = r.BE(2);
  if (r.short_input()) return failure::Fail(Malformed("short UDP message"));
  if (m.count == 0 || m.fragment >= m.count) return failure::Fail(Malformed("bad UDP fragment numbers"));
  if (r.left() != len) return failure::Fail(Malformed("UDP data length does not match the datagram"));
  auto data = in.subspan(r.pos());
  m.payload.assign(data.begin(), data.end());
  return m;
}

std::vector<UdpMessage> Fragment(std::uint32_t session, std::uint16_t packet_id, std::string_view host,
                                 std::uint16_t port, std::span<const std::uint8_t> payload, std::size_t max_datagram) {
  std::size_t header = UdpHeaderSize(host);
  if (max_datagram <= header || payload.size() > 0xFFFF * 255u) return {};
  std::vector<UdpMessage> out;
  if (header + payload.size() <= max_datagram) {
    out.push_back({session, std::string(host), port, 0, 0, 1, Bytes(payload.begin(), payload.end())});
    return out;
  }
  if (packet_id == 0) packet_id = 1;
  std::size_t room = max_datagram - header;
  std::size_t count = (payload.size() + room - 1) / room;
  if (count > 255) return {};
  for (std::size_t i = 0; i < count; ++i) {
    auto part = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    out.push_back({session, std::string(host), port, packet_id, static_cast<std::uint8_t>(i),
                   static_cast<std::uint8_t>(count), Bytes(part.begin(), part.end())});
  }
  return out;
}

void XPlus::Xor(std::uint8_t* p, std::size_t n, const std::uint8_t* salt) const {
  std::uint8_t hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_hash_sha256_update(&st, salt, 16);
  crypto_hash_sha256_final(&st, hash);
  for (std::size_t i = 0; i < n; ++i) p[i] ^= hash[i % sizeof hash];
}

Bytes XPlus::SealWithSalt(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t, 16> salt) const {
  Bytes out(salt.begin(), salt.end());
  out.insert(out.end(), pkt.begin(), pkt.end());
  Xor(out.data() + 16, pkt.size(), out.data());
  return out;
}

void XPlus::Seal(Bytes& pkt) {
  std::uint8_t salt[16];
  randombytes_buf(salt, sizeof salt);
  pkt.insert(pkt.begin(), salt, salt + 16);
  Xor(pkt.data() + 16, pkt.size() - 16, pkt.data());
}

bool XPlus::Open(Bytes& d) {
  if (d.size() <= 16) return false;
  Xor(d.data() + 16, d.size() - 16, d.data());
  d.erase(d.begin(), d.begin() + 16);
  return true;
}

}  // namespace ostrel::proxycore::hysteria
