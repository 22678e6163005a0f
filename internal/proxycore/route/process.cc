// The process behind a local socket: the socket's inode and owner from the
// kernel's sock_diag netlink interface, then the process holding that inode
// from /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/route/process.h"

namespace ostrel::proxycore::route {

using adapter::Network;

namespace {

struct SocketOwner {
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Address bytes in the layout inet_diag uses for `family`; an IPv4 address
// asked for on an IPv6 socket becomes ::ffff:a.b.c.d.
std::array<std::uint32_t, 4> DiagAddr(const netaddr::Addr& a, int family) {
  std::array<std::uint32_t, 4> out{};
  if (!a.IsValid()) return out;
  if (family == AF_INET) {
    if (a.Is4()) std::memcpy(out.data(), a.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

bool SameAddr(const std::uint32_t* x, const std::array<std::uint32_t, 4>& y, int family) {
  return std::memcmp(x, y.data(), family == AF_INET ? 4 : 16) == 0;
}

bool IsAny(const std::uint32_t* x, int family) {
  static const std::uint32_t zero[4] = {};
  if (std::memcmp(x, zero, family == AF_INET ? 4 : 16) == 0) return true;
  if (family == AF_INET6) {
    // ::ffff:0.0.0.0
    const auto* b = reinterpret_cast<const std::uint8_t*>(x);
    static const std::uint8_t mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return std::memcmp(b, mapped_any, 16) == 0;
  }
  return false;
}

// One sock_diag query. With `dump`, every socket of the family and protocol is
// listed and `pick` chooses; otherwise the kernel looks up the one socket.
struct Query {
  int family;
  int protocol;
  bool dump;
  inet_diag_sockid id;
};

failure::Result<std::vector<inet_diag_msg>> Ask(const Query& q) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return failure::Fail(fmt::format("find process: netlink socket: {}", std::strerror(errno)));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (q.dump ? NLM_F_DUMP : 0);
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(q.family);
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(q.protocol);
  msg.req.idiag_states = ~0u;
  msg.req.id = q.id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return failure::Fail(fmt::format("find process: netlink send: {}", std::strerror(errno)));
  }
  std::vector<inet_diag_msg> out;
  // Made by a thread's first query: static thread storage is zeroed in
  // every thread of the process. New's alignment suits nlmsghdr.
  constexpr std::size_t kBuf = 32768;
  thread_local auto owned = std::make_unique_for_overwrite<char[]>(kBuf);
  char* buf = owned.get();
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, kBuf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure::Fail(fmt::format("find process: netlink receive: {}", std::strerror(errno)));
    }
    if (n == 0) return out;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0 || e->error == -ENOENT) return out;
        return failure::Fail(fmt::format("find process: sock_diag: {}", std::strerror(-e->error)));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        out.push_back(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      }
    }
    if (!q.dump) return out;
  }
}

failure::Result<std::optional<SocketOwner>> FindSocket(Network network, int family, const netaddr::Addr& src,
                                                       std::uint16_t src_port, const netaddr::Addr& dst,
                                                       std::uint16_t dst_port) {
  int protocol = network == Network::kUDP ? IPPROTO_UDP : IPPROTO_TCP;
  auto local = DiagAddr(src, family);
  auto remote = DiagAddr(dst, family);
  inet_diag_sockid id{};
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel reads the TCP lookup as "local is src"; its UDP lookup takes
  // the tuple the other way round (as a packet from src to dst).
  if (protocol == IPPROTO_TCP) {
    id.idiag_sport = htons(src_port);
    id.idiag_dport = htons(dst_port);
    std::memcpy(id.idiag_src, local.data(), sizeof(id.idiag_src));
    std::memcpy(id.idiag_dst, remote.data(), sizeof(id.idiag_dst));
  } else {
    id.idiag_sport = htons(dst_port);
    id.idiag_dport = htons(src_port);
    std::memcpy(id.idiag_src, remote.data(), sizeof(id.idiag_src));
    std::memcpy(id.idiag_dst, local.data(), sizeof(id.idiag_dst));
  }
  if (dst.IsValid() && dst_port != 0) {
    OSTREL_TRY_ASSIGN(auto one, Ask(Query{family, protocol, false, id}));
    for (const auto& m : one) {
      if (m.idiag_inode != 0) return SocketOwner{m.idiag_inode, m.idiag_uid};
    }
  }
  // Unconnected or wildcard-bound sockets: list them all and take the best
  // one on the local port.
  OSTREL_TRY_ASSIGN(auto all, Ask(Query{family, protocol, true, inet_diag_sockid{}}));
  std::optional<SocketOwner> best;
  int best_score = -1;
  for (const auto& m : all) {
    if (m.idiag_inode == 0 || ntohs(m.id.idiag_sport) != src_port) continue;
    int score = 0;
    if (src.IsValid() && SameAddr(m.id.idiag_src, local, family)) {
      score += 2;
    } else if (!IsAny(m.id.idiag_src, family)) {
      continue;
    }
    bool remote_any = IsAny(m.id.idiag_dst, family) && m.id.idiag_dport == 0;
    if (!remote_any) {
      if (!(dst.IsValid() && SameAddr(m.id.idiag_dst, remote, family) && ntohs(m.id.idiag_dport) == dst_port)) {
        continue;
      }
      score += 4;
    }
    if (score > best_score) {
      best_score = score;
      best = SocketOwner{m.idiag_inode, m.idiag_uid};
    }
  }
  return best;
}

std::string ReadLink(const std::string& path) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The pid holding socket `inode`, looking only at processes of `uid`.
int PidOfSocket(std::uint32_t inode, std::uint32_t uid) {
  std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st{};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string fd_dir = base + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      if (ReadLink(fd_dir + "/" + f->d_name) == want) {
        found = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
    if (found != 0) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

failure::Result<ProcessInfo> FindProcess(Network network, const netaddr::Addr& src, std::uint16_t src_port,
                                         const netaddr::Addr& dst, std::uint16_t dst_port) {
  std::vector<int> families;
  if (src.Is4()) {
    families = {AF_INET, AF_INET6};  // dual-stack sockets see IPv4 peers as ::ffff:a.b.c.d
  } else if (src.Is6()) {
    families = {AF_INET6};
  } else {
    families = {AF_INET, AF_INET6};
  }
  std::optional<SocketOwner> owner;
  for (int family : families) {
    OSTREL_TRY_ASSIGN(auto s, FindSocket(network, family, src, src_port, dst, dst_port));
    if (s) {
      owner = s;
      break;
    }
  }
  std::string what = fmt::format("{} {}:{}", NetworkName(network), src.IsValid() ? src.String() : "*", src_port);
  if (!owner) return failure::Fail(fmt::format("find process: no socket {}", what), failure::kNotFound);
  int pid = PidOfSocket(owner->inode, owner->uid);
  if (pid == 0) {
    return failure::Fail(fmt::format("find process: socket {} (uid {}): owner not visible", what, owner->uid),
                         failure::kNotFound);
  }
  ProcessInfo info;
  info.pid = pid;
  info.uid = static_cast<int>(owner->uid);
  std::string base = fmt::format("/proc/{}", pid);
  info.path = ReadLink(base + "/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (info.path.size() > kDeleted.size() && info.path.ends_with(kDeleted)) {
    info.path.resize(info.path.size() - kDeleted.size());
  }
  if (!info.path.empty()) {
    info.name = info.path.substr(info.path.rfind('/') + 1);
  } else {
    // The executable's link is hidden (another user's process): its short name.
    FILE* f = std::fopen((base + "/comm").c_str(), "re");
    if (f != nullptr) {
      std::array<char, 64> buf{};
      if (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
        info.name = buf.data();
        while (!info.name.empty() && (info.name.back() == '\n' || info.name.back() == '\r')) info.name.pop_back();
      }
      std::fclose(f);
    }
  }
  return info;
}

}  // namespace ostrel::proxycore::route
