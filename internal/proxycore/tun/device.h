#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_DEVICE_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_DEVICE_H_

// A Linux TUN device (IFF_TUN, no packet information header): opened on
// /dev/net/tun, given its addresses and MTU and set up through netlink.
// The device lives as long as the object; closing the descriptor removes
// it, with its addresses and the routes through it.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::tun {

struct DeviceConfig {
  std::string name;  // empty: the kernel picks a free "tunN"
  int mtu = 1500;
  std::vector<netaddr::Prefix> addresses;
};

class Device {
 public:
  // Failures: "open /dev/net/tun: ...", "create tun device %q: ...",
  // "set up %s: ...", "add address %s to %s: ...".
  static failure::Result<std::unique_ptr<Device>> Open(const DeviceConfig& config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Non-blocking; one read or write is one IP packet behind a
  // virtio_net_hdr of kHeaderSize bytes (checksum and segmentation offload:
  // TCP comes in segments of up to 64 KiB with the checksum left to the
  // kernel, which the header says).
  int fd() const { return fd_; }
  static constexpr std::size_t kHeaderSize = 10;
  const std::string& name() const { return name_; }
  int index() const { return index_; }

  // Hands the descriptor over (the caller closes it, which removes the device).
  int Release();

 private:
  Device(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
  int fd_;
  std::string name_;
  int index_;
};

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_DEVICE_H_
