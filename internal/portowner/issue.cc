/*
 * Turns the error text of a failed start into a port conflict report, then adds who holds the
 * port. PortIssue finds the busy address in the text, matches it to a listen setting and asks
 * FreeNear for a replacement close by. NamePortHolder comes second, because it takes the port from
 * the address PortIssue stored in the issue. Both read addresses through the same two parsing
 * helpers.
 */
#include "internal/portowner/issue.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <re2/re2.h>
#include <utility>

#include "internal/text/text.h"

namespace ostrel::portowner {
namespace {

// The four listen settings, in the order they are examined.
std::array<std::pair<std::string_view, const std::string*>, 4> ListenSettings(
    const profile::Profile& p) {
  // The pairs point into p, so the result must not outlive the profile.
  return {{{"listen", &p.listen},
           {"browser_listen", &p.browser_listen},
           {"socks_listen", &p.socks_listen},
           {"http_listen", &p.http_listen}}};
}

// Host and port at the last colon, brackets removed.
std::optional<std::pair<std::string, std::string>> SplitLast(std::string_view addr) {
  // The last colon, because an IPv6 host has its own: "[::1]:7900" gives "::1" and "7900".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<int> PortOf(std::string_view addr) {
  auto hp = SplitLast(addr);
  if (!hp || !text::IsDecimal(hp->second)) return std::nullopt;
  auto n = text::ParseInt(hp->second);
  // Port 0 passes here; Listening later turns it down as out of range.
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// Opens and at once closes a TCP listener on host:port.
bool CanListen(const std::string& host, int port) {
  // The answer holds only for the moment of the probe, since the port is given up again before
  // returning.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // With AI_PASSIVE a null host means the wildcard address, which is what an address like ":7890"
  // asks for.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0) {
    return false;
  }
  bool ok = false;
  if (list != nullptr) {
    // Only the first resolved address is tried.
    int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Both calls count: on Linux two SO_REUSEADDR sockets can bind the same port while neither
      // listens, and then the clash shows only at listen.
      ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace

std::optional<api::StartIssue> PortIssue(std::string_view error_text, const profile::Profile& p) {
  // Compiled once, on the first call. The partial match lets other words stand before "listen
  // tcp", and the group takes all up to ": bind:", colons included.
  static const RE2 kBusy(
      R"(listen tcp ([^ ]+?): bind: (?:address already in use|Only one usage of each socket address))");
  std::string busy;
  if (!RE2::PartialMatch(error_text, kBusy, &busy)) {
    if (error_text.find("address already in use") == std::string_view::npos &&
        error_text.find("Only one usage of each socket address") == std::string_view::npos) {
      return std::nullopt;
    }
    // The text says that an address is busy but not which one, so the main listen setting is
    // assumed.
    busy = p.listen;
  }
  api::StartIssue issue;
  issue.reason = "port_in_use";
  issue.listen = busy;
  for (const auto& [key, value] : ListenSettings(p)) {
    // Compared as plain text, first match in setting order. Unset settings are passed over, or an
    // empty busy address would match them. Without a match the issue still goes out, with setting
    // and free_listen empty.
    if (!value->empty() && *value == busy) {
      issue.setting = std::string(key);
      issue.free_listen = FreeNear(busy, p);
      break;
    }
  }
  return issue;
}

std::string FreeNear(std::string_view busy, const profile::Profile& p) {
  auto hp = SplitLast(busy);
  auto port = PortOf(busy);
  if (!hp || !port) return {};
  const std::string& host = hp->first;
  // Starts one above the busy port and stops at whichever limit comes first: 65500 tries 65501 to
  // 65535, not the full 50.
  for (int candidate = *port + 1; candidate <= *port + 50 && candidate <= 65535; ++candidate) {
    std::string text = std::to_string(candidate);
    // Checked apart from the probe, as a port meant for another setting can look free while
    // nothing listens on it yet.
    if (OstrelPort(p, text)) continue;
    if (!CanListen(host, candidate)) continue;
    // SplitLast took the brackets off; an IPv6 host needs them back to be a valid address.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + text;
    return host + ":" + text;
  }
  return {};
}

bool OstrelPort(const profile::Profile& p, std::string_view port) {
  for (const auto& [key, value] : ListenSettings(p)) {
    auto colon = value->rfind(':');
    // Text against text, so "07890" is not "7890". A setting without a colon has no port and
    // matches nothing, not even an empty port.
    if (colon != std::string::npos && std::string_view(*value).substr(colon + 1) == port) {
      return true;
    }
  }
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{};
  struct stat sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique only within its device, so both must agree.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void NamePortHolder(api::StartIssue& issue, const std::string& app_exe, const Options& opts) {
  auto port = PortOf(issue.listen);
  if (!port) return;
  auto owner = Listening(*port, opts);
  if (!owner) return;
  issue.holder_pid = owner->pid;
  issue.holder_name = owner->Name();
  std::string self = app_exe;
  if (self.empty()) {
    std::error_code ec;
    // If the link cannot be read, self stays empty and holder_ostrel comes out false.
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  // The own pid is ruled out first: a port held by this very process does not mean that another
  // copy is running.
  issue.holder_ostrel = owner->pid != ::getpid() && !owner->exe.empty() && !self.empty() &&
                        SameFile(owner->exe, self);
}

}  // namespace ostrel::portowner
