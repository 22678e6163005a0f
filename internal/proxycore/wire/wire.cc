/*
 * Encodes and parses target addresses in two layouts that differ in the port's place and in the
 * type numbers. Both encoders share AppendAddr and pass it their own numbers, while
 * ParsePortThenAddr rearranges its input and hands it to ParseSocksAddr, so address checks live in
 * one place. The rest defines the error category behind MakeError and turns error codes into
 * failure values.
 */
#include "internal/proxycore/wire/wire.h"

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::proxycore::wire {

using adapter::Destination;

namespace {

// The address type byte and the address; the protocols number the three
// kinds apart.
struct AddrCodes {
  std::uint8_t ipv4, domain, ipv6;
};

failure::Status AppendAddr(Bytes& out, const Destination& dest, AddrCodes codes) {
  if (dest.IsDomain()) {
    // The length travels in one byte, so 256 would wrap to 0. The check comes before any push, so
    // AppendAddr itself adds nothing for a name it refuses.
    if (dest.domain.size() > 255) return failure::Fail("domain name too long: " + dest.domain);
    out.push_back(codes.domain);
    out.push_back(static_cast<std::uint8_t>(dest.domain.size()));
    out.insert(out.end(), dest.domain.begin(), dest.domain.end());
  } else if (dest.ip.Is4()) {
    out.push_back(codes.ipv4);
    out.insert(out.end(), dest.ip.data(), dest.ip.data() + 4);
  } else if (dest.ip.Is6()) {
    out.push_back(codes.ipv6);
    out.insert(out.end(), dest.ip.data(), dest.ip.data() + 16);
  } else {
    return failure::Fail("invalid destination");
  }
  return {};
}

}  // namespace

failure::Status AppendSocksAddr(Bytes& out, const Destination& dest) {
  if (auto s = AppendAddr(out, dest, {.ipv4 = 1, .domain = 3, .ipv6 = 4}); !s) return s;
  AppendU16(out, dest.port);
  return {};
}

// Type byte, address and two port bytes, with one more length byte for a domain: "example.com"
// takes 1 + 1 + 11 + 2 = 15.
std::size_t SocksAddrSize(const Destination& dest) {
  if (dest.IsDomain()) return 1 + 1 + dest.domain.size() + 2;
  return dest.ip.Is4() ? 1 + 4 + 2 : 1 + 16 + 2;
}

// `used` is written only on success; bytes after the address are ignored, so a payload may follow
// directly.
std::optional<Destination> ParseSocksAddr(std::span<const std::uint8_t> in, std::size_t& used) {
  if (in.empty()) return std::nullopt;
  Destination d;
  std::size_t pos = 1;
  switch (in[0]) {
    case 1: {
      if (in.size() < 1 + 4 + 2) return std::nullopt;
      std::array<std::uint8_t, 4> b;
      std::copy(in.begin() + 1, in.begin() + 5, b.begin());
      d.ip = netaddr::Addr::V4(b);
      pos = 5;
      break;
    }
    case 3: {
      if (in.size() < 2) return std::nullopt;
      std::size_t n = in[1];
      // `n` comes from the peer, so the whole name and the port must be present before either is
      // read.
      if (n == 0 || in.size() < 2 + n + 2) return std::nullopt;
      d = Destination::FromHost(std::string(reinterpret_cast<const char*>(in.data()) + 2, n), 0);
      pos = 2 + n;
      break;
    }
    case 4: {
      if (in.size() < 1 + 16 + 2) return std::nullopt;
      std::array<std::uint8_t, 16> b;
      std::copy(in.begin() + 1, in.begin() + 17, b.begin());
      d.ip = netaddr::Addr::V6(b);
      pos = 17;
      break;
    }
    default:
      return std::nullopt;
  }
  // Each case leaves `pos` on the port and has already checked that its two bytes are there.
  d.port = GetU16(in.data() + pos);
  used = pos + 2;
  return d;
}

std::optional<std::size_t> SocksAddrLen(std::span<const std::uint8_t> in) {
  if (in.empty()) return 1;
  switch (in[0]) {
    case 1:
      return 1 + 4 + 2;
    case 3:
      // With only the type byte present the answer is 2, enough to fetch the length. Once 03 0b is
      // in, it becomes 2 + 11 + 2 = 15.
      return in.size() < 2 ? 2 : 2 + std::size_t{in[1]} + 2;
    case 4:
      return 1 + 16 + 2;
    default:
      return std::nullopt;
  }
}

failure::Status AppendPortThenAddr(Bytes& out, const Destination& dest) {
  AppendU16(out, dest.port);
  return AppendAddr(out, dest, {.ipv4 = 1, .domain = 2, .ipv6 = 3});
}

std::optional<Destination> ParsePortThenAddr(std::span<const std::uint8_t> in, std::size_t& used) {
  // Port, type and one address byte: the least that makes in[2] and in[3] readable.
  if (in.size() < 4) return std::nullopt;
  const std::uint8_t type = in[2];
  // Zero marks an unknown type. A domain counts its length byte, so an empty one gives 1, passes
  // here and is refused by ParseSocksAddr.
  const std::size_t addr = type == 1 ? 4 : type == 3 ? 16 : type == 2 ? 1 + std::size_t{in[3]} : 0;
  if (addr == 0 || in.size() < 3 + addr) return std::nullopt;
  // The same address in SOCKS5 form: type, address, port.
  Bytes socks = {static_cast<std::uint8_t>(type == 1 ? 1 : type == 2 ? 3 : 4)};
  socks.insert(socks.end(), in.begin() + 3, in.begin() + static_cast<std::ptrdiff_t>(3 + addr));
  // Moving the port to the back keeps the total at 3 + addr bytes, so the length ParseSocksAddr
  // reports also holds for `in`.
  socks.insert(socks.end(), in.begin(), in.begin() + 2);
  std::size_t n = 0;
  auto d = ParseSocksAddr(socks, n);
  if (d) used = n;
  return d;
}

namespace {
class ProtoCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy protocol"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kBadAuth:
        return "data failed authentication (wrong password, key or uuid?)";
      case Errc::kClosedBeforeAnswer:
        return "the server closed the connection without answering (wrong password, method or uuid?)";
      case Errc::kBadResponse:
        return "the server's answer is not a valid response to this request";
      case Errc::kChunkTooLarge:
        return "a chunk is longer than the protocol allows";
      case Errc::kStaleTimestamp:
        return "the server's timestamp is too far from this host's clock";
      case Errc::kBadAddress:
        return "an address the protocol cannot carry";
      case Errc::kTooLarge:
        return "the datagram is too large for the protocol";
      case Errc::kHandshake:
        return "the transport handshake failed";
    }
    // Reached for values outside Errc, such as 0; leaving out a default label lets compilers warn
    // when a new code has no text.
    return "proxy protocol failure";
  }
};
}  // namespace

const boost::system::error_category& Category() {
  // One instance for the whole process: categories without an id compare by address, and ToFailure
  // relies on that comparison.
  static const ProtoCategory c;
  return c;
}

ErrorCode MakeError(Errc e) { return ErrorCode(static_cast<int>(e), Category()); }

failure::Error ToFailure(std::string_view what, const ErrorCode& ec) {
  std::string code(adapter::Classify(ec));
  // Codes of this category are reported as protocol errors whatever Classify made of them.
  if (ec.category() == Category()) code = std::string(adapter::kErrProtocol);
  return failure::Error{code, std::string(what) + ": " + adapter::ReasonText(ec), {}};
}

}  // namespace ostrel::proxycore::wire
