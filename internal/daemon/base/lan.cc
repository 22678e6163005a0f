#include "internal/daemon/base/lan.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace ostrel::daemon {

namespace {

bool GlobalUnicast(const netaddr::Addr& a) {
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast()) return false;
  if (a.Is4()) {
    const auto* b = a.data();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

}  // namespace

std::optional<netaddr::Addr> ClientIP(std::string_view text) {
  auto a = netaddr::Addr::Parse(text);
  if (!a || !a->Zone().empty() || !GlobalUnicast(*a)) return std::nullopt;
  return *a;
}

AddrSet LocalAddresses() {
  AddrSet out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.insert(netaddr::Addr::V4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      // Reading the text back folds an IPv4-mapped address into IPv4.
      auto a = netaddr::Addr::Parse(netaddr::Addr::V6(b).String());
      if (a) out.insert(*a);
    }
  }
  freeifaddrs(list);
  return out;
}

std::string SourceDeviceIP(const AddrSet& own, bool gateway_on, const core::Connection& c) {
  std::string kind = c.inbound.substr(0, c.inbound.find('/'));
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const bool counts = kind == "mixed" || kind == "http" || kind == "socks" || (gateway_on && kind == "tun");
  if (!counts) return {};
  auto a = ClientIP(c.source_ip);
  if (!a || own.contains(*a)) return {};
  return a->String();
}

}  // namespace ostrel::daemon
