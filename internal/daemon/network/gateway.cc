// Router mode: its status, the switch, and what the router's own DHCP and
// DNS servers tell (the lease file and this program's DNS drop-in).

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "internal/daemon/base/summary.h"
#include "internal/daemon/network/network.h"
#include "internal/text/text.h"

namespace ostrel::daemon::network {

namespace {

// Switches router mode in the profile, reports its status, and reads lease and drop-in files that
// count only when root owns them. SetGateway edits a clone of the live profile under the kernel
// lock and hands it to ApplyConfig, while GatewayStatusLocked describes a profile its caller reads
// under that lock. RootOwned is the shared gate: ReadLeases goes through it before ParseLeases
// builds a map keyed by IP text, and LANDNSConfigured before it counts a drop-in. The lease path
// and the glob pattern sit behind files_mu_, held just long enough to copy or replace a string.
constexpr std::string_view kDefaultInterface = "br-lan";
constexpr std::string_view kDefaultDNSListen = "127.0.0.1:1053";
// ParseLeases stops at the first line longer than this instead of skipping it.
constexpr std::size_t kLineLimit = 64 * 1024;
// A router's lease file is a few kilobytes; this only bounds a bad one.
constexpr std::size_t kLeaseFileLimit = 8 * 1024 * 1024;

// Owned by root and writable by no one else.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Whatever the input form, the result is lowercase pairs between colons, so "0011.2233.4455" and
// "00-11-22-33-44-55" both give "00:11:22:33:44:55".
std::optional<std::string> ParseMAC(std::string_view s) {
  // Groups of two digits between colons or hyphens, or of four between dots.
  const bool dots = s.size() > 4 && s[4] == '.';
  if (!dots && (s.size() < 3 || (s[2] != ':' && s[2] != '-'))) return std::nullopt;
  const std::size_t group = dots ? 4 : 2;
  const char sep = dots ? '.' : s[2];
  // Each group but the last carries one separator, so the length plus one must divide evenly: 17 +
  // 1 is six times 3, 14 + 1 is three times 5. This also rules out a half group at the end.
  if ((s.size() + 1) % (group + 1) != 0) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With groups of two the separators fall at 2, 5, 8 and so on, where i % 3 is 2. The first
    // separator fixes the kind for the rest, so a mix is refused.
    if (i % (group + 1) == group) {
      if (s[i] != sep) return std::nullopt;
    } else {
      if (HexDigit(s[i]) < 0) return std::nullopt;
      hex.push_back(s[i]);
    }
  }
  const std::size_t n = hex.size() / 2;
  if (n != 6 && n != 8 && n != 20) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i]))));
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i + 1]))));
  }
  return out;
}

Leases ParseLeases(std::string_view text) {
  Leases out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kLineLimit) break;
    // A last line without a newline empties the text, which ends the loop after that line is
    // handled.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string_view> f;
    std::size_t i = 0;
    // Splitting ends at the fourth field, so anything after the name is ignored.
    while (i < line.size() && f.size() < 4) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) f.push_back(line.substr(b, i - b));
    }
    if (f.size() < 4) continue;
    auto mac = ParseMAC(f[1]);
    auto ip = ClientIP(f[2]);
    if (!mac || !ip) continue;
    // The key is the address as ClientIP writes it, so a mapped IPv4 address lands on its plain
    // form. A later line for the same address replaces the earlier one, and "*" means no name.
    out[ip->String()] = Lease{.mac = std::move(*mac), .name = f[3] == "*" ? std::string() : std::string(f[3])};
  }
  return out;
}

bool RootOwned(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link fails the regular-file test whatever it
  // points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !RootOnly(st)) return false;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat ds {};
  // /tmp itself is writable by all, but its sticky bit keeps others from
  // replacing root's entries; any other folder must be root's alone.
  if (::stat(dir.empty() ? "." : dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != 0) return false;
  return (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (ds.st_mode & S_ISVTX) != 0;
}

std::optional<Leases> ReadLeases(const std::string& path) {
  if (!RootOwned(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Judged again on what was opened, so a swap after the first look fails.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !RootOnly(st)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  // The limit is tested before each read, so the text can pass it by less than one buffer.
  while (text.size() < kLeaseFileLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseLeases(text);
}

bool Slice::LANDNSConfigured(bool gateway_on) {
  if (!gateway_on || !Root()) return false;
  std::string pattern;
  {
    // The pattern is copied out so that the glob and the file checks run without the mutex.
    std::lock_guard lock(files_mu_);
    pattern = lan_dns_pattern_;
  }
  glob_t g{};
  bool found = false;
  // glob also returns nonzero when nothing matches, which leaves found false.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc && !found; ++i) found = RootOwned(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return found;
}

// Empty when router mode is neither possible nor switched on. LAN calls this under the kernel lock
// and LANDNSConfigured then takes files_mu_, so the lock order is kernel first: code holding
// files_mu_ must not ask for the kernel lock.
std::optional<api::GatewayStatus> Slice::GatewayStatusLocked(const profile::Profile& p) {
  const bool supported = Root();
  const bool enabled = p.gateway.has_value() && p.gateway->enabled;
  if (!supported && !enabled) return std::nullopt;
  api::GatewayStatus s{.supported = supported, .enabled = enabled};
  if (p.gateway && !p.gateway->interfaces.empty()) {
    s.interfaces = p.gateway->interfaces;
  } else {
    s.interfaces = {std::string(kDefaultInterface)};
  }
  s.dns_listen = p.gateway && !p.gateway->dns_listen.empty() ? p.gateway->dns_listen : std::string(kDefaultDNSListen);
  s.lan_dns = LANDNSConfigured(enabled);
  return s;
}

api::Result<api::Change> Slice::SetGateway(const api::GatewaySet& req) {
  // Only switching on needs root; a profile brought from a router can be switched off anywhere.
  if (req.enabled && !Root()) {
    return std::unexpected(api::NewError(
        api::kUnsupported, "gateway mode needs Linux and root",
        "router mode is for Linux routers (OpenWrt) running Ostrel as root; on a computer use enhanced mode"));
  }
  auto lock = kernel_.Lock();
  profile::Profile clone = kernel_.ProfileLocked().Clone();
  if (req.enabled && clone.tun) {
    return std::unexpected(
        api::NewError(api::kInvalid, "router mode and enhanced mode cannot both be on", "turn enhanced mode off first"));
  }
  // Starting from the stored gateway keeps its interfaces and DNS address through an off and on
  // again.
  profile::Gateway g = clone.gateway.value_or(profile::Gateway{});
  g.enabled = req.enabled;
  if (!req.interfaces.empty()) g.interfaces = req.interfaces;
  // The default name is for the summary only; an empty interface list stays empty in the profile.
  const std::string named =
      g.interfaces.empty() ? std::string(kDefaultInterface) : text::Join(g.interfaces, ", ");
  clone.gateway = std::move(g);
  const Summary sum = req.enabled ? Sum("gateway.on", "router mode on: Ostrel captures every device on %s",
                                        "interfaces", named)
                                  : Sum("gateway.off", "router mode off: LAN devices are no longer captured");
  return kernel_.ApplyConfig(std::move(clone), req.dry_run, sum, "");
}

void Slice::SetLeasePath(std::string path) {
  std::lock_guard lock(files_mu_);
  lease_path_ = std::move(path);
}

void Slice::SetLANDNSPattern(std::string pattern) {
  std::lock_guard lock(files_mu_);
  lan_dns_pattern_ = std::move(pattern);
}

}  // namespace ostrel::daemon::network
