#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_PROCESS_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_PROCESS_H_

// The process behind a local connection, for the process_name and
// process_path conditions.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::route {

// Process owning a local socket (sock_diag netlink + /proc), for PROCESS-NAME rules.
struct ProcessInfo {
  std::string name;
  std::string path;
  int pid = 0;
  int uid = -1;
};
failure::Result<ProcessInfo> FindProcess(adapter::Network network, const netaddr::Addr& src,
                                         std::uint16_t src_port, const netaddr::Addr& dst,
                                         std::uint16_t dst_port);
// FindProcess, or a stand-in with its signature.
using ProcessLookup = std::function<decltype(FindProcess)>;

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_PROCESS_H_
