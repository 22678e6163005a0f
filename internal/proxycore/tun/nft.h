#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_NFT_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_NFT_H_

// The nftables table of "auto_redirect": TCP that would enter the TUN
// device is redirected to the engine's listener instead, which reads the
// original destination with OriginalDestination. The batch is nftables'
// JSON form built from typed values, handed to libnftables; no text of
// the document is ever parsed as a command.
//
//   without include_interface: a nat "output" chain for this computer's
//   own TCP that the policy rules send into the device;
//   with it: a nat "prerouting" chain for TCP arriving on those interfaces
//   only (so a desktop never proxies for its neighbours), skipping the
//   device itself, local destinations, excluded addresses and interfaces,
//   addresses outside route_address and families not routed.
//   Marked packets (the engine's own) are never taken.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::tun {

// Interface names as the kernel takes them, kept to a safe alphabet:
// 1 to 15 bytes of letters, digits, '-', '_', '.' and '@'; not "." or "..".
failure::Status CheckInterfaceName(std::string_view name);

struct RedirectPlan {
  int table_index = 0;  // the table's name is made from it
  std::string device;
  std::uint16_t port = 0;
  std::uint32_t mark = 0;
  bool ipv4 = true, ipv6 = true;
  std::vector<netaddr::Prefix> route_address;  // not empty: only these destinations
  std::vector<netaddr::Prefix> exclude_address;
  std::vector<std::string> include_interface, exclude_interface;
};

// "ostrel_<table_index>", in the "inet" family.
std::string RedirectTableName(int table_index);

// The JSON batch that replaces the table with the redirect (one
// transaction: an older table of the same name goes in the same step).
failure::Result<std::string> RedirectBatch(const RedirectPlan& plan);

failure::Status ApplyRedirect(const RedirectPlan& plan);

// Deletes an "inet" table this engine made; a table already gone is fine.
// Only names RedirectTableName makes are accepted.
failure::Status DeleteRedirectTable(std::string_view name);

// The system's words for errno `err`, in lower case ("no such device").
std::string SystemReason(int err);

// Where a redirected TCP connection was going (SO_ORIGINAL_DST).
failure::Result<std::pair<netaddr::Addr, std::uint16_t>> OriginalDestination(int fd);

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_NFT_H_
