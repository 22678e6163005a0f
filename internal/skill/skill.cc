/*
 * Installs one compiled-in text as SKILL.md in the skill folders of the known coding agents.
 * Install picks the agents, compares the file already there with the text, and calls MakeFolders
 * and then WriteGuide only if the file is missing or differs and this is no dry run. Agents are
 * handled one after another, and the first failure ends the run.
 */
#include "internal/skill/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/failure/try.h"

namespace ostrel::skill {

namespace {

namespace fs = std::filesystem;

struct Agent {
  std::string_view name;
  std::string_view top;     // the agent's own folder in the home
  std::string_view skills;  // its skill folder, under the home
};

// Found agents are installed and reported in this order.
constexpr std::array<Agent, 2> kAgents = {{
    {"claude", ".claude", ".claude/skills"},
    {"codex", ".codex", ".codex/skills"},
}};

// Reads errno, so it must come before any call that may change it. WriteGuide therefore builds its
// error before it closes the file.
std::string SysError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Every missing folder of `dir`, mode 0755.
failure::Status MakeFolders(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // EEXIST is accepted for a plain file too; the next step below that path then fails and
    // reports it.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return failure::Fail(SysError("mkdir", at.string()));
  }
  return {};
}

failure::Status WriteGuide(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure::Fail(SysError("open", path));
  std::string_view rest = Guide();
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write may take only part of the text, so the loop continues with the rest and retries an
    // interrupted call.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = failure::Fail(SysError("write", path));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) return failure::Fail(SysError("close", path));
  return {};
}

}  // namespace

failure::Result<std::vector<Installed>> Install(const std::string& home, const std::vector<std::string>& agents,
                                                bool dry_run) {
  std::vector<std::string> chosen = agents;
  // "all" is special only as the sole entry. Beside other names it is looked up like them and
  // fails as unknown.
  if (chosen.empty() || (chosen.size() == 1 && chosen[0] == "all")) {
    chosen.clear();
    for (const Agent& a : kAgents) {
      std::error_code ec;
      // Links are not followed, so a dangling link still counts as the agent's folder.
      if (fs::symlink_status(fs::path(home) / a.top, ec).type() != fs::file_type::not_found && !ec) {
        chosen.emplace_back(a.name);
      }
    }
    if (chosen.empty()) chosen.emplace_back("claude");
  }
  std::vector<Installed> done;
  for (const auto& name : chosen) {
    const Agent* agent = nullptr;
    for (const Agent& a : kAgents) {
      if (a.name == name) agent = &a;
    }
    if (agent == nullptr) return failure::Fail("unknown agent " + name + " (claude, codex or all)", kUnknownAgent);
    const fs::path dir = fs::path(home) / agent->skills / "ostrel";
    const std::string path = (dir / "SKILL.md").string();
    std::string status = "installed";
    if (std::ifstream in(path, std::ios::binary); in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // A file that cannot be read keeps "installed", so a real run still tries to write it and
      // returns that error.
      if (!in.bad() && !fs::is_directory(path)) status = bytes.str() == Guide() ? "unchanged" : "updated";
    }
    if (!dry_run && status != "unchanged") {
      OSTREL_RETURN_IF_ERROR(MakeFolders(dir));
      OSTREL_RETURN_IF_ERROR(WriteGuide(path));
    }
    done.push_back({name, path, std::move(status)});
  }
  return done;
}

}  // namespace ostrel::skill
