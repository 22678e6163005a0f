#include "cmd/ostrel-app/clash_links.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "cmd/ostrel-app/app_routes.h"
#include "internal/failure/try.h"
#include "internal/instance/instance.h"
#include "internal/safefile/safefile.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = 64 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

fs::path EntryPath() { return DataHome() / "applications" / std::string(kClashDesktopID); }

// Fails when xdg-mime is not found as well as when it runs and fails.
failure::Result<std::string> XdgMime(const std::vector<std::string>& args) {
  OSTREL_TRY_ASSIGN(std::string tool, sysproxy::LookPath("xdg-mime"));
  return sysproxy::RunCommand(tool, args, sysproxy::kDefaultDeadline);
}

}  // namespace

fs::path DataHome() {
  if (std::string d = Env("XDG_DATA_HOME"); !d.empty()) return d;
  return fs::path(Env("HOME")) / ".local" / "share";
}

fs::path ConfigHome() {
  if (std::string d = Env("XDG_CONFIG_HOME"); !d.empty()) return d;
  return fs::path(Env("HOME")) / ".config";
}

// A reader undoes two layers: the string value's escapes, where two backslashes mean one, then the
// quoted argument's, where a backslash protects the next character. So $ is written as two
// backslashes and $, which turns into one backslash and $, then $. A backslash itself needs four.
// A percent sign is doubled because a single one starts a field code.
std::string QuoteExec(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The %u is added outside the quotes and not through QuoteExec, which would double its percent
// sign.
std::string ClashDesktopEntry(std::string_view program) {
  return "[Desktop Entry]\nType=Application\nName=Ostrel\nIcon=dev.ostrel.app\nNoDisplay=true\nExec=" +
         QuoteExec(program) + " %u\nMimeType=" + std::string(kClashKey) + ";\n";
}

// Section headers are not looked at, so `key` lines are edited in every section. For example,
// "key=ours;other.desktop" becomes "key=other.desktop;".
failure::Status DropFromMimeapps(const fs::path& file, std::string_view key, std::string_view id) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file has nothing to drop and is a success; a failed existence check is not.
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return failure::Ok();
    return failure::Fail("read " + file.string() + ": cannot open it");
  }
  std::vector<std::string> lines;
  bool changed = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return failure::Fail("read " + file.string() + ": a line is longer than 64 KiB");
    const auto eq = line.find('=');
    if (eq == std::string::npos || Trim(std::string_view(line).substr(0, eq)) != key) {
      lines.push_back(std::move(line));
      continue;
    }
    std::vector<std::string> keep;
    bool had = false;
    std::stringstream items(line.substr(eq + 1));
    for (std::string item; std::getline(items, item, ';');) {
      item = Trim(item);
      if (item == id) had = true;
      if (item.empty() || item == id) continue;
      keep.push_back(item);
    }
    // The id was not in this line, so it is kept as read, not in the rebuilt form.
    if (!had) {
      lines.push_back(std::move(line));
      continue;
    }
    changed = true;
    if (keep.empty()) continue;
    std::string joined(key);
    joined += "=";
    for (const auto& k : keep) joined += k + ";";
    lines.push_back(std::move(joined));
  }
  // A read error ends the loop just as the end of the file does. Without this check the lines read
  // so far would replace the whole file.
  if (in.bad()) return failure::Fail("read " + file.string() + ": read error");
  if (!changed) return failure::Ok();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  // The user's own file: replaced whole through a sibling, mode kept.
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return safefile::WriteFile(file, out, {.mode = mode, .atomic = true, .sync = true});
}

bool ClashSystem::Supported() { return static_cast<bool>(sysproxy::LookPath("xdg-mime")); }

// The refresh of the entry is a side effect, and its failure does not fail the query.
failure::Result<std::string> ClashSystem::Current() {
  auto out = XdgMime({"query", "default", std::string(kClashKey)});
  if (!out) return failure::Fail("xdg-mime query: " + out.error().message);
  std::string cur = Trim(*out);
  // A moved executable is picked up while the entry is ours.
  if (cur == kClashDesktopID) (void)WriteEntry(false);
  return cur;
}

// Our own id is given as empty, so it does not pass for an earlier handler. Restore skips its
// xdg-mime step when `previous` is empty.
failure::Result<std::string> ClashSystem::Snapshot() {
  auto cur = Current();
  if (!cur) return cur;
  return *cur == kClashDesktopID ? std::string() : *cur;
}

// Without `force` an existing entry is updated but none is created. An entry that cannot be read
// counts as absent.
failure::Status ClashSystem::WriteEntry(bool force) {
  const fs::path path = EntryPath();
  std::string old;
  bool exists = false;
  if (auto data = safefile::ReadFile(path)) {
    old = std::move(*data);
    exists = true;
  }
  if (!exists && !force) return failure::Ok();
  // Inside an AppImage the running executable lies on a temporary mount, so the image file's own
  // path is used.
  std::string program = Env("APPIMAGE");
  if (program.empty()) program = instance::SelfExe();
  if (program.empty()) return failure::Fail("cannot find this program's executable");
  const std::string text = ClashDesktopEntry(program);
  // Current gets here on each query while the entry is ours; an unchanged text stops before the
  // write and the database update.
  if (exists && text == old) return failure::Ok();
  OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(path.parent_path(), 0755));
  OSTREL_RETURN_IF_ERROR(safefile::WriteFile(path, text, {.mode = 0644}));
  if (auto tool = sysproxy::LookPath("update-desktop-database")) {
    (void)sysproxy::RunCommand(*tool, {path.parent_path().string()}, sysproxy::kDefaultDeadline);
  }
  return failure::Ok();
}

// The entry comes first, so the id handed to xdg-mime names an existing file. If xdg-mime then
// fails, the entry is removed again.
failure::Status ClashSystem::TakeOver() {
  OSTREL_RETURN_IF_ERROR(WriteEntry(true));
  if (auto set = XdgMime({"default", std::string(kClashDesktopID), std::string(kClashKey)}); !set) {
    std::error_code ec;
    fs::remove(EntryPath(), ec);
    return failure::Fail("xdg-mime could not set the handler: " + set.error().message);
  }
  return failure::Ok();
}

// Later steps run even when an earlier one failed; the messages are collected and returned
// together, one per line.
failure::Status ClashSystem::Restore(const std::string& previous) {
  std::vector<std::string> failed;
  if (!previous.empty()) {
    if (auto set = XdgMime({"default", previous, std::string(kClashKey)}); !set) {
      failed.push_back("xdg-mime default " + previous + ": " + set.error().message);
    }
  }
  for (const fs::path& f : {ConfigHome() / "mimeapps.list", DataHome() / "applications" / "mimeapps.list"}) {
    if (auto st = DropFromMimeapps(f, kClashKey, kClashDesktopID); !st) failed.push_back(st.error().message);
  }
  std::error_code ec;
  fs::remove(EntryPath(), ec);
  if (ec) failed.push_back("remove " + EntryPath().string() + ": " + ec.message());
  if (failed.empty()) return failure::Ok();
  std::string all;
  for (const auto& f : failed) all += (all.empty() ? "" : "\n") + f;
  return failure::Fail(all);
}

// The task and the manager use `sys` by reference, so it must outlive them. On the early return m_
// stays invalid, which M() turns into null.
ClashLinks::ClashLinks(const std::string& home, clashlink::System* sys, clashlink::Manager::LogFn log) {
  if (home.empty() || sys == nullptr) return;
  m_ = std::async(std::launch::async, [path = (fs::path(home) / "clash-links.json").string(), sys,
                                       log = std::move(log)]() mutable -> std::shared_ptr<clashlink::Manager> {
         return clashlink::Manager::Open(std::move(path), *sys, std::move(log));
       }).share();
}

clashlink::Manager* ClashLinks::M() const { return m_.valid() ? m_.get().get() : nullptr; }

bool ClashLinks::Supported() const { return M() != nullptr && M()->Supported(); }

bool ClashLinks::On() const { return Supported() && M()->On(); }

bool ClashLinks::Routes(const httpserve::Request& r, httpserve::ResponseWriter& w) {
  if (r.path != "/v1/app/clash-links" || (r.method != "GET" && r.method != "PUT")) return false;
  auto answer = [&](int status, std::optional<api::Error> e = {}) {
    // Keys in byte order.
    tree::Tree out = tree::Tree::object();
    const bool sup = Supported();
    if (e) {
      out["error"] = e->code;
      out["message"] = e->message;
    }
    // After a failed switch the answer still carries the state the manager reports. Without
    // support there is none to report, so a 409 leaves `on` out.
    if (!e || (status == 409 && sup)) out["on"] = sup && M()->On();
    if (e) out["retryable"] = false;
    if (!e) out["supported"] = sup;
    WriteAppJSON(w, status, out);
  };
  if (r.method == "GET") {
    answer(200);
    return true;
  }
  auto body = DecodeAppJSON(r);
  if (!body) {
    WriteAppError(w, 400, api::NewError(api::kBadRequest, body.error().message));
    return true;
  }
  if (!Supported()) {
    answer(409, api::NewError(api::kUnavailable, std::string(clashlink::kUnsupported)));
    return true;
  }
  // Only a boolean true under "on" switches on; {} and {"on":1} both switch off.
  bool on = false;
  if (body->is_object()) {
    auto it = body->find("on");
    on = it != body->end() && it->is_boolean() && it->get<bool>();
  }
  if (auto st = M()->Set(on); !st) {
    answer(409, api::NewError(api::kUnavailable, st.error().message));
    return true;
  }
  answer(200);
  return true;
}

}  // namespace ostrel::app
