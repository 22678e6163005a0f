// The interface key, its debounce and the netlink notices.

#include "internal/daemon/network/netwatch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/text/text.h"

namespace ostrel::daemon::network {

namespace {

using namespace std::chrono_literals;

// Decides when the network is worth reading again, from two sources. LocalKey condenses the
// interface addresses into one string, and NetWatch compares that string between ticks and kernel
// notices. NetlinkNotices blocks on a netlink socket and an eventfd, so either a kernel change or
// a cancelled context ends the wait. Both ways of accepting a key go through Refreshed, which
// restarts the one-minute reread.
constexpr auto kGap = 15s;
constexpr auto kReread = 60s;

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

std::optional<netaddr::Addr> AddrOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return netaddr::Addr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return netaddr::Addr::V6(b);
  }
  return std::nullopt;
}

class NetlinkNotices final : public Notices {
 public:
  // Takes ownership of both descriptors and closes them in the destructor.
  NetlinkNotices(mnl_socket* nl, int wake) : nl_(nl), wake_(wake) {}
  ~NetlinkNotices() override {
    mnl_socket_close(nl_);
    close(wake_);
  }

  Seen Wait(const core::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds settle) override {
    auto reg = ctx.OnCancel([this] {
      const std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    });
    // Checked after the callback is registered, so a cancel that came before it is not missed.
    if (ctx.Done()) return Seen::kStopped;
    bool route = false;
    if (!Ready(limit)) return ctx.Done() ? Seen::kStopped : Seen::kNothing;
    // Ready does not tell which descriptor fired, so a cancel is ruled out before the socket is
    // read.
    if (ctx.Done()) return Seen::kStopped;
    bool any = Drain(route);
    // Keep reading while the burst goes on, up to `settle` in all.
    const auto until = std::chrono::steady_clock::now() + settle;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (!Ready(std::chrono::duration_cast<std::chrono::milliseconds>(until - now))) break;
      if (ctx.Done()) return Seen::kStopped;
      // Drain stands on the left so that it runs even when `any` is already true; the other way
      // round, queued messages would stay unread and poll would return at once each time.
      any = Drain(route) || any;
    }
    if (!any) return Seen::kNothing;
    return route ? Seen::kRoute : Seen::kAddress;
  }

 private:
  // True when netlink has something to read or the wake fired.
  bool Ready(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_, POLLIN, 0}};
    // A negative timeout would make poll wait forever, hence the floor of 0.
    int n = poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, limit.count())));
    return n > 0;
  }

  // Reads what is queued; true when it held a notice that matters.
  bool Drain(bool& route) {
    bool any = false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      // Does not block: an empty queue gives an error other than ENOBUFS, which ends the loop.
      ssize_t n = recv(mnl_socket_get_fd(nl_), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // An overrun lost notices: count it as a change of everything.
        if (errno == ENOBUFS) {
          any = true;
          route = true;
          continue;
        }
        break;
      }
      auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
      // One datagram can carry several messages; mnl_nlmsg_ok stops the walk when the next does
      // not fit in what is left.
      for (int left = static_cast<int>(n); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
        switch (h->nlmsg_type) {
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            route = true;
            any = true;
            break;
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
            any = true;
            break;
          default:
            break;
        }
      }
    }
    return any;
  }

  mnl_socket* nl_;
  int wake_;
};

}  // namespace

std::string LocalKey() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<std::string> entries;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto a = AddrOf(i->ifa_addr);
    // Leaves out entries with no address or of a family other than IPv4 and IPv6.
    if (!a) continue;
    entries.push_back(std::string(i->ifa_name) + "=" + a->String() + "/" + std::to_string(PrefixLen(i->ifa_netmask)));
  }
  freeifaddrs(list);
  // Sorted so that the same addresses give the same key in whatever order the system lists them.
  std::sort(entries.begin(), entries.end());
  return text::Join(entries, ",");
}

bool NetWatch::Step(const std::string& key, Mono mono, core::Instant wall) {
  // Compares wall time, so a clock set back gives a negative difference and no gap. The first tick
  // after a zero start has nothing to compare with.
  const bool gap = !last_tick_.IsZero() && wall.at - last_tick_.at > kGap;
  last_tick_ = wall;
  if (gap) {
    Refreshed(key, mono);
    return true;
  }
  // A first sighting only becomes pending. Seeing the current key again does not clear it, so from
  // "a" the ticks b, a, b read on the last one.
  if (key != current_ && key != pending_) {
    pending_ = key;
    return false;
  }
  if (key != current_ || mono - last_refresh_ >= kReread) {
    Refreshed(key, mono);
    return true;
  }
  return false;
}

bool NetWatch::Notice(const std::string& key, bool route_changed, Mono mono) {
  if (key == current_ && !route_changed) return false;
  Refreshed(key, mono);
  return true;
}

// Moves the state before the caller reads the network, so the result of that read has no effect on
// the debounce.
void NetWatch::Refreshed(const std::string& key, Mono mono) {
  current_ = key;
  pending_.clear();
  last_refresh_ = mono;
}

std::unique_ptr<Notices> Notices::Open() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return nullptr;
  const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return nullptr;
  }
  // Non-blocking, so the write in the cancel callback cannot hang.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    mnl_socket_close(nl);
    return nullptr;
  }
  return std::make_unique<NetlinkNotices>(nl, wake);
}

}  // namespace ostrel::daemon::network
