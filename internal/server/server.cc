/*
 * Plans, carries out and inspects a systemd service install. The planning functions query the
 * machine through System and queue their changes as closures, which Execute later runs in order
 * against whichever System it is given. The unit file doubles as the record of the install: Unit
 * writes a Config into it, and ParseUnit reads that Config back for upgrades, uninstalls and
 * status, so the two must change together. A mark file in the home plays a similar part, telling a
 * later install or purge that the folder came from MakeHome. RealSystem supplies the operations on
 * a live machine, mostly through descriptors and renames so that links and half-written files do
 * little harm.
 */
#include "internal/server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/helper/helper.h"
#include "internal/helper/inputs.h"
#include "internal/helper/paths.h"
#include "internal/helper/run.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::server {

namespace {

namespace fs = std::filesystem;
using helper::CleanPath;
using helper::JoinPath;
using helper::SysFail;
using strfmt::Sprintf;

constexpr std::string_view kDocs = "https://ostrel.dev/docs/linux-server";

std::unexpected<failure::Error> Invalid(std::string message) {
  return failure::Fail(std::move(message), failure::kInvalid);
}

// Shared by paths and the web address, hence the brackets and colon for hosts such as [::1]:9099.
// Whitespace and quotes are refused because Unit writes the values unquoted and ParseUnit splits
// ExecStart at whitespace. "%" may pass since Unit escapes it. An empty string is refused.
bool PathChars(std::string_view s) {
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._/:[]%-").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return !s.empty();
}

// Compares whole strings, so "/var/lib" matches while "/var/lib/ostrel" does not. A spelling such
// as "/var/lib/" would slip past, which is why Validate demands a clean path before asking.
bool IsSystemDir(std::string_view p) {
  static constexpr std::string_view kDirs[] = {"/",     "/bin",  "/boot", "/dev",  "/etc",      "/home", "/lib",
                                               "/lib64", "/opt", "/proc", "/root", "/run",      "/sbin", "/srv",
                                               "/sys",  "/tmp",  "/usr",  "/usr/local", "/var", "/var/lib"};
  for (auto d : kDirs) {
    if (d == p) return true;
  }
  return false;
}

// The first character may not be a digit or "-"; a leading dash would make useradd or userdel read
// the name as an option. Root is refused because the service is meant to run under an account of
// its own.
bool ValidUser(std::string_view u) {
  if (u.empty() || u.size() > 32 || u == "root") return false;
  if (!(std::islower(static_cast<unsigned char>(u[0])) || u[0] == '_')) return false;
  for (char c : u.substr(1)) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

std::string Nologin(System& sys) {
  for (const char* p : {"/usr/sbin/nologin", "/sbin/nologin"}) {
    if (sys.Exists(p)) return p;
  }
  return "/bin/false";
}

// Whether `path` lies inside `dir` (lexically).
bool Within(const std::string& path, const std::string& dir) {
  const std::string p = CleanPath(path), d = CleanPath(dir);
  // The character after the prefix must be a slash, or "/opt/app2/x" would count as inside
  // "/opt/app". With d = "/" the prefix already ends in the slash, so p[1] is not checked.
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && (d == "/" || p[d.size()] == '/'));
}

// Fills only the empty fields. On an upgrade `base` is the installed Config, so options not given
// again keep their installed values instead of falling back to the defaults.
Config WithDefaults(Config c, const Config& base) {
  if (c.bin.empty()) c.bin = base.bin;
  if (c.home.empty()) c.home = base.home;
  if (c.user.empty()) c.user = base.user;
  if (c.web_addr.empty()) c.web_addr = base.web_addr;
  return c;
}

// Keeps empty pieces: "a\n" gives "a" and "", and an empty input gives one empty piece. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Unlike SplitOn, runs of whitespace give no empty words, so blank input yields an empty vector.
// The results are views into `s`.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The program and arguments are copied into the closure because it runs long after the planning
// function has returned. A successful command's output is dropped; a failure is passed on to
// Execute.
Step RunStep(std::string what, std::string detail, std::string program, std::vector<std::string> args) {
  return Step{std::move(what), std::move(detail), [program, args](System& s) -> failure::Status {
                OSTREL_RETURN_IF_ERROR(s.Run(program, args));
                return {};
              }};
}

}  // namespace

failure::Error ErrNeedPassword() {
  return failure::Error{std::string(kNeedPassword), "the web UI listens beyond this machine, so it needs a password", {}};
}

failure::Error ErrNoSystemd() {
  return failure::Error{std::string(kNoSystemd),
                        "this system does not run systemd; start `ostrel --home <dir> daemon run --web-addr "
                        "<address:port>` with your init system instead",
                        {}};
}

Config Default() { return Config{"/usr/local/bin/ostrel", "/var/lib/ostrel", "ostrel", "127.0.0.1:9099"}; }

// Checks run in a fixed order and the first problem is returned. The path loop must come before
// IsSystemDir, which relies on a clean spelling: "/var/lib/" is already refused here because
// CleanPath changes it.
failure::Status Config::Validate() const {
  for (const auto& [name, value] : {std::pair{"bin", &bin}, std::pair{"home", &home}}) {
    if (value->empty() || value->front() != '/' || CleanPath(*value) != *value || !PathChars(*value)) {
      return Invalid(Sprintf("--%s must be a clean absolute path without spaces or quotes: %q", name, *value));
    }
  }
  if (IsSystemDir(home)) {
    return Invalid(Sprintf("--home %s is a system folder; use a folder of its own, such as %s", home, "/var/lib/ostrel"));
  }
  if (!ValidUser(user)) return Invalid(Sprintf("--user must be a system user name other than root: %q", user));
  auto hp = netaddr::SplitHostPort(web_addr);
  if (!PathChars(web_addr) || !hp || hp->port.empty()) {
    return Invalid(Sprintf("--web-addr must be address:port or interface:port: %q", web_addr));
  }
  return {};
}

// Decides whether PlanInstall insists on a password. A host that is neither "localhost" nor an IP,
// such as an interface name, counts as reachable from outside, as does an address that does not
// split.
bool Loopback(std::string_view addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  auto ip = netaddr::Addr::Parse(hp->host);
  return ip && ip->IsLoopback();
}

// The values go in unquoted, which relies on Validate having refused whitespace and quotes. User=
// and the ExecStart options must keep the form ParseUnit looks for, or later upgrades and
// uninstalls will not recognise the service.
std::string Unit(const Config& c) {
  const std::string bin = helper::EscapeSpecifiers(c.bin), home = helper::EscapeSpecifiers(c.home), user = helper::EscapeSpecifiers(c.user),
                    addr = helper::EscapeSpecifiers(c.web_addr);
  std::string u;
  // Must stay the very first text: ParseUnit rejects a unit that does not start with it.
  u += std::string(kOwnershipMark) + "\n";
  u += "[Unit]\n";
  u += "Description=Ostrel proxy (web UI on " + addr + ")\n";
  u += "Documentation=" + std::string(kDocs) + "\n";
  u += "Wants=network-online.target\nAfter=network-online.target\n\n";
  u += "[Service]\nType=simple\n";
  u += "User=" + user + "\nGroup=" + user + "\n";
  u += "ExecStart=" + bin + " --home " + home + " daemon run --web-addr " + addr + " --server\n";
  u += "Restart=on-failure\nRestartSec=5\nUMask=0077\n";
  u += "Environment=HOME=" + home + "\nWorkingDirectory=" + home + "\n\n";
  u += "# Hardening: the daemon needs its home, the network and nothing else.\n";
  u += "NoNewPrivileges=yes\nCapabilityBoundingSet=\nAmbientCapabilities=\nProtectSystem=strict\n";
  // ProtectSystem=strict makes nearly the whole file system read-only for the service, so without
  // this exception the daemon could not write to its own home.
  u += "ReadWritePaths=" + home + "\n";
  u += "ProtectHome=yes\nPrivateTmp=yes\nPrivateDevices=yes\nProtectKernelTunables=yes\nProtectKernelModules=yes\n";
  u += "ProtectKernelLogs=yes\nProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n";
  u += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\nRestrictNamespaces=yes\nRestrictRealtime=yes\n";
  u += "RestrictSUIDSGID=yes\nLockPersonality=yes\nSystemCallArchitectures=native\nSystemCallFilter=@system-service\n\n";
  u += "[Install]\nWantedBy=multi-user.target\n";
  return u;
}

// Reads back what Unit wrote, giving nothing when the mark or one of the four values is missing.
// The values are not run through Validate, so a unit edited by hand can carry others than install
// would accept; callers that delete things check again.
std::optional<Config> ParseUnit(std::string_view text) {
  if (!text.starts_with(kOwnershipMark)) return std::nullopt;
  Config c;
  for (auto raw : SplitOn(text, '\n')) {
    auto line = text::TrimSpace(raw);
    // Splits at the first "=" only, so "Environment=HOME=/x" has the key "Environment" and the
    // value "HOME=/x".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "User") c.user = helper::UnescapeSpecifiers(value);
    if (key != "ExecStart") continue;
    auto words = Words(value);
    if (words.empty()) continue;
    c.bin = helper::UnescapeSpecifiers(words[0]);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--home") c.home = helper::UnescapeSpecifiers(words[i + 1]);
      if (words[i] == "--web-addr") c.web_addr = helper::UnescapeSpecifiers(words[i + 1]);
    }
  }
  if (c.bin.empty() || c.home.empty() || c.user.empty() || c.web_addr.empty()) return std::nullopt;
  return c;
}

std::optional<Config> Installed(System& sys) {
  auto text = sys.ReadFile(std::string(kUnitPath));
  if (!text) return std::nullopt;
  return ParseUnit(*text);
}

// Changes nothing itself; it only queries `sys` and queues steps. The early errors leave the plan
// without steps, while the missing-password error comes last, so that plan is complete and the
// caller can ask for a password and plan again.
Planned PlanInstall(System& sys, const InstallRequest& req) {
  Planned out;
  Plan& plan = out.plan;
  const std::string unit_path(kUnitPath);
  auto existing = sys.ReadFile(unit_path);
  // A unit that cannot be parsed is treated as someone else's and never overwritten.
  if (existing && !ParseUnit(*existing)) {
    out.error = Invalid(Sprintf("%s exists and was not written by Ostrel; remove or rename it first", unit_path)).error();
    return out;
  }
  auto installed = existing ? ParseUnit(*existing) : std::nullopt;
  plan.upgrade = installed.has_value();
  // Precedence is request, then installed unit, then defaults. With a service on port 8000 and a
  // request naming only a new user, the port stays 8000.
  plan.config = WithDefaults(req.config, installed ? *installed : Default());
  const Config& c = plan.config;
  if (auto v = c.Validate(); !v) {
    out.error = v.error();
    return out;
  }
  // A folder that is already someone's (a user's home, /usr/local/bin)
  // would be handed to the service user, and a purge would delete it.
  // Only root can look into another user's home; a real install runs as
  // root and plans again.
  if (sys.Root() && !sys.EmptyDir(c.home) && !sys.Exists(JoinPath(c.home, kHomeMark))) {
    out.error = Invalid(Sprintf("--home %s is a folder with files that install did not make; choose a new folder, "
                                "such as %s",
                                c.home, "/var/lib/ostrel"))
                    .error();
    return out;
  }
  plan.unit = Unit(c);
  // Must precede "prepare home", since MakeHome looks the user up to get its ids. useradd is told
  // not to create the home because MakeHome does that and leaves the mark.
  if (!sys.UserExists(c.user)) {
    plan.steps.push_back(RunStep("create user", c.user + " (system user, no login)", "useradd",
                                 {"--system", "--user-group", "--home-dir", c.home, "--no-create-home", "--shell",
                                  Nologin(sys), c.user}));
  }
  // `c` is a reference, but capturing it by value copies the whole Config, so the step does not
  // point into `out` after this function returns.
  plan.steps.push_back(Step{"prepare home", c.home + " (0700, owned by " + c.user + ")",
                            [c](System& s) { return s.MakeHome(c.home, c.user); }});
  // Nothing needs copying when the program already runs from its installed place. The comparison
  // is textual.
  if (req.exe != c.bin) {
    plan.steps.push_back(Step{"install binary", req.exe + " \u2192 " + c.bin,
                              [exe = req.exe, c](System& s) { return s.InstallBinary(exe, c.bin); }});
  }
  if (!req.password.empty()) {
    plan.steps.push_back(Step{"set web password", c.home + "/" + std::string(kPasswordFile),
                              [c, pw = req.password](System& s) -> failure::Status {
                                OSTREL_RETURN_IF_ERROR(s.SetWebPassword(c.home, pw));
                                // MakeHome runs a second time because the password is stored after
                                // the first pass; this hands whatever was written to the service
                                // user, who could otherwise be unable to read it.
                                return s.MakeHome(c.home, c.user);
                              }});
  }
  plan.steps.push_back(Step{"write unit", unit_path,
                            [unit = plan.unit, unit_path](System& s) { return s.WriteFile(unit_path, unit, 0644); }});
  // systemd keeps units in memory, so the reload has to come after the write and before enable and
  // restart, or those would act on the old text.
  plan.steps.push_back(RunStep("reload systemd", "systemctl daemon-reload", "systemctl", {"daemon-reload"}));
  plan.steps.push_back(RunStep("enable", "systemctl enable ostrel.service", "systemctl", {"enable", "ostrel.service"}));
  // "systemctl restart" also starts a stopped service, so one command serves both a first install
  // and an upgrade; only the step's name differs.
  plan.steps.push_back(RunStep(plan.upgrade ? "restart" : "start", "systemctl restart ostrel.service", "systemctl",
                               {"restart", "ostrel.service"}));
  // A password stored by an earlier install counts too, so an upgrade on a public address need not
  // set it again.
  plan.password_set = sys.Exists(JoinPath(c.home, kPasswordFile)) || !req.password.empty();
  const bool loopback = Loopback(c.web_addr);
  if (!plan.password_set && !loopback) {
    out.error = ErrNeedPassword();
    return out;
  }
  if (!loopback) {
    plan.warnings.push_back("the web UI is served over HTTPS with the service's own certificate on " + c.web_addr +
                            ": keep it on a trusted network. For a server on the internet, use --web-addr "
                            "127.0.0.1:9099 and an SSH tunnel or an HTTPS reverse proxy");
  }
  return out;
}

// The step order matters: the service is stopped while systemd still knows its unit, and its files
// and user go only after that. Without `purge` the home and user stay, and a warning says so.
failure::Result<Plan> PlanUninstall(System& sys, bool purge) {
  const std::string unit_path(kUnitPath);
  auto installed = Installed(sys);
  if (!installed) {
    if (sys.Exists(unit_path)) return Invalid(Sprintf("%s was not written by Ostrel; it is left alone", unit_path));
    return Invalid(Sprintf("no Ostrel service is installed (%s)", unit_path));
  }
  Plan plan;
  plan.config = *installed;
  const Config& c = plan.config;
  plan.steps.push_back(RunStep("stop and disable", "systemctl disable --now ostrel.service", "systemctl",
                               {"disable", "--now", "ostrel.service"}));
  plan.steps.push_back(Step{"remove unit", unit_path, [unit_path](System& s) { return s.Remove(unit_path); }});
  plan.steps.push_back(RunStep("reload systemd", "systemctl daemon-reload", "systemctl", {"daemon-reload"}));
  // A program at another path is left in place; only the default location is cleaned up.
  if (c.bin == Default().bin && sys.Exists(c.bin)) {
    plan.steps.push_back(Step{"remove binary", c.bin, [bin = c.bin](System& s) { return s.Remove(bin); }});
  }
  // Only a home the installer made is deleted.
  // Without root the mark may be out of sight: a dry run shows the step,
  // the real run (as root) decides.
  const bool own_home = !sys.Root() || sys.Exists(JoinPath(c.home, kHomeMark));
  // The system-folder check is repeated because this home comes from the unit text, which
  // ParseUnit does not validate. The root check on the user below is there for the same reason.
  if (purge && !IsSystemDir(c.home) && own_home) {
    plan.steps.push_back(Step{"remove home", c.home + " (profile, subscriptions, web password)",
                              [home = c.home](System& s) { return s.RemoveAll(home); }});
  }
  if (purge && sys.UserExists(c.user) && c.user != "root") {
    plan.steps.push_back(RunStep("remove user", c.user, "userdel", {c.user}));
  }
  if (!purge) {
    plan.warnings.push_back("kept " + c.home + " (profile, subscriptions, web password) and the user " + c.user +
                            "; --purge removes them");
  } else if (!own_home && !IsSystemDir(c.home)) {
    plan.warnings.push_back("kept " + c.home + ": install did not make it");
  }
  return plan;
}

// Earlier steps are not undone when one fails. The error is copied and only its message rewritten,
// so its other fields, such as the code, still reach the caller.
failure::Status Execute(System& sys, const Plan& plan) {
  for (const auto& step : plan.steps) {
    if (auto s = step.action(sys); !s) {
      failure::Error e = s.error();
      e.message = Sprintf("%s (%s): %s", step.what, step.detail, e.message);
      return failure::Fail(std::move(e));
    }
  }
  return {};
}

Status GetStatus(System& sys) {
  Status st;
  auto installed = Installed(sys);
  if (!installed) return st;
  st.installed = true;
  st.config = *installed;
  const Config& c = st.config;
  // "systemctl is-active" exits with a failure for a stopped service yet still prints the state.
  // Run turns that output into the error message, so both branches yield a word such as "active"
  // or "inactive". The is-enabled query below works alike.
  if (auto a = sys.Run("systemctl", {"is-active", "ostrel.service"})) st.active = std::string(text::TrimSpace(*a));
  else st.active = std::string(text::TrimSpace(a.error().message));
  if (auto e = sys.Run("systemctl", {"is-enabled", "ostrel.service"})) st.enabled = std::string(text::TrimSpace(*e));
  else st.enabled = std::string(text::TrimSpace(e.error().message));
  if (sys.Exists(c.home)) {
    const bool set = sys.Exists(JoinPath(c.home, kPasswordFile));
    // The home is 0700, so without root a password file may merely be out of sight. A "no" is
    // therefore reported only as root; otherwise the field stays unset, meaning unknown.
    if (set || sys.Root()) st.password_set = set;
  }
  // The service user owns its home: a program there (or one others can
  // write) is never run by this command, which may run as root.
  if (!Within(c.bin, c.home) && sys.TrustedProgram(c.bin)) {
    if (auto v = sys.Run(c.bin, {"version"})) st.version = ParseVersion(*v);
  }
  return st;
}

failure::Status NeedSystemd(System& sys) {
  if (sys.Systemd()) return {};
  return failure::Fail(ErrNoSystemd());
}

// Text without the key comes back whole, trimmed. {"version": "1.2"} leaves "1.2"} with its quotes
// after the key; the opening quote is stripped and the next quote or brace ends the result, giving
// 1.2.
std::string ParseVersion(std::string_view text) {
  auto t = text::TrimSpace(text);
  constexpr std::string_view kKey = "\"version\":";
  auto at = t.find(kKey);
  if (at == std::string_view::npos) return std::string(t);
  auto rest = text::TrimSpace(t.substr(at + kKey.size()));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  auto end = rest.find_first_of("\"}");
  return std::string(rest.substr(0, end));
}

// --- RealSystem ---

bool RealSystem::Exists(const std::string& path) {
  // stat follows links, and any failure counts as missing: a dangling link or a folder the caller
  // may not search also gives false. This is why the planners consult Root() before trusting a
  // "no".
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies to a file beside the target and renames it into place. The rename stays within one
// folder, so it replaces the target in one step: a failed copy leaves the old program intact, and
// a running one can be replaced.
failure::Status RealSystem::InstallBinary(const std::string& source, const std::string& target) {
  helper::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysFail("open", source, errno);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return failure::Fail(Sprintf("mkdir %s: %s", fs::path(target).parent_path().string(), ec.message()));
  const std::string tmp = target + ".new";
  helper::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.get() < 0) return SysFail("open", tmp, errno);
  auto copied = helper::CopyAll(in.get(), out.get(), tmp);
  // Closing can report a write error that came late, so its result counts as part of the copy.
  // Release gives up ownership first, so the descriptor is not closed twice.
  if (copied && ::close(out.Release()) != 0) copied = SysFail("close", tmp, errno);
  if (!copied) {
    ::unlink(tmp.c_str());
    return copied;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // errno is saved because the unlink that follows may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return SysFail("rename", target, e);
  }
  return {};
}

namespace {

// Hands every entry below the open folder `fd` to uid:gid, never following
// a link: a link the service user swaps in is re-owned itself, not its
// target.
failure::Status ChownTree(int fd, const std::string& path, uid_t uid, gid_t gid) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and `fd` stays usable
  // for the calls below. Release comes only after success; until then the Fd still closes it. Both
  // share one read position, so `fd` should not have been listed before.
  helper::Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return SysFail("opendir", path, errno);
  dup.Release();
  failure::Status result;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    int r;
    do {
      r = ::fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      result = SysFail("chown", child, errno);
      break;
    }
    // Opening doubles as the type test: a plain file or a link fails with ENOTDIR or ELOOP and
    // needs no descent. Working from `fd` rather than the full path means that a parent renamed
    // meanwhile cannot redirect the walk; `child` serves only for messages.
    helper::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP) continue;
      result = SysFail("open", child, errno);
      break;
    }
    if (auto s = ChownTree(sub.get(), child, uid, gid); !s) {
      result = s;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

// Can be repeated on an existing home, and the install plan does so after storing a password.
// Later steps work on the open descriptor, so the folder that was checked is the one that is
// changed.
failure::Status RealSystem::MakeHome(const std::string& folder, const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwnam_r returns 0 with a null result when the user does not exist, so both must be checked.
  // The strings in `pw` live in `buf`; only the numeric ids are kept.
  if (int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found); rc != 0 || found == nullptr) {
    return failure::Fail("user: unknown user " + user);
  }
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  std::error_code ec;
  // Must be read before create_directories, after which the folder always exists.
  const bool fresh = !fs::exists(fs::symlink_status(folder, ec));
  fs::create_directories(folder, ec);
  if (ec) return failure::Fail(Sprintf("mkdir %s: %s", folder, ec.message()));
  // The folders above are resolved; the home itself must not be a link.
  const std::string clean = CleanPath(folder);
  // The parent is taken from the text: "/var/lib/ostrel" gives "/var/lib", which realpath then
  // resolves. The last component is left out so that a link there is still seen by the open below
  // and refused by O_NOFOLLOW.
  char* parent_real = ::realpath(CleanPath(clean + "/..").c_str(), nullptr);
  if (parent_real == nullptr) return SysFail("realpath", clean, errno);
  const std::string parent = parent_real;
  std::free(parent_real);
  OSTREL_TRY_ASSIGN(helper::Fd above, helper::OpenDirectoryTree(parent, false));
  const std::string leaf = fs::path(clean).filename().string();
  helper::Fd home(::openat(above.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (home.get() < 0) return SysFail("open", folder, errno);
  if (::fchmod(home.get(), 0700) != 0) return SysFail("chmod", folder, errno);
  // A folder that already held files gets no mark, so a purge run as root will not delete it. The
  // mark is made before the ownership pass so that ChownTree hands it over with the rest.
  if (fresh || EmptyDir(folder)) {
    helper::Fd mark(::openat(home.get(), std::string(kHomeMark).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (mark.get() < 0) return SysFail("create", JoinPath(folder, kHomeMark), errno);
  }
  int r;
  do {
    r = ::fchown(home.get(), uid, gid);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return SysFail("chown", folder, errno);
  return ChownTree(home.get(), folder, uid, gid);
}

failure::Result<std::string> RealSystem::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysFail("open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

failure::Status RealSystem::Remove(const std::string& path) {
  // A file that is already gone counts as removed, so an uninstall that stopped halfway can get
  // past this step when run again. A link is removed itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysFail("remove", path, errno);
  return {};
}

failure::Status RealSystem::RemoveAll(const std::string& path) {
  std::error_code ec;
  // A missing path is not an error here, and links inside the tree are removed without touching
  // what they point to.
  fs::remove_all(path, ec);
  if (ec) return failure::Fail(Sprintf("remove %s: %s", path, ec.message()));
  return {};
}

bool RealSystem::Root() { return ::geteuid() == 0; }

// On failure the trimmed output becomes the error message, which GetStatus depends on to read
// service states. Problem() fills in when the tool printed nothing. A tool gets at most two
// minutes.
failure::Result<std::string> RealSystem::Run(const std::string& program, const std::vector<std::string>& args) {
  helper::ToolRun run = helper::RunTool(program, args, std::chrono::minutes(2));
  if (run.ok()) return run.output;
  auto out = text::TrimSpace(run.output);
  return failure::Fail(out.empty() ? run.Problem() : std::string(out));
}

failure::Status RealSystem::SetWebPassword(const std::string& home, const std::string& password) {
  // The hook is optional in the constructor, and calling an empty std::function would throw.
  if (!set_password_) return failure::Fail("no password store");
  return set_password_(home, password);
}

bool RealSystem::Systemd() { return helper::OnPath("systemctl") && helper::Systemd(); }

bool RealSystem::UserExists(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  return ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// Writes beside the target and renames, so readers see either the old file or the new one. A
// leftover temporary is unlinked first because O_EXCL refuses an existing name; creating it anew
// also makes `mode` apply, less the umask.
failure::Status RealSystem::WriteFile(const std::string& path, const std::string& data, int mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  helper::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return SysFail("open", tmp, errno);
  if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::close(fd.Release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysFail("write", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysFail("rename", path, e);
  }
  return {};
}

// Looks at the path itself without following it, so a link gives false even when it points to an
// empty folder. A plain file gives false as well.
bool RealSystem::EmptyDir(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

// Links are resolved first, so the walk sees real entries only. For "/usr/local/bin/ostrel" it
// checks the file, then /usr/local/bin, /usr/local, /usr and /. The folders matter because whoever
// can write to one could swap the program inside it.
bool RealSystem::TrustedProgram(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string p = real;
  std::free(real);
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (p == "/") return true;
    p = CleanPath(p + "/..");
  }
}

failure::Result<std::shared_ptr<void>> RealSystem::LockInstalls(const std::string& path) {
  return helper::LockExclusive(path);
}

}  // namespace ostrel::server
