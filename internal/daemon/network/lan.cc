// The LAN: where other devices connect, which devices have used this
// computer, and a route of one device's own.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/daemon/base/summary.h"
#include "internal/daemon/network/network.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/text/text.h"

namespace ostrel::daemon::network {

namespace {

// Reports where the LAN can reach this computer, lists the devices that have used it, and gives
// one device a route of its own. Devices merges usage totals, live and closed connections, leases
// and single-address rules into one map keyed by IP text. RouteDevice writes such a rule into a
// clone of the profile, and Devices later recognises it through the same ExactSourceRule. Profile
// reads happen under the kernel lock, the lister and the lease path are copied under files_mu_,
// and the peer callbacks may be unset, so they are tested before use.
constexpr int kDeviceDays = 90;
constexpr std::size_t kRecent = 5;

// Tunnels, containers and virtual links never offer an address to the LAN.
constexpr std::array<std::string_view, 9> kNoLANPrefixes = {"utun",      "tun",    "tap",  "awdl", "llw",
                                                            "tailscale", "docker", "veth", "virbr"};

// Compares prefixes of the lowercased name, so "DOCKER0" and "veth1234" are both left out.
bool NoLAN(std::string_view name) {
  const std::string lower = text::AsciiLower(name);
  return std::any_of(kNoLANPrefixes.begin(), kNoLANPrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

api::Error BadIP() {
  return api::NewError(api::kBadRequest, "invalid device IP", "pass a device IP, without a port or prefix");
}

}  // namespace

Slice::Slice(kernel::Kernel& kernel, Peers peers) : kernel_(kernel), peers_(std::move(peers)) {}

// getifaddrs gives an entry per address, so one interface can appear several times; entries are
// merged by name, in the order the names first appear.
failure::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return failure::Fail("cannot list network interfaces", failure::kUnavailable);
  std::vector<Interface> out;
  std::unordered_map<std::string, std::size_t> at;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    // The index is stored only for a new name; a repeated "eth0" gets back the index of its first
    // entry. An index stays good when the vector grows, where a pointer would not.
    auto [it, fresh] = at.emplace(i->ifa_name, out.size());
    if (fresh) {
      out.push_back({.name = i->ifa_name,
                     .up = (i->ifa_flags & IFF_UP) != 0,
                     .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0,
                     .point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0});
    }
    Interface& f = out[it->second];
    // An entry may carry no address; the interface is still listed.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      // The bytes are in network order, which is the order they are written in, so no swap is
      // needed.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      f.addrs.push_back(netaddr::Addr::V4(b).String());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      f.addrs.push_back(netaddr::Addr::V6(b).String());
    }
  }
  ::freeifaddrs(list);
  return out;
}

// An empty function brings back ListInterfaces, because LAN falls back to it.
void Slice::SetInterfaces(std::function<failure::Result<std::vector<Interface>>()> list) {
  std::lock_guard lock(files_mu_);
  interfaces_ = std::move(list);
}

bool ExactSourceRule(std::string_view ip, const profile::Rule& rule) {
  if (rule.type != "SRC-IP-CIDR") return false;
  // The parser folds an IPv4-mapped /128 into IPv4 /32.
  auto p = netaddr::Prefix::Parse(rule.value);
  return p && p->Bits() == p->addr().BitLen() && p->addr().String() == ip;
}

api::Result<api::LAN> Slice::LAN() {
  api::LAN out;
  {
    auto lock = kernel_.Lock();
    const profile::Profile& p = kernel_.ProfileLocked();
    out.running = kernel_.Engine()->Running();
    out.gateway = GatewayStatusLocked(p);
    out.allow_lan = p.allow_lan;
    out.listen = p.listen;
  }
  std::string port_text;
  if (auto hp = netaddr::SplitHostPort(out.listen)) {
    port_text = hp->port;
    if (auto n = netaddr::ParsePort(hp->port)) out.port = *n;
  }
  if (out.allow_lan) out.listen = "[::]:" + port_text;

  std::function<failure::Result<std::vector<Interface>>()> lister;
  {
    std::lock_guard lock(files_mu_);
    // Copied so that the lister runs without the mutex and may be replaced meanwhile.
    lister = interfaces_;
  }
  auto ifaces = lister ? lister() : ListInterfaces();
  if (!ifaces) {
    return std::unexpected(
        api::NewError(api::kUnavailable, "cannot enumerate network interfaces", "try again", true));
  }
  std::vector<std::pair<netaddr::Addr, std::string>> found;
  for (const Interface& f : *ifaces) {
    // The point-to-point flag catches tunnels whose name is not in the prefix list, such as wg0.
    if (!f.up || f.loopback || f.point_to_point || NoLAN(f.name)) continue;
    for (const std::string& a : f.addrs) {
      if (auto ip = ClientIP(a)) found.emplace_back(*ip, f.name);
    }
  }
  // IPv4 before IPv6, each family in address order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [a, name] : found) out.addresses.push_back({.ip = a.String(), .interface = std::move(name)});
  return out;
}

api::Result<api::DeviceList> Slice::Devices() {
  const core::Instant now = kernel_.Now();
  if (peers_.sample_usage) peers_.sample_usage(now);
  const bool phone = peers_.platform == "ios" || peers_.platform == "android";
  // On the phone platforms the set stays empty, so no address is dropped as this computer's own.
  const AddrSet own = phone ? AddrSet{} : LocalAddresses();
  const bool gateway_on = kernel_.GatewayOn();

  std::map<std::string, api::Device> devices;
  auto get = [&](const std::string& ip) -> api::Device& {
    auto it = devices.find(ip);
    if (it == devices.end()) it = devices.emplace(ip, api::Device{.ip = ip}).first;
    return it->second;
  };
  // Gives the key form of another device's address, or nothing for text that is no client address
  // or is this computer's own.
  auto foreign = [&](std::string_view text) -> std::optional<std::string> {
    auto a = ClientIP(text);
    if (!a || own.contains(*a)) return std::nullopt;
    return a->String();
  };

  // Usage of the last 90 days, today included.
  if (peers_.device_usage && peers_.day_key_before) {
    // Starting 89 days back and counting today makes 90 days.
    for (const auto& [key, bytes] : peers_.device_usage(peers_.day_key_before(now, kDeviceDays - 1))) {
      if (auto ip = foreign(key)) {
        api::Device& d = get(*ip);
        d.up += bytes.up;
        d.down += bytes.down;
      }
    }
  }

  // Live connections, then the history's closed ones over them.
  std::map<std::string, api::Request> records;
  // Holding the shared pointer keeps the engine alive while the stats pointer cast from it is in
  // use.
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  auto to_request = [&](core::Connection c, bool active) {
    if (peers_.to_request) return peers_.to_request(std::move(c), active);
    return api::Request{.conn = std::move(c), .active = active};
  };
  if (auto* stats = dynamic_cast<core::Stats*>(engine.get()); stats != nullptr && engine->Running()) {
    auto live = stats->Connections();
    if (!live) {
      // A failed read fails the whole answer, so a list without live devices is not mistaken for a
      // full one.
      return std::unexpected(api::NewError(api::kUnavailable, "cannot read device connections", "try again", true));
    }
    for (core::Connection& c : *live) {
      // The id is copied first because the next call moves the connection, and the order in which
      // its arguments are evaluated is not fixed.
      std::string id = c.id;
      records.insert_or_assign(std::move(id), to_request(std::move(c), true));
    }
  }
  if (peers_.closed) {
    for (core::Connection& c : peers_.closed()) {
      std::string id = c.id;
      // A connection that closed between the two reads is in both; the closed record replaces the
      // live one, so it is counted once and not as active.
      records.insert_or_assign(std::move(id), to_request(std::move(c), false));
    }
  }
  for (auto& [id, r] : records) {
    const std::string ip = SourceDeviceIP(own, gateway_on, r.conn);
    if (ip.empty()) continue;
    api::Device& d = get(ip);
    core::Instant seen;
    if (r.active) {
      ++d.active;
      seen = now;
    } else {
      // A closed connection counts as seen at its end, or at its start if no end was recorded.
      seen = r.conn.end != core::Instant{} ? r.conn.end : r.conn.start;
    }
    // The name follows the most recent connection; a newer one without a name leaves the earlier
    // name in place.
    if (seen > d.last_seen) {
      d.last_seen = seen;
      if (!r.conn.source_name.empty()) d.name = r.conn.source_name;
    }
    d.recent.push_back(std::move(r));
  }

  // Leases are the router's: trusted only as root in router mode.
  Leases leases;
  if (gateway_on && Root()) {
    std::string path;
    {
      std::lock_guard lock(files_mu_);
      path = lease_path_;
    }
    if (auto read = ReadLeases(path)) leases = std::move(*read);
    for (const auto& [ip, lease] : leases) {
      // Called for its effect: a device known only from its lease gets an entry.
      if (auto a = foreign(ip)) get(*a);
    }
  }

  // Held until the method returns, so route_words and the lookup it gives run under the kernel
  // lock.
  auto lock = kernel_.Lock();
  std::vector<profile::Rule> kept;
  for (const std::string& line : kernel_.ProfileLocked().rules) {
    auto r = profile::ParseRule(line);
    if (r && r->type == "SRC-IP-CIDR") kept.push_back(std::move(*r));
  }
  for (const profile::Rule& r : kept) {
    auto p = netaddr::Prefix::Parse(r.value);
    // Only single-address rules name a device; a /24 adds none.
    if (!p || p->Bits() != p->addr().BitLen()) continue;
    if (auto ip = foreign(p->addr().String())) get(*ip);
  }
  std::function<std::string(std::string_view)> route_word;
  for (auto& [ip, d] : devices) {
    if (auto l = leases.find(ip); l != leases.end()) {
      d.mac = l->second.mac;
      // The lease name only fills a gap; a name from a connection wins.
      if (d.name.empty()) d.name = l->second.name;
    }
    auto rule = std::find_if(kept.begin(), kept.end(), [&](const profile::Rule& r) { return ExactSourceRule(ip, r); });
    if (rule != kept.end()) {
      d.policy = rule->policy;
      // The lookup resolves the profile on its first use only.
      if (!route_word && peers_.route_words) route_word = peers_.route_words();
      if (route_word) d.route = route_word(d.policy);
    }
    std::sort(d.recent.begin(), d.recent.end(),
              [](const api::Request& a, const api::Request& b) { return a.conn.start > b.conn.start; });
    if (d.recent.size() > kRecent) d.recent.resize(kRecent);
  }

  api::DeviceList out{.days = kDeviceDays};
  for (auto& [ip, d] : devices) out.devices.push_back(std::move(d));
  // Devices with live connections come first, then the latest seen; the address text settles ties,
  // which keeps the order stable between calls.
  std::sort(out.devices.begin(), out.devices.end(), [](const api::Device& a, const api::Device& b) {
    if ((a.active > 0) != (b.active > 0)) return a.active > 0;
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.ip < b.ip;
  });
  return out;
}

std::map<std::string, std::string> Slice::DeviceNames() {
  std::map<std::string, std::string> out;
  auto list = Devices();
  // If the device list fails, the caller gets an empty map and no error.
  if (!list) return out;
  for (const api::Device& d : list->devices) {
    if (!d.name.empty()) out[d.ip] = d.name;
  }
  return out;
}

api::Result<api::Change> Slice::RouteDevice(const api::DeviceRoute& req) {
  auto addr = ClientIP(req.ip);
  // A bare address only: the parser would not take a port or a prefix.
  if (!addr) return std::unexpected(BadIP());
  const std::string ip = addr->String();

  auto lock = kernel_.Lock();
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  const std::string via(text::TrimSpace(req.via));
  const bool follow = text::AsciiEqualFold(via, "follow");
  std::string policy;
  std::string added;
  if (!follow) {
    if (via.empty()) {
      return std::unexpected(api::NewError(api::kBadRequest, "no route given",
                                           "use follow, proxy, auto, direct, reject, a country or node:<name>"));
    }
    if (!peers_.policy_for) return std::unexpected(api::NewError(api::kUnsupported, "route words are not available"));
    OSTREL_TRY_ASSIGN(auto got, peers_.policy_for(clone, via));
    policy = std::move(got.first);
    added = std::move(got.second);
  }
  // Done for both outcomes, so a new route replaces the old one instead of piling up. A line that
  // does not parse is kept.
  std::erase_if(clone.rules, [&](const std::string& line) {
    auto r = profile::ParseRule(line);
    return r && ExactSourceRule(ip, *r);
  });
  if (!follow) {
    const std::string prefix = ip + (addr->Is4() ? "/32" : "/128");
    // Placed in front so that it comes before wider rules, such as one for the device's whole /24.
    clone.rules.insert(clone.rules.begin(), "SRC-IP-CIDR," + prefix + "," + policy);
  }
  const Summary sum =
      follow ? Sum("device.follow", "device %s follows remaining rules", "ip", ip)
             : Sum("device.route", "device %s route: %s (new connections; device rule placed first)", "ip", ip, "via",
                   via)
                   .NewGroup(added);
  return kernel_.ApplyConfig(std::move(clone), req.dry_run, sum, "");
}

}  // namespace ostrel::daemon::network
