/*
 * Finds the process that listens on a TCP port and derives a name to show for it. Listening checks
 * the range, asks lsof and turns to /proc only when that gives no owner. The /proc way has two
 * steps: the socket tables give the inodes of listening sockets, then the descriptors of each
 * process are searched for one of them. Failures on the way mean "not found" or an empty path
 * rather than an error.
 */
#include "internal/portowner/owner.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/netinfo/netinfo.h"
#include "internal/strfmt/format.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/text/text.h"

namespace ostrel::portowner {
namespace {

namespace fs = std::filesystem;

// Bounds the wait for a hanging lsof; after it the /proc way still gets its turn.
constexpr std::chrono::milliseconds kLsofDeadline{2000};

std::string DefaultLsof() {
  // PATH goes first; the fixed places help when PATH leaves them out.
  if (auto p = sysproxy::LookPath("lsof")) return *p;
  std::error_code ec;
  for (const char* p : {"/usr/bin/lsof", "/usr/sbin/lsof"}) {
    if (fs::exists(p, ec)) return p;
  }
  return {};
}

std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  // Reads the link's text without resolving it, which matters for sockets: their descriptor links
  // say "socket:[4242]", and no such file exists.
  auto t = fs::read_symlink(link, ec);
  return ec ? std::string() : t.string();
}

// The fields are views into the line and are valid only until it changes.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::IsAsciiSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !text::IsAsciiSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The last element of a slash path, trailing slashes ignored.
std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// The folder holding the last element: "/" at the top, "." without one.
std::string_view Dir(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string_view Ext(std::string_view base) {
  // The dot is part of the result: "tool.exe.bak" gives ".bak", so Name leaves that file name
  // whole.
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

std::string Owner::Name() const {
  if (exe.empty()) return {};
  std::string path = exe;
  for (char& c : path) {
    // Lets the slash helpers read Windows paths too: C:\Tools\Foo.EXE ends up as "Foo".
    if (c == '\\') c = '/';
  }
  // Climbs from the file towards the root, so the innermost bundle wins.
  // /opt/Foo.app/Contents/MacOS/foo passes MacOS and Contents, then stops at Foo.app. Dir ends in
  // "/" or ".", which ends the loop.
  for (std::string_view p = path; p != "/" && p != "." && !p.empty(); p = Dir(p)) {
    std::string_view base = Base(p);
    if (Ext(base) == ".app") return std::string(base.substr(0, base.size() - 4));
  }
  std::string_view base = Base(path);
  if (text::AsciiEqualFold(Ext(base), ".exe")) base.remove_suffix(4);
  return std::string(base);
}

std::optional<Owner> ViaLsof(int port, const Options& opts) {
  std::string lsof = opts.find_lsof ? opts.find_lsof() : DefaultLsof();
  if (lsof.empty()) return std::nullopt;
  // -F prints one field per line, led by its letter: p for the pid, c for the command. -nP leaves
  // out host and port name lookups.
  std::string out = netinfo::RunCommand(
      lsof, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpc"}, kLsofDeadline, {});
  std::optional<int> pid;
  std::optional<std::string> command;
  for (auto line : text::SplitLines(out)) {
    if (!pid && line.starts_with('p')) {
      auto n = text::ParseInt(line.substr(1));
      // A bad pid becomes 0 rather than staying unset, so a later process is not taken in its
      // place; the check below then gives up.
      pid = n && *n > 0 && *n <= std::numeric_limits<int>::max() ? static_cast<int>(*n) : 0;
    } else if (!command && line.starts_with('c')) {
      command = std::string(line.substr(1));
    }
  }
  if (!pid || *pid <= 0) return std::nullopt;
  std::string exe = LinkTarget(fs::path(opts.proc_root) / std::to_string(*pid) / "exe");
  // The link of another user's process is often unreadable, so the command name stands in for the
  // path.
  if (exe.empty()) exe = command.value_or("");
  return Owner{*pid, std::move(exe)};
}

std::optional<Owner> ViaProc(int port, const Options& opts) {
  std::string hex;
  // The tables write ports as four upper-case hex digits: 7890 is 1ED2.
  text::AppendHex(hex, static_cast<unsigned long>(port), 4);
  hex = text::AsciiUpper(hex);
  std::set<std::string> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(fs::path(opts.proc_root) / table);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > 64 * 1024) continue;
      auto f = Fields(line);
      // Field 3 is the state, with 0A for listening, and field 9 the inode. The heading row drops
      // out here too, as its field 3 is "st".
      if (f.size() <= 9 || f[3] != "0A") continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos || f[1].substr(colon + 1) != hex) continue;
      // Built in the form of a descriptor link's target, so the search below can compare whole
      // strings. This also copies the inode out before the line is overwritten.
      sockets.insert("socket:[" + std::string(f[9]) + "]");
    }
  }
  if (sockets.empty()) return std::nullopt;

  std::error_code ec;
  std::vector<std::string> pids;
  // The error_code forms do not throw when the listing fails part way.
  for (fs::directory_iterator it(opts.proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::IsDecimal(name)) pids.push_back(std::move(name));
  }
  // Text order, so "12" comes before "3". It fixes which process is named when several share one
  // socket, as after a fork.
  std::sort(pids.begin(), pids.end());
  for (const auto& pid : pids) {
    fs::path proc = fs::path(opts.proc_root) / pid;
    std::error_code fd_ec;
    // A process that has ended or may not be inspected sets fd_ec, and the search moves on to the
    // next.
    for (fs::directory_iterator it(proc / "fd", fd_ec), end; !fd_ec && it != end;
         it.increment(fd_ec)) {
      if (!sockets.contains(LinkTarget(it->path()))) continue;
      auto n = text::ParseInt(pid);
      if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) break;
      return Owner{static_cast<int>(*n), LinkTarget(proc / "exe")};
    }
  }
  return std::nullopt;
}

std::optional<Owner> Listening(int port, const Options& opts) {
  // ViaLsof and ViaProc do not check the range themselves.
  if (port < 1 || port > 65535) return std::nullopt;
  if (auto o = ViaLsof(port, opts)) return o;
  return ViaProc(port, opts);
}

}  // namespace ostrel::portowner
