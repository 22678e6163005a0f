#include "internal/proxycore/tun/nft.h"

#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::tun {
namespace {

// SO_ORIGINAL_DST, and IP6T_SO_ORIGINAL_DST for IPv6: the same number. Their
// kernel headers clash with the C library's.
constexpr int kOriginalDst = 80;
constexpr std::string_view kTablePrefix = "ostrel_";

using tree::Tree;

Tree Match(std::string_view op, Tree left, Tree right) {
  return Tree{{"match", Tree{{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}
Tree Meta(std::string_view key) { return Tree{{"meta", Tree{{"key", key}}}}; }
Tree Daddr(bool v6) {
  return Tree{{"payload", Tree{{"protocol", v6 ? "ip6" : "ip"}, {"field", "daddr"}}}};
}
Tree Return() { return Tree{{"return", nullptr}}; }

Tree NameSet(const std::vector<std::string>& names) {
  Tree set = Tree::array();
  for (const auto& n : names) set.push_back(n);
  return Tree{{"set", std::move(set)}};
}

// The masked prefixes of one family, as an nftables set; empty when none.
Tree PrefixSet(const std::vector<netaddr::Prefix>& prefixes, bool v6) {
  Tree set = Tree::array();
  for (const auto& p : prefixes) {
    if (p.addr().Is6() != v6) continue;
    auto m = p.Masked();
    set.push_back(Tree{{"prefix", Tree{{"addr", m.addr().String()}, {"len", m.Bits()}}}});
  }
  if (set.empty()) return Tree();
  return Tree{{"set", std::move(set)}};
}

struct CtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

// Runs one JSON batch; the failure carries nftables' own words.
failure::Status Run(const std::string& batch, std::string_view what) {
  std::unique_ptr<nft_ctx, CtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return failure::Fail(strfmt::Sprintf("nftables %s: cannot make a context", what));
  // libnftables reads JSON input when its output is JSON.
  nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) != 0) {
    std::string err = nft_ctx_get_error_buffer(ctx.get());
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    if (err.empty()) err = "failed";
    return failure::Fail(strfmt::Sprintf("nftables %s: %s", what, err));
  }
  return failure::Ok();
}

Tree TableRef(const std::string& name) { return Tree{{"family", "inet"}, {"name", name}}; }

bool IsOurTable(std::string_view name) {
  if (!name.starts_with(kTablePrefix) || name.size() == kTablePrefix.size() || name.size() > 20) return false;
  for (char c : name.substr(kTablePrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SystemReason(int err) {
  std::string s = std::system_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

failure::Status CheckInterfaceName(std::string_view name) {
  if (name.empty()) return failure::Fail("interface name is empty", failure::kInvalid);
  if (name.size() > 15) {
    return failure::Fail(strfmt::Sprintf("interface name %q: longer than 15 bytes", name), failure::kInvalid);
  }
  if (name == "." || name == "..") {
    return failure::Fail(strfmt::Sprintf("interface name %q: not a name", name), failure::kInvalid);
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '@';
    if (!ok) {
      return failure::Fail(strfmt::Sprintf("interface name %q: only letters, digits and - _ . @ are allowed", name),
                           failure::kInvalid);
    }
  }
  return failure::Ok();
}

std::string RedirectTableName(int table_index) { return std::string(kTablePrefix) + std::to_string(table_index); }

failure::Result<std::string> RedirectBatch(const RedirectPlan& plan) {
  if (plan.table_index <= 0) return failure::Fail("redirect: no table number", failure::kInvalid);
  if (plan.port == 0) return failure::Fail("auto_redirect: the redirect port is 0", failure::kInvalid);
  if (auto s = CheckInterfaceName(plan.device); !s) return failure::Fail(s.error().Wrap("redirect"));
  for (const auto* list : {&plan.include_interface, &plan.exclude_interface}) {
    for (const auto& n : *list) {
      if (auto s = CheckInterfaceName(n); !s) return failure::Fail(s.error().Wrap("redirect"));
    }
  }
  for (const auto* list : {&plan.route_address, &plan.exclude_address}) {
    for (const auto& p : *list) {
      if (!p.IsValid()) return failure::Fail("redirect: an invalid prefix", failure::kInvalid);
    }
  }

  const std::string table = RedirectTableName(plan.table_index);
  const bool lan = !plan.include_interface.empty();
  const std::string chain = lan ? "prerouting" : "output";
  Tree cmds = Tree::array();
  // "add" then "delete" makes a stale table of the same name go in the
  // same transaction without failing when there is none.
  cmds.push_back(Tree{{"add", Tree{{"table", TableRef(table)}}}});
  cmds.push_back(Tree{{"delete", Tree{{"table", TableRef(table)}}}});
  cmds.push_back(Tree{{"add", Tree{{"table", TableRef(table)}}}});
  cmds.push_back(Tree{{"add", Tree{{"chain", Tree{{"family", "inet"},
                                                  {"table", table},
                                                  {"name", chain},
                                                  {"type", "nat"},
                                                  {"hook", chain},
                                                  {"prio", -100},
                                                  {"policy", "accept"}}}}}});
  auto rule = [&](Tree expr) {
    cmds.push_back(Tree{{"add", Tree{{"rule", Tree{{"family", "inet"},
                                                   {"table", table},
                                                   {"chain", chain},
                                                   {"expr", std::move(expr)}}}}}});
  };
  rule(Tree::array({Match("==", Meta("mark"), plan.mark), Return()}));
  if (lan) {
    rule(Tree::array({Match("==", Meta("iifname"), plan.device), Return()}));
    rule(Tree::array({Match("!=", Meta("iifname"), NameSet(plan.include_interface)), Return()}));
    if (!plan.exclude_interface.empty()) {
      rule(Tree::array({Match("==", Meta("iifname"), NameSet(plan.exclude_interface)), Return()}));
    }
    rule(Tree::array(
        {Match("==", Tree{{"fib", Tree{{"result", "type"}, {"flags", Tree::array({"daddr"})}}}}, "local"),
         Return()}));
    for (bool v6 : {false, true}) {
      if (!(v6 ? plan.ipv6 : plan.ipv4)) {
        rule(Tree::array({Match("==", Meta("nfproto"), v6 ? "ipv6" : "ipv4"), Return()}));
        continue;
      }
      if (Tree only = PrefixSet(plan.route_address, v6); !only.is_null()) {
        rule(Tree::array({Match("!=", Daddr(v6), std::move(only)), Return()}));
      }
      if (Tree skip = PrefixSet(plan.exclude_address, v6); !skip.is_null()) {
        rule(Tree::array({Match("==", Daddr(v6), std::move(skip)), Return()}));
      }
    }
  } else {
    // The policy rules have already chosen what enters the device; only
    // that is taken.
    rule(Tree::array({Match("!=", Meta("oifname"), plan.device), Return()}));
  }
  rule(Tree::array({Match("==", Meta("l4proto"), "tcp"), Tree{{"redirect", Tree{{"port", plan.port}}}}}));
  return tree::WriteJSON(Tree{{"nftables", std::move(cmds)}});
}

failure::Status ApplyRedirect(const RedirectPlan& plan) {
  OSTREL_TRY_ASSIGN(auto batch, RedirectBatch(plan));
  return Run(batch, "add table " + RedirectTableName(plan.table_index));
}

failure::Status DeleteRedirectTable(std::string_view name) {
  if (!IsOurTable(name)) {
    return failure::Fail(strfmt::Sprintf("nftables table %q: not one this engine makes", name), failure::kInvalid);
  }
  std::string n(name);
  Tree cmds = Tree::array({Tree{{"add", Tree{{"table", TableRef(n)}}}}, Tree{{"delete", Tree{{"table", TableRef(n)}}}}});
  return Run(tree::WriteJSON(Tree{{"nftables", std::move(cmds)}}), "delete table " + n);
}

failure::Result<std::pair<netaddr::Addr, std::uint16_t>> OriginalDestination(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return failure::Fail("original destination: " + SystemReason(errno));
  }
  len = sizeof ss;
  if (ss.ss_family == AF_INET6) {
    if (getsockopt(fd, SOL_IPV6, kOriginalDst, &ss, &len) != 0) {
      return failure::Fail("original destination: " + SystemReason(errno), failure::kNotFound);
    }
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    netaddr::Addr a = netaddr::Addr::V6(b);
    return std::pair{a, ntohs(sa->sin6_port)};
  }
  if (getsockopt(fd, SOL_IP, kOriginalDst, &ss, &len) != 0) {
    return failure::Fail("original destination: " + SystemReason(errno), failure::kNotFound);
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &sa->sin_addr, 4);
  return std::pair{netaddr::Addr::V4(b), ntohs(sa->sin_port)};
}

}  // namespace ostrel::proxycore::tun
