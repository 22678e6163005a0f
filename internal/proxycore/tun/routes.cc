/*
 * Turns a RoutePlan into kernel routes, policy rules and an nftables table, and takes them away
 * again. Plan checks the input and builds a State without changing anything; Install saves that
 * State as JSON, then adds routes, rules and the redirect in that order. Undo deletes what a State
 * lists, whether it comes from memory (Remove, a failed Install) or from a file (CleanStale, a
 * leftover found by Install). The record must reach the disk before the first kernel change.
 * LiveFiles, guarded by live_mu, holds the records this process uses; for other processes the pid
 * and start time decide.
 */
#include "internal/proxycore/tun/routes.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/netaddr/tree_codec.h"
#include "internal/proxycore/tun/nft.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::tun {

namespace fs = std::filesystem;

namespace {

// CleanStale picks its files by this prefix and suffix, and CleanRecord deletes one it cannot
// decode, so nothing else in the state folder may be named this way.
constexpr std::string_view kFilePrefix = "tun-routes-";
constexpr std::string_view kFileSuffix = ".json";
constexpr std::uint32_t kMainTable = RT_TABLE_MAIN;

// Offsets in the band of priorities.
constexpr int kMarkStep = 0, kExcludeStep = 1, kLookupStep = 2, kStrictStep = 3, kEndStep = kRuleBand - 1;

}  // namespace

// One policy rule, as added and as deleted (the kernel deletes the rule
// that matches every attribute given).
struct RuleEntry {
  int family = 4;  // 4 or 6
  std::uint32_t priority = 0;
  std::string action;  // "lookup", "goto", "unreachable", "nop"
  std::uint32_t table = 0;
  std::uint32_t target = 0;  // of "goto"
  // An invalid prefix means the rule has no destination selector; Netlink::Rule then sends no
  // FRA_DST.
  netaddr::Prefix to;
  // Empty means no selector for that direction, as 0 does for fwmark.
  std::string iif, oif;
  std::uint32_t fwmark = 0;
  static constexpr auto kFields = std::tuple{
      tree::Always("family", &RuleEntry::family),     tree::Always("priority", &RuleEntry::priority),
      tree::Always("action", &RuleEntry::action),     tree::Omitempty("table", &RuleEntry::table),
      tree::Omitempty("target", &RuleEntry::target),  tree::Omitempty("to", &RuleEntry::to),
      tree::Omitempty("iif", &RuleEntry::iif),        tree::Omitempty("oif", &RuleEntry::oif),
      tree::Omitempty("fwmark", &RuleEntry::fwmark)};
};

// A route straight out of a device, without a gateway. The device is held by index, the form the
// kernel takes in RTA_OIF.
struct RouteEntry {
  netaddr::Prefix to;
  std::uint32_t table = 0;
  std::int32_t oif = 0;
  static constexpr auto kFields = std::tuple{tree::Always("to", &RouteEntry::to),
                                             tree::Always("table", &RouteEntry::table),
                                             tree::Always("oif", &RouteEntry::oif)};
};

// One engine's installation, both as kept in memory and as written to the record. The strings in
// kFields are the keys of the JSON file, which a later run has to read back. Routes and rules
// stand in the order of adding, and Undo walks them backwards.
struct Routes::State {
  std::int64_t pid = 0;
  std::uint64_t started = 0;  // the process's start time, against reused ids
  std::uint64_t netns = 0;    // the network namespace the entries live in
  std::string interface_name;
  std::vector<RouteEntry> routes;
  std::vector<RuleEntry> rules;
  std::string nft_table;
  static constexpr auto kFields =
      std::tuple{tree::Always("pid", &State::pid),         tree::Always("started", &State::started),
                 tree::Always("netns", &State::netns),
                 tree::Always("interface", &State::interface_name), tree::Always("routes", &State::routes),
                 tree::Always("rules", &State::rules),     tree::Omitempty("nft_table", &State::nft_table)};

  // Not written: where the record lives, and the redirect to make.
  fs::path path;
  // Empty after ReadRecord: undoing needs no more than nft_table.
  std::optional<RedirectPlan> redirect;
};

namespace {

using State = Routes::State;

// A rule in the words of `ip rule`, for failures.
std::string Describe(const RuleEntry& r) {
  std::string s = std::to_string(r.priority) + ": from all";
  if (r.to.IsValid()) s += " to " + r.to.String();
  if (r.fwmark != 0) {
    // Room enough: the longest result is 0x, eight hex digits and the final zero, 11 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%#x", r.fwmark);
    s += std::string(" fwmark ") + hex;
  }
  if (!r.iif.empty()) s += " iif " + r.iif;
  if (!r.oif.empty()) s += " oif " + r.oif;
  if (r.action == "lookup") s += " lookup " + std::to_string(r.table);
  if (r.action == "goto") s += " goto " + std::to_string(r.target);
  if (r.action == "unreachable" || r.action == "nop") s += " " + r.action;
  return s + (r.family == 6 ? " (ipv6)" : " (ipv4)");
}

std::string Describe(const RouteEntry& r) {
  return r.to.String() + " dev #" + std::to_string(r.oif) + " table " + std::to_string(r.table);
}

// ---- netlink ----

class Netlink {
 public:
  // The kernel chooses the port id. The constructor is private, so a Netlink that exists has a
  // bound socket, which it owns and closes.
  static failure::Result<std::unique_ptr<Netlink>> Open() {
    mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (s == nullptr) return failure::Fail("netlink: " + SystemReason(errno));
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
      // Saved first, since closing the socket may change errno.
      int err = errno;
      mnl_socket_close(s);
      return failure::Fail("netlink: " + SystemReason(err));
    }
    return std::unique_ptr<Netlink>(new Netlink(s));
  }
  ~Netlink() { mnl_socket_close(sock_); }

  // 0, or the kernel's errno for the request.
  int Rule(const RuleEntry& r, bool add) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // NLM_F_EXCL makes the kernel answer EEXIST where an equal rule is present, so Install does
    // not take somebody else's entry for its own.
    nlmsghdr* nlh = Begin(buf, add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
    frh->family = r.family == 6 ? AF_INET6 : AF_INET;
    mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
    if (r.action == "lookup") {
      frh->action = FR_ACT_TO_TBL;
      // The header has eight bits for the table. 254 fits and is written there too; 2022 does not,
      // so the header says RT_TABLE_UNSPEC and FRA_TABLE carries the number.
      frh->table = static_cast<std::uint8_t>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_UNSPEC});
      mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
    } else if (r.action == "goto") {
      frh->action = FR_ACT_GOTO;
      // The target is a priority, not a table. The kernel accepts a jump forward only, to a higher
      // number than the rule's own.
      mnl_attr_put_u32(nlh, FRA_GOTO, r.target);
    } else if (r.action == "unreachable") {
      frh->action = FR_ACT_UNREACHABLE;
    } else {
      frh->action = FR_ACT_NOP;
    }
    if (r.to.IsValid()) {
      auto m = r.to.Masked();
      frh->dst_len = static_cast<std::uint8_t>(m.Bits());
      mnl_attr_put(nlh, FRA_DST, m.addr().Is4() ? 4 : 16, m.addr().data());
    }
    if (r.fwmark != 0) {
      mnl_attr_put_u32(nlh, FRA_FWMARK, r.fwmark);
      // With the full mask the whole mark has to be equal, not some bits of it.
      mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffffu);
    }
    if (!r.iif.empty()) mnl_attr_put_strz(nlh, FRA_IIFNAME, r.iif.c_str());
    if (!r.oif.empty()) mnl_attr_put_strz(nlh, FRA_OIFNAME, r.oif.c_str());
    return Send(nlh);
  }

  // Install and Undo build the message from the same RouteEntry, so table, prefix and device agree
  // on both ways. Returns 0 or the errno, as Rule does.
  int Route(const RouteEntry& r, bool add) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = Begin(buf, add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    auto m = r.to.Masked();
    bool v4 = m.addr().Is4();
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = static_cast<std::uint8_t>(m.Bits());
    rtm->rtm_table = static_cast<std::uint8_t>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_UNSPEC});
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_type = RTN_UNICAST;
    // An IPv4 route without a gateway has link scope. For deleting, RT_SCOPE_NOWHERE leaves the
    // scope out of the match.
    rtm->rtm_scope = add ? (v4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE) : RT_SCOPE_NOWHERE;
    mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
    // A default route is sent as length 0 without RTA_DST.
    if (m.Bits() > 0) mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, m.addr().data());
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(r.oif));
    return Send(nlh);
  }

 private:
  explicit Netlink(mnl_socket* s) : sock_(s), portid_(mnl_socket_get_portid(s)) {}

  static nlmsghdr* Begin(char* buf, std::uint16_t type, int flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return nlh;
  }

  // Sends one request and waits for its answer. NLM_F_ACK makes the kernel reply on success as
  // well; without it the loop below would wait for ever after an accepted request.
  int Send(nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) return errno;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(sock_, buf, sizeof buf);
      if (n < 0) {
        // The request is already with the kernel, so just the receiving is repeated.
        if (errno == EINTR) continue;
        return errno;
      }
      int r = mnl_cb_run(buf, static_cast<std::size_t>(n), seq_, portid_, nullptr, nullptr);
      // A refusal arrives as an error message, whose code mnl_cb_run puts in errno. An
      // acknowledgement ends as MNL_CB_STOP.
      if (r == MNL_CB_ERROR) return errno;
      if (r == MNL_CB_STOP) return 0;
    }
  }

  mnl_socket* sock_;
  unsigned portid_;
  unsigned seq_ = 0;
};

std::string Refusal(int err) {
  return err == EEXIST ? "it exists already (another engine with the same table?)" : SystemReason(err);
}

// Answers to a delete that mean there is nothing left to delete: no such rule, no such route, no
// such device, or no such address family in the kernel. Undo counts them as done, which lets it
// run again over a half-removed record.
bool Gone(int err) { return err == ENOENT || err == ESRCH || err == ENODEV || err == EAFNOSUPPORT; }

// ---- who holds a record ----

std::mutex live_mu;
// Paths of the records held by a Routes of this process or by an Install under way. Read or change
// the set with live_mu locked.
std::set<std::string>& LiveFiles() {
  static std::set<std::string> files;
  return files;
}

// The start time of a process that is still running (not a zombie).
std::optional<std::uint64_t> StartTime(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may itself contain spaces and parentheses, so
  // fields are counted from the last one: in "7 (a) b) S 1" the first field is S.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state, fields[19] the start time (fields 3 and 22).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

// The inode number identifies the namespace. 0 means it could not be read; CleanRecord treats a
// record with 0 as one it may undo from here.
std::uint64_t NetNamespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Tells a record in use from a leftover. Process ids are reused, so another process must also have
// the start time that was recorded.
bool HeldByLiveEngine(const State& s) {
  // For this process the start time would match even after a Remove that failed and left its
  // record, so the set decides.
  if (s.pid == getpid()) {
    std::lock_guard lock(live_mu);
    return LiveFiles().contains(s.path.string());
  }
  auto t = StartTime(s.pid);
  return t && *t == s.started;
}

// One record per device and network namespace.
fs::path RecordPath(const std::string& dir, const std::string& name) {
  // With the namespace in the name, tr0 in two namespaces that share a state folder gets two
  // files, such as tun-routes-123-tr0.json, and neither overwrites the other.
  return fs::path(dir) /
         (std::string(kFilePrefix) + std::to_string(NetNamespace()) + "-" + name + std::string(kFileSuffix));
}

// ---- the plan ----

netaddr::Prefix P(std::string_view text) { return *netaddr::Prefix::Parse(text); }

// The error names the entry by its position from 0: "tun include_interface[1]" is the second one.
failure::Status CheckNames(const std::vector<std::string>& names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto s = CheckInterfaceName(names[i]); !s) {
      return failure::Fail(s.error().Wrap(strfmt::Sprintf("tun %s[%d]", key, i)));
    }
  }
  return failure::Ok();
}

failure::Status CheckPrefixes(const std::vector<netaddr::Prefix>& list, std::string_view key) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsValid()) {
      return failure::Fail(strfmt::Sprintf("tun %s[%d]: not an IP prefix", key, i), failure::kInvalid);
    }
  }
  return failure::Ok();
}

// Checks the input, then lists routes and rules in the order of adding. Install calls it before
// anything else, so an error here leaves neither a file nor a kernel entry behind.
failure::Result<State> Plan(const RoutePlan& p) {
  if (auto s = CheckInterfaceName(p.interface_name); !s) {
    return failure::Fail(s.error().Wrap("tun interface_name"));
  }
  OSTREL_RETURN_IF_ERROR(CheckPrefixes(p.address, "address"));
  OSTREL_RETURN_IF_ERROR(CheckPrefixes(p.route_address, "route_address"));
  OSTREL_RETURN_IF_ERROR(CheckPrefixes(p.route_exclude_address, "route_exclude_address"));
  OSTREL_RETURN_IF_ERROR(CheckNames(p.include_interface, "include_interface"));
  OSTREL_RETURN_IF_ERROR(CheckNames(p.exclude_interface, "exclude_interface"));
  const int table = p.table_index == 0 ? kDefaultTableIndex : p.table_index;
  if (table < 0 || table == RT_TABLE_DEFAULT || table == RT_TABLE_MAIN || table == RT_TABLE_LOCAL) {
    return failure::Fail(strfmt::Sprintf("tun iproute2_table_index %d: not a table of its own", table),
                         failure::kInvalid);
  }
  const int first = p.rule_index == 0 ? kDefaultRuleIndex : p.rule_index;
  // The whole band has to stay ahead of main's rule at 32766, or main would answer first. With 20
  // steps the largest start is 32746, whose last step is 32765.
  if (first < 1 || first + kRuleBand - 1 >= 32766) {
    return failure::Fail(strfmt::Sprintf("tun iproute2_rule_index %d: want 1 to %d", first, 32766 - kRuleBand),
                         failure::kInvalid);
  }
  if (p.auto_redirect && p.redirect_port == 0) {
    return failure::Fail("tun auto_redirect: the engine has no redirect port", failure::kInvalid);
  }
  if (p.state_dir.empty()) return failure::Fail("tun auto_route: no state folder", failure::kInvalid);

  State st;
  st.pid = getpid();
  st.started = StartTime(st.pid).value_or(0);
  st.netns = NetNamespace();
  st.interface_name = p.interface_name;
  st.path = RecordPath(p.state_dir, p.interface_name);
  const auto ut = static_cast<std::uint32_t>(table);
  const auto at = [&](int step) { return static_cast<std::uint32_t>(first + step); };

  bool carried_any = false;
  bool carried[2] = {false, false};
  // The kernel keeps the rules of the two families apart, so both bands can use the same
  // priorities.
  for (int fam : {4, 6}) {
    const bool v6 = fam == 6;
    auto of_family = [&](const std::vector<netaddr::Prefix>& list) {
      std::vector<netaddr::Prefix> out;
      for (const auto& x : list) {
        if (x.addr().Is6() == v6) out.push_back(x.Masked());
      }
      return out;
    };
    const auto routed = of_family(p.route_address);
    const bool has_address = !of_family(p.address).empty();
    const bool carry = p.route_address.empty() ? has_address : !routed.empty();
    // Strict routing also shuts a family the device does not carry, so it
    // cannot go around the engine; route_address narrows capture instead.
    const bool block = p.strict_route && (carry || p.route_address.empty());
    carried[v6] = carry;
    carried_any = carried_any || carry;
    if (!carry && !block) continue;

    if (carry) {
      if (routed.empty()) {
        st.routes.push_back({netaddr::Prefix(v6 ? netaddr::Addr::V6({}) : netaddr::Addr::V4({}), 0), ut, 0});
      }
      for (const auto& r : routed) st.routes.push_back({r, ut, 0});
    }
    // Added in this order: the end and the bypasses before anything
    // captures, the unreachable fallback last.
    st.rules.push_back({.family = fam, .priority = at(kEndStep), .action = "nop"});
    // The nop it jumps to is already in place when this rule is added. Marked traffic then goes on
    // with the rules after the band, main's among them.
    st.rules.push_back(
        {.family = fam, .priority = at(kMarkStep), .action = "goto", .target = at(kEndStep), .fwmark = kOutboundMark});
    if (v6) {
      // Link-local traffic is bound to its link and never the device's;
      // without this, strict routing would shut it.
      st.rules.push_back(
          {.family = fam, .priority = at(kExcludeStep), .action = "lookup", .table = kMainTable, .to = P("fe80::/10")});
    }
    for (const auto& x : of_family(p.route_exclude_address)) {
      st.rules.push_back({.family = fam, .priority = at(kExcludeStep), .action = "lookup", .table = kMainTable, .to = x});
    }
    // iif covers traffic arriving on the interface, oif the sockets bound to it. One rule with
    // both would match only traffic that fits both at once.
    for (const auto& n : p.exclude_interface) {
      st.rules.push_back({.family = fam, .priority = at(kExcludeStep), .action = "lookup", .table = kMainTable, .iif = n});
      st.rules.push_back({.family = fam, .priority = at(kExcludeStep), .action = "lookup", .table = kMainTable, .oif = n});
    }
    std::vector<std::string> iifs = p.include_interface;
    // One empty name stands for no iif selector, so the loops below still run once when nothing is
    // included.
    if (iifs.empty()) iifs.push_back("");
    if (carry) {
      for (const auto& n : iifs) {
        st.rules.push_back({.family = fam, .priority = at(kLookupStep), .action = "lookup", .table = ut, .iif = n});
      }
    }
    if (block) {
      std::vector<netaddr::Prefix> dsts = routed;
      // Likewise one invalid prefix stands for any destination. Otherwise there is one rule per
      // pair: two interfaces and three prefixes give six.
      if (dsts.empty()) dsts.push_back(netaddr::Prefix());
      for (const auto& n : iifs) {
        for (const auto& d : dsts) {
          st.rules.push_back({.family = fam, .priority = at(kStrictStep), .action = "unreachable", .to = d, .iif = n});
        }
      }
    }
  }
  if (!carried_any) {
    return failure::Fail(strfmt::Sprintf("tun %q: no address to route (give it an address or route_address)",
                                         p.interface_name),
                         failure::kInvalid);
  }
  int index = p.if_index;
  if (index <= 0) {
    index = static_cast<int>(if_nametoindex(p.interface_name.c_str()));
    if (index == 0) {
      return failure::Fail(strfmt::Sprintf("tun interface %q: %s", p.interface_name, SystemReason(errno)),
                           failure::kNotFound);
    }
  } else {
    char name[IF_NAMESIZE] = {};
    // A given index must belong to the named device, or the routes would point at another one.
    if (if_indextoname(static_cast<unsigned>(index), name) == nullptr || p.interface_name != name) {
      return failure::Fail(strfmt::Sprintf("tun interface %q: no such device with index %d", p.interface_name, index),
                           failure::kNotFound);
    }
  }
  for (auto& r : st.routes) r.oif = index;

  if (p.auto_redirect) {
    RedirectPlan rp;
    rp.table_index = table;
    rp.device = p.interface_name;
    rp.port = p.redirect_port;
    rp.mark = kOutboundMark;
    rp.ipv4 = carried[0];
    rp.ipv6 = carried[1];
    rp.route_address = p.route_address;
    rp.exclude_address = p.route_exclude_address;
    rp.include_interface = p.include_interface;
    rp.exclude_interface = p.exclude_interface;
    // Built here for its error alone: a redirect that cannot be expressed stops the plan before
    // any kernel change.
    if (auto b = RedirectBatch(rp); !b) return failure::Fail(b.error().Wrap("tun"));
    // The name is in the record before the table exists, so a kill right after the table was made
    // still leaves a way to find it.
    st.nft_table = RedirectTableName(table);
    st.redirect = std::move(rp);
  }
  return st;
}

// ---- undoing a record ----

// Removes what the record names, newest first; entries already gone are
// skipped. The failures, one per entry that is still there.
std::vector<std::string> Undo(const State& st) {
  std::vector<std::string> errs;
  // The redirect was added last and goes first. A failure here does not keep the rules and routes
  // from being tried.
  if (!st.nft_table.empty()) {
    if (auto s = DeleteRedirectTable(st.nft_table); !s) errs.push_back(s.error().message);
  }
  auto nl = Netlink::Open();
  if (!nl) {
    errs.push_back(nl.error().message);
    return errs;
  }
  // Backwards, the capturing rules go before the bypasses, so the engine's marked traffic keeps
  // its way out for as long as anything captures.
  for (auto it = st.rules.rbegin(); it != st.rules.rend(); ++it) {
    if (int err = (*nl)->Rule(*it, false); err != 0 && !Gone(err)) {
      errs.push_back(strfmt::Sprintf("delete rule %q: %s", Describe(*it), SystemReason(err)));
    }
  }
  for (auto it = st.routes.rbegin(); it != st.routes.rend(); ++it) {
    if (int err = (*nl)->Route(*it, false); err != 0 && !Gone(err)) {
      errs.push_back(strfmt::Sprintf("delete route %q: %s", Describe(*it), SystemReason(err)));
    }
  }
  return errs;
}

// A record read back after a crash: only what this code writes is undone.
failure::Status CheckRecord(const State& st) {
  OSTREL_RETURN_IF_ERROR(CheckInterfaceName(st.interface_name));
  // The lowest priority marks the start of the band, and the others must lie within 20 numbers of
  // it: from 9000, up to 9019.
  std::uint32_t low = 0;
  for (const auto& r : st.rules) {
    if (low == 0 || r.priority < low) low = r.priority;
  }
  for (const auto& r : st.rules) {
    bool ok = (r.family == 4 || r.family == 6) && r.priority >= 1 && r.priority < 32766 &&
              r.priority < low + kRuleBand &&
              (r.action == "lookup" || r.action == "goto" || r.action == "unreachable" || r.action == "nop") &&
              (!r.to.IsValid() || r.to.addr().Is6() == (r.family == 6)) &&
              (r.iif.empty() || CheckInterfaceName(r.iif)) && (r.oif.empty() || CheckInterfaceName(r.oif));
    if (!ok) return failure::Fail(strfmt::Sprintf("rule %q is not one this engine makes", Describe(r)));
  }
  for (const auto& r : st.routes) {
    // Undo deletes by these values, so a record that names one of the system's tables is refused
    // before it gets there.
    if (!r.to.IsValid() || r.table == 0 || r.table == RT_TABLE_MAIN || r.table == RT_TABLE_LOCAL ||
        r.table == RT_TABLE_DEFAULT) {
      return failure::Fail(strfmt::Sprintf("route %q is not one this engine makes", Describe(r)));
    }
  }
  return failure::Ok();
}

failure::Result<State> ReadRecord(const fs::path& path) {
  OSTREL_TRY_ASSIGN(auto text, safefile::ReadFile(path));
  auto t = tree::ReadJSON(text);
  if (!t) return failure::Fail(t.error().Wrap(path.string()));
  auto st = tree::Decode<State>(*t);
  if (!st) return failure::Fail(st.error().Wrap(path.string()));
  // The path is not in the file, but HeldByLiveEngine compares it with LiveFiles.
  st->path = path;
  if (auto s = CheckRecord(*st); !s) return failure::Fail(s.error().Wrap(path.string()));
  return st;
}

// Undoes one stale record and removes its file; a record still held by a
// running engine is left alone.
failure::Status CleanRecord(const fs::path& path) {
  auto st = ReadRecord(path);
  if (!st) {
    // Somebody else removed the file first, so nothing is left to do.
    if (st.error().Is(failure::kNotFound)) return failure::Ok();
    // Nothing can be undone from it; keeping it would fail every start.
    std::error_code ec;
    fs::remove(path, ec);
    return failure::Fail(st.error().Wrap("unreadable route record removed"));
  }
  // Entries of another network namespace cannot be reached from here.
  if (HeldByLiveEngine(*st) || (st->netns != 0 && st->netns != NetNamespace())) return failure::Ok();
  auto errs = Undo(*st);
  // The file stays, so a later run can try the rest again; what is already deleted is skipped
  // then.
  if (!errs.empty()) return failure::Fail(path.string() + ": " + text::Join(errs, "; "));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return failure::Fail(strfmt::Sprintf("remove %s: %s", path.string(), ec.message()));
  return failure::Ok();
}

}  // namespace

Routes::Routes(std::unique_ptr<State> state) : state_(std::move(state)) {}

Routes::~Routes() { (void)Remove(); }

// Once the path is in LiveFiles, a step that goes wrong has to end through fail, which undoes what
// was added and gives the path back. On success the returned Routes owns the State.
failure::Result<std::unique_ptr<Routes>> Routes::Install(const RoutePlan& plan) {
  OSTREL_TRY_ASSIGN(auto planned, Plan(plan));
  auto st = std::make_unique<State>(std::move(planned));

  if (auto s = safefile::MakeDirs(plan.state_dir); !s) return failure::Fail(s.error().Wrap("tun auto_route"));
  // A leftover of the same device from a killed engine goes first.
  if (std::error_code ec; fs::exists(st->path, ec)) {
    auto old = ReadRecord(st->path);
    if (old && HeldByLiveEngine(*old)) {
      return failure::Fail(strfmt::Sprintf("tun %q: its routes are held by process %d", plan.interface_name, old->pid));
    }
    // An error with the file gone means an unreadable record was deleted, and the installation
    // goes on. With the file still there, old entries could not be undone and might collide with
    // the new ones.
    if (auto s = CleanRecord(st->path); !s && fs::exists(st->path, ec)) {
      return failure::Fail(s.error().Wrap("tun auto_route: routes left by an earlier run"));
    }
  }
  {
    std::lock_guard lock(live_mu);
    // Done before the file is written, so a CleanStale in another thread sees the new record as
    // held.
    if (!LiveFiles().insert(st->path.string()).second) {
      return failure::Fail(strfmt::Sprintf("tun %q: its routes are installed already", plan.interface_name));
    }
  }
  // On a failure only what this call added is taken away: an entry that
  // was refused as existing belongs to somebody else.
  std::size_t routes_added = 0, rules_added = 0;
  auto fail = [&](failure::Error e) -> failure::Result<std::unique_ptr<Routes>> {
    // nft_table stays empty here, so Undo leaves nftables alone. The counters serve as lengths
    // because entries are added in list order: with rules_added at 2, the first two rules are
    // deleted.
    State added;
    added.routes.assign(st->routes.begin(), st->routes.begin() + static_cast<std::ptrdiff_t>(routes_added));
    added.rules.assign(st->rules.begin(), st->rules.begin() + static_cast<std::ptrdiff_t>(rules_added));
    auto errs = Undo(added);
    std::error_code ec;
    if (errs.empty()) fs::remove(st->path, ec);
    {
      std::lock_guard lock(live_mu);
      LiveFiles().erase(st->path.string());
    }
    if (!errs.empty()) e.message += " (and undoing it: " + text::Join(errs, "; ") + ")";
    return failure::Fail(std::move(e));
  };

  // The record comes first: a kill at any later point leaves it behind.
  if (auto s = safefile::WriteFile(st->path, tree::WriteJSON(tree::Encode(*st, tree::Form::kJSON), 2)); !s) {
    return fail(s.error().Wrap("tun auto_route"));
  }
  auto nl = Netlink::Open();
  if (!nl) return fail(nl.error().Wrap("tun auto_route"));
  // Routes come before rules: until a rule points to the table nothing uses it, so no traffic
  // meets a half-filled one.
  for (const auto& r : st->routes) {
    if (int err = (*nl)->Route(r, true); err != 0) {
      return fail(strfmt::Errorf("tun auto_route: add route %q: %s", Describe(r), Refusal(err)));
    }
    ++routes_added;
  }
  bool v6_routed = false;
  for (const auto& r : st->routes) v6_routed = v6_routed || r.to.addr().Is6();
  for (const auto& r : st->rules) {
    int err = (*nl)->Rule(r, true);
    // A kernel without IPv6 has nothing to shut or exclude for it.
    if (err == EAFNOSUPPORT && r.family == 6 && !v6_routed) err = 0;
    if (err != 0) return fail(strfmt::Errorf("tun auto_route: add rule %q: %s", Describe(r), Refusal(err)));
    // A tolerated IPv6 refusal is counted too, which keeps the counter equal to the position in
    // the list. Deleting that rule gives EAFNOSUPPORT again, which Gone accepts.
    ++rules_added;
  }
  if (st->redirect) {
    // One transaction: when it fails, nothing of it was applied.
    if (auto s = ApplyRedirect(*st->redirect); !s) return fail(s.error().Wrap("tun auto_redirect"));
  }
  return std::unique_ptr<Routes>(new Routes(std::move(st)));
}

// state_ is empty afterwards whether this succeeds or fails, so the destructor and a second call
// find nothing to do.
failure::Status Routes::Remove() {
  if (!state_) return failure::Ok();
  auto errs = Undo(*state_);
  if (!errs.empty()) {
    // The record stays, so the next CleanStale tries again.
    std::lock_guard lock(live_mu);
    // While the path is in the set, CleanStale in this process would pass the record over.
    LiveFiles().erase(state_->path.string());
    state_.reset();
    return failure::Fail("tun auto_route: " + text::Join(errs, "; "));
  }
  std::error_code ec;
  // Removed while the path is still in LiveFiles: until it leaves the set, an Install of the same
  // device is refused, so this cannot delete a new record.
  fs::remove(state_->path, ec);
  {
    std::lock_guard lock(live_mu);
    LiveFiles().erase(state_->path.string());
  }
  state_.reset();
  if (ec) return failure::Fail("tun auto_route: remove the route record: " + ec.message());
  return failure::Ok();
}

failure::Status CleanStale(const std::string& state_dir) {
  std::error_code ec;
  if (state_dir.empty() || !fs::is_directory(state_dir, ec)) return failure::Ok();
  std::vector<fs::path> files;
  // The paths are collected first, because CleanRecord removes files and the folder should not
  // change under the iterator.
  for (const auto& e : fs::directory_iterator(state_dir, ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with(kFilePrefix) && name.ends_with(kFileSuffix)) files.push_back(e.path());
  }
  if (ec) return failure::Fail(strfmt::Sprintf("tun: read %s: %s", state_dir, ec.message()));
  std::vector<std::string> errs;
  // A failure does not end the loop; the remaining records still get their turn.
  for (const auto& f : files) {
    if (auto s = CleanRecord(f); !s) errs.push_back(s.error().message);
  }
  if (!errs.empty()) return failure::Fail("tun: routes left by an earlier run: " + text::Join(errs, "; "));
  return failure::Ok();
}

// Call it before connect: the kernel chooses the route then. Setting a mark needs privileges, so
// an ordinary user gets an error here.
failure::Status MarkOutbound(int fd) {
  std::uint32_t mark = kOutboundMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return failure::Fail("mark outbound socket: " + SystemReason(errno));
  }
  return failure::Ok();
}

}  // namespace ostrel::proxycore::tun
