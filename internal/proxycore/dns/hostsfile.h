#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_HOSTSFILE_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_HOSTSFILE_H_

// The system's own name table, as the C library reads it: /etc/hosts
// lines ("address name alias...", "#" to the line's end) and the order of
// the "hosts:" sources in /etc/nsswitch.conf.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::dns {

// Name (lower case, no trailing ".") -> its addresses in file order.
using HostsTable = std::map<std::string, std::vector<netaddr::Addr>, std::less<>>;

HostsTable ParseHostsFile(std::string_view text);

// Where the "hosts:" line of an nsswitch.conf text puts "files": before
// "dns" also when there is no such line (the C library's own default).
enum class FilesOrder { kFirst, kAfterDNS, kNone };
FilesOrder ReadFilesOrder(std::string_view nsswitch);

// The files a system resolver reads; tests point them elsewhere.
struct SystemFiles {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  std::string nsswitch = "/etc/nsswitch.conf";
};

// The hosts answer for a name, read again whenever either file changes.
class SystemHosts {
 public:
  explicit SystemHosts(SystemFiles files) : files_(std::move(files)) {}

  struct Answer {
    std::vector<netaddr::Addr> addrs;  // of the family asked; may be empty
    FilesOrder order = FilesOrder::kFirst;
  };
  Answer Lookup(std::string_view name, bool v6);

 private:
  struct Stamp {
    long long mtime_ns = -1;
    long long size = -1;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp StampOf(const std::string& path);

  SystemFiles files_;
  std::mutex mu_;
  Stamp hosts_stamp_;
  Stamp nsswitch_stamp_;
  HostsTable table_;
  FilesOrder order_ = FilesOrder::kFirst;
};

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_HOSTSFILE_H_
