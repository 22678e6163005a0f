/*
 * Creates a TUN interface and configures it before anyone sees the object. Open first claims the
 * interface with ioctls on /dev/net/tun, then wraps the descriptor in a Device, and from there
 * works over a netlink socket. SetUp must run before AddAddress, since it looks up the interface
 * index that the addresses are attached to. Once the Device exists, any failure simply returns:
 * its destructor closes the descriptor, and the half-configured interface goes with it.
 */
#include "internal/proxycore/tun/device.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>

#include "internal/failure/try.h"
// After the C library's headers, which the kernel's defer to.
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/strfmt/format.h"

namespace ostrel::proxycore::tun {
namespace {

constexpr unsigned kTxQueue = 4096;

// Frees the netlink socket on every way out of Open. The allocation can fail and leave null, so
// check it before use.
struct NlSock {
  nl_sock* s = nl_socket_alloc();
  ~NlSock() {
    if (s) nl_socket_free(s);
  }
};

failure::Status SetUp(nl_sock* sock, const std::string& name, int mtu, int& index) {
  rtnl_link* link = nullptr;
  if (int err = rtnl_link_get_kernel(sock, 0, name.c_str(), &link); err < 0) {
    return failure::Fail(strfmt::Sprintf("set up %s: %s", name, nl_geterror(err)));
  }
  index = rtnl_link_get_ifindex(link);
  // Holds only the attributes to alter; `link` names the interface they apply to. Both objects are
  // released before the error is examined, so neither return below leaks them.
  rtnl_link* change = rtnl_link_alloc();
  rtnl_link_set_mtu(change, static_cast<unsigned>(mtu));
  // Room for bursts of 64 KiB segments while the packet loop is busy (the
  // default of 500 drops them, and TCP backs off).
  rtnl_link_set_txqlen(change, kTxQueue);
  rtnl_link_set_flags(change, IFF_UP);
  int err = rtnl_link_change(sock, link, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(link);
  if (err < 0) return failure::Fail(strfmt::Sprintf("set up %s: %s", name, nl_geterror(err)));
  return {};
}

failure::Status AddAddress(nl_sock* sock, const std::string& name, int index, const netaddr::Prefix& p) {
  const bool v6 = p.addr().Is6();
  nl_addr* local = nl_addr_build(v6 ? AF_INET6 : AF_INET, p.addr().data(), v6 ? 16 : 4);
  nl_addr_set_prefixlen(local, p.Bits());
  rtnl_addr* a = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(a, index);
  rtnl_addr_set_family(a, v6 ? AF_INET6 : AF_INET);
  // From here each step runs only if the one before succeeded, and `err` keeps the first failure.
  // Both objects are then released in one place.
  int err = rtnl_addr_set_local(a, local);
  // No duplicate address detection: the listener binds the address at once.
  if (err >= 0 && v6) rtnl_addr_set_flags(a, IFA_F_NODAD);
  if (err >= 0) err = rtnl_addr_add(sock, a, 0);
  rtnl_addr_put(a);
  nl_addr_put(local);
  if (err < 0) return failure::Fail(strfmt::Sprintf("add address %s to %s: %s", p.String(), name, nl_geterror(err)));
  return {};
}

}  // namespace

failure::Result<std::unique_ptr<Device>> Device::Open(const DeviceConfig& config) {
  // IFNAMSIZ counts the terminating zero, so a longer name would be cut by the copy below and
  // create an interface with another name.
  if (config.name.size() >= IFNAMSIZ) {
    return failure::Fail(strfmt::Sprintf("create tun device %q: name longer than %d bytes", config.name, IFNAMSIZ - 1));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure::Fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The kernel replaces %d with a free number and writes the resulting name back into ifr, which
  // is why the Device takes its name from there and not from the config.
  std::strncpy(ifr.ifr_name, config.name.empty() ? "tun%d" : config.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // close may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(fd);
    return failure::Fail(strfmt::Sprintf("create tun device %q: %s", config.name, std::strerror(e)));
  }
  // Must equal the size readers and writers of the descriptor use, or every packet would start at
  // the wrong offset.
  int header = static_cast<int>(kHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &header) < 0) {
    int e = errno;
    ::close(fd);
    return failure::Fail(strfmt::Sprintf("create tun device %q: %s", config.name, std::strerror(e)));
  }
  // Offload where the kernel has it; without, packets come whole.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM);
  }
  std::unique_ptr<Device> dev(new Device(fd, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)), 0));
  NlSock sock;
  if (sock.s == nullptr) return failure::Fail("set up " + dev->name_ + ": out of memory");
  if (int err = nl_connect(sock.s, NETLINK_ROUTE); err < 0) {
    return failure::Fail(strfmt::Sprintf("set up %s: %s", dev->name_, nl_geterror(err)));
  }
  OSTREL_RETURN_IF_ERROR(SetUp(sock.s, dev->name_, config.mtu, dev->index_));
  for (const auto& p : config.addresses) {
    OSTREL_RETURN_IF_ERROR(AddAddress(sock.s, dev->name_, dev->index_, p));
  }
  return dev;
}

Device::~Device() {
  if (fd_ >= 0) ::close(fd_);
}

int Device::Release() {
  // With fd_ at -1 the destructor closes nothing. A second call returns -1.
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace ostrel::proxycore::tun
