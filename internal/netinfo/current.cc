/*
 * Reads the machine's current network from Linux's /proc and /sys files, the interface address
 * list and an outside command. The default route comes first, because the interface and gateway it
 * names decide which type file, ARP row and addresses are looked at; without such a route the
 * snapshot stays empty. The parsers take plain text and the file roots, command runner and address
 * lister come from the options, so the whole path can run on made-up input. The command runner
 * bounds its child by a time limit and a stop token, and reaps it before returning.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "internal/netinfo/netinfo.h"
#include "internal/text/text.h"

extern char** environ;

namespace ostrel::netinfo {

namespace {

using ostrel::text::AsciiTrimSpace;
using ostrel::text::HexValue;
using ostrel::text::SplitLines;

constexpr std::chrono::milliseconds kCommandLimit{3000};

// The fields are views into the given line, so the text behind it must outlive them. Runs of
// blanks count as one separator and no field is empty.
std::vector<std::string_view> SplitFields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    auto e = line.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

// An empty file gives an empty string; none means that it could not be opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives the bytes in the order they are written, "0101A8C0" as 01 01 A8 C0; putting them in
// address order is left to the caller.
std::optional<std::array<std::uint8_t, 4>> DecodeHex4(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    int hi = HexValue(s[2 * i]);
    int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

int PrefixLength(const std::uint8_t* mask, int n) {
  int len = 0;
  for (int i = 0; i < n; ++i) {
    if (mask[i] == 0xff) {
      len += 8;
      continue;
    }
    len += std::countl_one(mask[i]);
    break;
  }
  return len;
}

// The addresses worth keeping: IPv4-mapped as IPv4, link-local and malformed
// ones left out.
std::vector<netaddr::Prefix> UsableAddrs(const std::vector<InterfaceAddr>& raw) {
  std::vector<netaddr::Prefix> out;
  for (const auto& r : raw) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(r.bytes.data());
    netaddr::Addr a;
    int bits = r.prefix_len;
    if (r.bytes.size() == 4) {
      a = netaddr::Addr::V4({b[0], b[1], b[2], b[3]});
    } else if (r.bytes.size() == 16) {
      // An IPv4-mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
      bool mapped = b[10] == 0xff && b[11] == 0xff;
      for (int i = 0; mapped && i < 10; ++i) mapped = b[i] == 0;
      if (mapped) {
        a = netaddr::Addr::V4({b[12], b[13], b[14], b[15]});
        // A length counted over the 128-bit form includes the 96 bits before the IPv4 part, so
        // /120 becomes /24. A length of 32 or less is taken as an IPv4 length already.
        if (bits > 32) bits -= 96;
      } else {
        std::array<std::uint8_t, 16> v6{};
        std::memcpy(v6.data(), b, 16);
        a = netaddr::Addr::V6(v6);
      }
    } else {
      continue;
    }
    if (a.IsLinkLocalUnicast()) continue;
    netaddr::Prefix p(a, bits);
    if (!p.IsValid()) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

std::optional<DefaultRoute> ParseProcRoute(std::string_view text) {
  std::optional<DefaultRoute> best;
  long long best_metric = 0;
  for (auto line : SplitLines(text)) {
    auto f = SplitFields(line);
    // Destination and mask must both be zero for a default route. The header line drops out here
    // too, since its second field is a word.
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    long long metric = 0;
    auto [ptr, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
    // The whole field must be a number; a metric with trailing characters drops the line.
    if (ec != std::errc() || ptr != f[6].data() + f[6].size()) continue;
    auto gw = DecodeHex4(f[2]);
    if (!gw) continue;
    // Lower metrics win, and on a tie the earlier line stays because the test includes equality.
    if (best && metric >= best_metric) continue;
    DefaultRoute r;
    r.interface = std::string(f[0]);
    // An all-zero gateway field is a route straight onto the link.
    if (*gw != std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
      // The kernel prints the address as a host-order integer, which on a little-endian machine
      // puts the last byte first: "0101A8C0" is 192.168.1.1.
      r.gateway = netaddr::Addr::V4({(*gw)[3], (*gw)[2], (*gw)[1], (*gw)[0]});
    }
    best = std::move(r);
    best_metric = metric;
  }
  return best;
}

std::string ParseProcArp(std::string_view text, const netaddr::Addr& gateway) {
  const std::string want = gateway.String();
  for (auto line : SplitLines(text)) {
    auto f = SplitFields(line);
    if (f.size() < 4 || f[0] != want) continue;
    auto mac = NormalizeMAC(f[3]);
    // An all-zero hardware address belongs to an entry that is not resolved, so the search goes on
    // to later rows for the same address.
    if (mac && *mac != "00:00:00:00:00:00") return *mac;
  }
  return {};
}

std::optional<std::vector<InterfaceAddr>> ListInterfaceAddrs(const std::string& interface) {
  // Checked first so that an unknown interface gives none, while a known one without addresses
  // gives an empty list.
  if (interface.empty() || ::if_nametoindex(interface.c_str()) == 0) return std::nullopt;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may return entries without an address, and the family below is read through that
    // pointer.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    std::string_view name = it->ifa_name;
    // IPv4 addresses with a label show up as "eth0:1".
    if (name != interface && !(name.size() > interface.size() && name.starts_with(interface) &&
                               name[interface.size()] == ':')) {
      continue;
    }
    InterfaceAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      a.bytes.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      if (it->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        a.prefix_len = PrefixLength(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.bytes.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      if (it->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
        a.prefix_len = PrefixLength(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
      }
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

// Returns what the program wrote to standard output, also when it exits with an error, is killed
// at the limit or is stopped; the exit status is not passed on. An empty result can therefore mean
// no output or no start. The limit covers both reading the output and waiting for the exit.
std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::stop_token stop) {
  if (stop.stop_requested()) return {};
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // Lets a stop request from another thread wake the poll below, which otherwise sleeps until
  // output or the deadline.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {};
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends close on exec; the copy made on descriptor 1 does not, so the program writes
  // there.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child must not hold our sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child leads a process group of its own, so that one signal to the group also reaches the
  // processes it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, because growing it could move the strings
  // they point into.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  // With the parent's write end closed, the read below sees end of output once the last writer in
  // the child's group is gone. posix_spawnp returns its error as a value, so errno is not looked
  // at.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(wake);
    return {};
  }

  auto wake_up = [wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(wake_up)>> on_stop;
  // If the stop was requested in the meantime, the callback runs right here and the first poll
  // returns at once.
  on_stop.emplace(stop, wake_up);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Never negative, as poll would take that for waiting without end. The value is rounded down, so
  // less than a millisecond left counts as expired.
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(
                                      left.count(), std::numeric_limits<int>::max()));
  };

  std::string output;
  bool give_up = false;
  char buf[4096];
  while (true) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0 || stop.stop_requested()) {
      give_up = true;
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up = true;
      break;
    }
    if (n == 0) continue;  // the deadline check above ends the loop
    // The stop is looked at before the output, so a program that keeps printing cannot delay it.
    if (fds[1].revents != 0) {
      give_up = true;
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // end of output or a read failure
    }
  }
  ::close(out_pipe[0]);

  // The output is complete; wait for the program itself within the limit.
  int status = 0;
  // A program can close its output and go on running, so its exit is polled every 5 ms under the
  // same deadline and stop token.
  while (!give_up) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      // Marks the child as reaped. Its number may be reused from then on, so the kill below must
      // be skipped.
      pid = -1;
      break;
    }
    if (remaining_ms() == 0 || stop.stop_requested()) {
      give_up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait ends, and it keeps the child from staying behind as
    // a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Destroying the callback waits for one that is running on another thread.
  on_stop.reset();  // before the descriptor it writes to is closed
  ::close(wake);
  return output;
}

// Missing pieces are no error here: without a readable route file or a default route the result is
// an empty snapshot, and later gaps just leave their fields unset.
failure::Result<Snapshot> Current(std::stop_token stop, const Options& opts) {
  Snapshot s;
  auto route_text = ReadFile(opts.proc_root + "/net/route");
  if (!route_text) return s;
  auto route = ParseProcRoute(*route_text);
  if (!route) return s;
  s.interface = route->interface;
  s.gateway = route->gateway;

  const std::string dir = opts.sys_root + "/class/net/" + s.interface;
  std::string type_text = ReadFile(dir + "/type").value_or("");
  // Tested before the type number, because a wireless interface can report type 1 as well.
  if (Exists(dir + "/wireless")) {
    s.type = "wifi";
    // The fallback makes the conditional a temporary, which the const reference keeps alive until
    // the end of the block.
    const auto& run = opts.run ? opts.run : CommandRunner(RunCommand);
    s.ssid = std::string(AsciiTrimSpace(run("iwgetid", {"-r"}, kCommandLimit, stop)));
  } else if (AsciiTrimSpace(type_text) == "1") {
    s.type = "ethernet";
  } else if (!type_text.empty()) {
    // A missing or empty type file leaves the type unset, which is not the same as "other".
    s.type = "other";
  }

  if (s.gateway) {
    if (auto arp = ReadFile(opts.proc_root + "/net/arp")) {
      s.router_mac = ParseProcArp(*arp, *s.gateway);
    }
  }

  if (!s.interface.empty() && s.addrs.empty()) {
    const auto& list = opts.list_addrs ? opts.list_addrs : AddrLister(ListInterfaceAddrs);
    if (auto raw = list(s.interface)) s.addrs = UsableAddrs(*raw);
  }

  // Covers a blank answer as well as a command that failed or ran out of time, since each leaves
  // the name empty.
  if (s.type == "wifi" && s.ssid.empty()) s.ssid_hidden = true;
  return s;
}

}  // namespace ostrel::netinfo
