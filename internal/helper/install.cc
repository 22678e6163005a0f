// Installing the helper as a systemd unit, removing it, and asking for the
// administrator password through polkit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/helper/helper.h"
#include "internal/helper/inputs.h"
#include "internal/helper/paths.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace ostrel::helper {

namespace {

namespace fs = std::filesystem;

// A label names folders under /run, /var/lib and /usr/local/lib: it must
// stay one plain path element.
failure::Status CheckLabel(std::string_view label) {
  // A leading dot is refused, which rules out "." and ".."; a slash fails the character test
  // below. "dev.ostrel.helper" passes, while "../../home/alice" fails on its first character, and
  // so does an empty label.
  bool ok = !label.empty() && label.front() != '.' && label.size() <= 128;
  for (char c : label) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  }
  if (!ok) return failure::Fail(strfmt::Sprintf("helper label %q must be letters, digits, '.', '_' or '-'", label), failure::kInvalid);
  return {};
}

// Uses lstat, so a symlink counts as existing even when its target is gone. Any lstat failure, not
// just a missing path, reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `dir` (0755, with parents) and marks it as the installer's; an
// existing non-empty folder without the mark is refused.
failure::Status MakeOwnFolder(const std::string& dir) {
  std::error_code ec;
  const std::string mark = JoinPath(dir, kMadeMark);
  // symlink_status does not follow links, so a symlink to a folder is not taken for a folder here;
  // it falls to the branch below and is refused.
  if (fs::is_directory(fs::symlink_status(dir, ec))) {
    // An empty folder without the mark is adopted, since there is nothing in it to lose. A folder
    // that already has the mark passes whatever it holds, which lets a repeated install through.
    if (!Exists(mark) && !fs::is_empty(dir, ec)) {
      return failure::Fail(strfmt::Sprintf("%s exists and was not made by the helper installer; remove it first", dir),
                           failure::kInvalid);
    }
  } else if (Exists(dir)) {
    return failure::Fail(dir + " exists and is not a folder", failure::kInvalid);
  }
  fs::create_directories(dir, ec);
  if (ec) return failure::Fail(strfmt::Sprintf("mkdir %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  // There is no O_EXCL, so a second install just reopens the mark it left before. O_NOFOLLOW makes
  // the open fail if the mark is a symlink.
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysFail("create", mark, errno);
  ::close(fd);
  return {};
}

// Removes a folder the installer made; one without the mark is kept.
failure::Status RemoveOwnFolder(const std::string& dir, bool everything) {
  // Without `everything`, the mark goes first because it would itself keep the folder from being
  // empty; the outcome is not reported, as leftover files are a reason to keep the folder. With
  // `everything`, the whole tree goes and a failure is returned. A missing folder counts as
  // success.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
  if (!Exists(JoinPath(dir, kMadeMark))) return {};
  if (everything) {
    fs::remove_all(dir, ec);
  } else {
    fs::remove(JoinPath(dir, kMadeMark), ec);
    fs::remove(dir, ec);  // only when empty
    return {};
  }
  if (ec) return failure::Fail(strfmt::Sprintf("remove %s: %s", dir, ec.message()));
  return {};
}

// A file that is already gone is a success, which is what lets Uninstall run twice.
failure::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysFail("remove", path, errno);
  return {};
}

// Puts InstallRoot in front of each path by plain concatenation; while it is empty the paths stay
// as they are. The braces fill the fields by position: socket, dir, binary, unit.
Paths Rooted(const Paths& p) {
  return Paths{InstallRoot + p.socket, InstallRoot + p.dir, InstallRoot + p.binary, InstallRoot + p.unit};
}

// Purely textual: "/a/b/c" becomes "/a/b/c/..", which cleans to "/a/b". No symlink is resolved.
std::string DirOf(const std::string& path) { return CleanPath(path + "/.."); }

// A file that cannot be opened reads as empty text, so Install sees a missing unit as different
// from the new one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Copies `from` into a fresh 0700 folder under `base`, exclusively; the
// copy's path. Nobody but this user can put another file in its place.
failure::Result<std::string> FreshCopy(const std::string& from, const std::string& base, const std::string& name) {
  std::error_code ec;
  fs::create_directories(base, ec);
  // mkdtemp replaces the X's in place, so after the call `tmpl` names the real folder. Every later
  // failure removes that folder, and on success the caller must do so.
  std::string tmpl = JoinPath(base, "ostrel-install-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return SysFail("mkdtemp", base, errno);
  const std::string target = JoinPath(tmpl, name);
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) {
    fs::remove_all(tmpl, ec);
    return SysFail("open", from, errno);
  }
  Fd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (dst.get() < 0) {
    int e = errno;
    fs::remove_all(tmpl, ec);
    return SysFail("create", target, e);
  }
  auto copied = CopyAll(src.get(), dst.get(), target);
  // Closing by hand catches write errors that are reported only at close. Release gives up
  // ownership first, so the Fd does not close the same descriptor again.
  if (copied && ::close(dst.Release()) != 0) copied = SysFail("close", target, errno);
  if (!copied) {
    fs::remove_all(tmpl, ec);
    return std::unexpected(copied.error());
  }
  return target;
}

// A relative or empty TMPDIR is ignored, because the resulting path must not depend on the working
// directory.
std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t == '/' ? std::string(t) : std::string("/tmp");
}

std::mutex polkit_mu;  // one polkit install at a time in this process

// Copies the program, has the copy run its own "helper install" through RunPkexec, then deletes
// the copy's folder before looking at the outcome, so success, cancel and failure all clean up
// alike.
failure::Status PolkitInstall(const std::string& exe, std::string_view label, const std::string& copy_base) {
  std::lock_guard lock(polkit_mu);
  auto slash = exe.rfind('/');
  const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  // The copy keeps the program's base name. A path ending in a slash leaves that name empty, and
  // joining an empty name would give the folder itself, hence the fallback.
  OSTREL_TRY_ASSIGN(std::string copy, FreshCopy(exe, copy_base, name.empty() ? "ostrel" : name));
  // The elevated child runs as root and could not tell who asked, so the caller's real uid is
  // passed along as the owner.
  const std::string uid = std::to_string(::getuid());
  ToolRun run = RunPkexec({copy, "helper", "install", "--label", std::string(label), "--owner-uid", uid});
  std::error_code ec;
  fs::remove_all(DirOf(copy), ec);
  if (run.ok()) return {};
  // Exit codes mean something only if the tool started and ended by itself. 126 is a dismissed
  // dialog and 127 a missing authorization; other codes fall through to the tool's trimmed output,
  // or to Problem() when it printed nothing.
  if (run.start_error.empty() && !run.signaled) {
    if (run.exit_code == 126) return failure::Fail("cancelled: the helper was not installed", failure::kCanceled);
    if (run.exit_code == 127) {
      return failure::Fail(strfmt::Sprintf("could not ask for the administrator password (no polkit agent?); run "
                                           "`sudo %s helper install` in a terminal",
                                           name));
    }
  }
  std::string out(text::TrimSpace(run.output));
  return failure::Fail("installing the helper: " + (out.empty() ? run.Problem() : out));
}

}  // namespace

// Reads the kernel's link to the running program; a failure gives an empty string.
std::string SelfExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

failure::Status RunSystemctlTool(const std::vector<std::string>& args) {
  ToolRun run = RunTool("systemctl", args, std::chrono::seconds(30));
  if (run.ok()) return {};
  return failure::Fail(strfmt::Sprintf("systemctl %s: %s: %s", text::Join(args, " "), run.Problem(),
                                       std::string(text::TrimSpace(run.output))));
}

// Text without blanks, quotes or backslashes comes back unchanged. Otherwise it is wrapped in
// double quotes, with a backslash before each inner double quote or backslash. A single quote
// forces the wrapping but needs no backslash inside it.
std::string SystemdQuote(std::string_view text) {
  if (text.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Install compares this text with the unit on disk to decide on a daemon-reload, so equal
// arguments must give equal text. Percent signs are doubled in the label, binary and home, as
// systemd would expand them as specifiers: label "a%nb" is written "a%%nb".
std::string UnitFile(std::string_view label, std::string_view binary, std::string_view home, int owner_uid) {
  const std::string l = EscapeSpecifiers(label);
  std::string u;
  u += "[Unit]\n";
  u += "Description=Ostrel Helper (" + l + "): enhanced mode for Ostrel\n";
  u += "After=network.target\n\n";
  u += "[Service]\n";
  u += "ExecStart=" + EscapeSpecifiers(SystemdQuote(binary)) + " helper run --label " + l + " --owner-uid " +
       std::to_string(owner_uid) + "\n";
  u += "Restart=always\nRestartSec=2\n";
  u += "Environment=HOME=" + EscapeSpecifiers(home) + "\n";
  u += "StateDirectory=" + l + "\n";
  u += "# The helper needs root for the virtual network interface and routes. It\n";
  u += "# writes only its own folder and its socket; the owner's home is read-only.\n";
  u += "NoNewPrivileges=yes\nProtectSystem=full\nProtectHome=read-only\nPrivateTmp=yes\n\n";
  u += "[Install]\nWantedBy=multi-user.target\n";
  return u;
}

// Writes a temporary file beside `to` and renames it over the target. Being in the same folder,
// the rename replaces the name in one step: a reader finds the old binary or the complete new one,
// and a failure before it leaves the old one in place.
failure::Status CopyRootOwned(const std::string& from, const std::string& to) {
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return SysFail("open", from, errno);
  // The pid does not tell threads of one process apart; Install's lock keeps them from sharing
  // this name.
  const std::string tmp = to + ".new." + std::to_string(::getpid());
  Fd dst(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (dst.get() < 0) return SysFail("open", tmp, errno);
  auto copied = CopyAll(src.get(), dst.get(), tmp);
  if (copied && ::close(dst.Release()) != 0) copied = SysFail("close", tmp, errno);
  if (!copied) {
    ::unlink(tmp.c_str());
    return copied;
  }
  int r;
  do {
    // Ownership changes before the rename, so the final path never shows the new file under
    // another owner.
    r = ::chown(tmp.c_str(), 0, 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // errno is kept first because unlink may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return SysFail("chown", tmp, e);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysFail("rename", to, e);
  }
  return {};
}

// Checks come before any change on disk, and the label is checked before paths are built from it.
// Folders, binary and unit must then be in place before systemd is told to use them.
failure::Status Install(std::string_view label, int owner_uid) {
  if (::geteuid() != 0) return failure::Fail("installing the Ostrel Helper needs administrator rights");
  const std::string self = OwnExecutable();
  if (self.empty()) return failure::Fail("cannot find this program's own executable");
  OSTREL_RETURN_IF_ERROR(CheckLabel(label));
  const Paths p = Rooted(PathsFor(label));
  if (owner_uid <= 0) return failure::Fail("owner uid is required", failure::kInvalid);
  if (!Systemd()) {
    return failure::Fail(
        "this system does not run systemd, so the Ostrel Helper cannot be installed as a service; run `sudo ostrel "
        "helper run` and keep it running instead",
        failure::kUnsupported);
  }
  // Two installs of one label never share the temporary copy or the unit.
  std::error_code ec;
  // The lock file sits next to the helper's folder, not in it, so the parent must exist first, and
  // the lock cannot make that folder look like someone else's. `lock` holds until the function
  // returns, systemctl calls included.
  fs::create_directories(DirOf(p.dir), ec);
  OSTREL_TRY_ASSIGN(auto lock, LockExclusive(p.dir + ".install.lock"));
  OSTREL_RETURN_IF_ERROR(MakeOwnFolder(DirOf(p.binary)));
  OSTREL_RETURN_IF_ERROR(MakeOwnFolder(p.dir));
  OSTREL_RETURN_IF_ERROR(CopyRootOwned(self, p.binary));
  // The unit gets the paths without InstallRoot, as the service will see them. The old text must
  // be read before the stream below truncates the file.
  const std::string unit = UnitFile(label, PathsFor(label).binary, PathsFor(label).dir, owner_uid);
  const std::string old = ReadAll(p.unit);
  fs::create_directories(DirOf(p.unit), ec);
  {
    std::ofstream out(p.unit, std::ios::binary | std::ios::trunc);
    out << unit;
    // Closing flushes the buffer, so the check that follows also catches a write that fails late.
    out.close();
    if (!out) return SysFail("write", p.unit, errno);
    ::chmod(p.unit.c_str(), 0644);
  }
  const std::string name = std::string(label) + ".service";
  if (unit != old) OSTREL_RETURN_IF_ERROR(RunSystemctl({"daemon-reload"}));
  OSTREL_RETURN_IF_ERROR(RunSystemctl({"enable", name}));
  // A restart, not a start: a running helper would otherwise go on with the old binary, even when
  // the unit text has not changed.
  OSTREL_RETURN_IF_ERROR(RunSystemctl({"restart", name}));
  return {};
}

// The service is stopped while its unit still exists, and systemd reloads once the unit is gone.
// Both results are ignored so that uninstalling with nothing installed succeeds. The state folder
// is removed with its contents, but only if it has the mark.
failure::Status Uninstall(std::string_view label) {
  if (::geteuid() != 0) return failure::Fail("removing the Ostrel Helper needs administrator rights");
  OSTREL_RETURN_IF_ERROR(CheckLabel(label));
  const Paths p = Rooted(PathsFor(label));
  const std::string name = std::string(label) + ".service";
  const bool systemd = Systemd();
  if (systemd) (void)RunSystemctl({"disable", "--now", name});
  OSTREL_RETURN_IF_ERROR(RemoveFile(p.unit));
  if (systemd) (void)RunSystemctl({"daemon-reload"});
  OSTREL_RETURN_IF_ERROR(RemoveFile(p.binary));
  OSTREL_RETURN_IF_ERROR(RemoveFile(p.socket));
  (void)RemoveOwnFolder(DirOf(p.binary), false);
  OSTREL_RETURN_IF_ERROR(RemoveOwnFolder(p.dir, true));
  (void)RemoveFile(p.dir + ".install.lock");
  return {};
}

failure::Status InstallWithPolkit(const std::string& exe, std::string_view label) {
  return PolkitInstall(exe, label, TempBase());
}

failure::Status InstallHelperLinux() {
  const bool preview = version::kFlavour == std::string_view("preview");
  const std::string_view kHelperCLIName = preview ? "ostrel-preview" : "ostrel";
  const std::string_view kHelperCacheFolder = kHelperCLIName;
  const std::string_view kHelperLabel = preview ? "dev.ostrel.helper.preview" : "dev.ostrel.helper";
  if (!Systemd()) {
    return failure::Fail(
        "this system does not run systemd: run `sudo ostrel helper run` in a terminal and keep it running",
        failure::kUnsupported);
  }
  const std::string self = OwnExecutable();
  if (self.empty()) return failure::Fail("cannot find this program's own executable");
  // The CLI, not the desktop app, is what gets installed, so it must lie in the app's own folder.
  const std::string cli = JoinPath(DirOf(self), kHelperCLIName);
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0) return failure::Fail("the app has no ostrel CLI next to it to install the helper from");
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && *appimage != '\0') {
    // The AppImage's mount is this user's alone: root reads the copy.
    std::string cache;
    // Only absolute values count. With XDG_CACHE_HOME unset and HOME=/home/u, the base becomes
    // /home/u/.cache/ostrel/helper-install, or the same under ostrel-preview for the preview
    // flavour.
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x == '/') {
      cache = x;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
      cache = JoinPath(h, ".cache");
    } else {
      return failure::Fail("cannot find the user's cache folder");
    }
    const std::string base = JoinPath(JoinPath(cache, kHelperCacheFolder), "helper-install");
    std::error_code ec;
    fs::create_directories(base, ec);
    ::chmod(base.c_str(), 0700);
    return PolkitInstall(cli, kHelperLabel, base);
  }
  return InstallWithPolkit(cli, kHelperLabel);
}

}  // namespace ostrel::helper
