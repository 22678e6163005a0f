#ifndef OSTREL_INTERNAL_CLI_DISPATCH_TESTING_H_
#define OSTREL_INTERNAL_CLI_DISPATCH_TESTING_H_

// Pieces the front end's tests share: flag records, a small command
// table, environments with set flags, and captured descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/output.h"

namespace ostrel::cli::testing {

inline FlagSpec Flag(std::string name, FlagKind kind, std::string usage = "usage text", bool required = false,
                     std::string default_value = {}, std::vector<std::string> enums = {}) {
  return FlagSpec{std::move(name), kind, std::move(usage), required, std::move(default_value), std::move(enums)};
}

inline Command Row(std::string noun, std::string verb, std::string summary, std::vector<FlagSpec> flags = {}) {
  Command c;
  c.noun = std::move(noun);
  c.verb = std::move(verb);
  c.summary = std::move(summary);
  c.flags = std::move(flags);
  return c;
}

// A small table with the shapes the front end handles: a verb-less row,
// aliases, required flags of each kind, enums, on-off flags, dry runs, a
// noun outside the help groups and a name longer than the help column.
inline std::vector<Command> SmallTable() {
  std::vector<Command> t;
  t.push_back(Row("status", "", "everything at a glance", {Flag("brief", FlagKind::kBool, "leave out members")}));
  t.push_back(Row("node", "list", "the lines",
                  {Flag("q", FlagKind::kString, "only names with this text"),
                   Flag("limit", FlagKind::kInt, "at most this many", false, "20")}));
  t.back().example = "ostrel node list --limit 1";
  t.back().examples = {"ostrel node list --q a"};
  t.push_back(Row("node", "remove", "remove lines", {Flag("name", FlagKind::kStrings, "a line's name", true)}));
  t.back().dry_run = true;
  t.push_back(Row("conn", "list", "open connections"));
  t.back().aliases = {"connection list"};
  t.push_back(Row("conn", "close", "close a connection", {Flag("id", FlagKind::kString, "its id", true)}));
  t.back().aliases = {"connection close"};
  t.back().dry_run = true;
  t.push_back(
      Row("settings", "set", "change settings",
          {Flag("allow-lan", FlagKind::kOnOff, "let the LAN in"),
           Flag("accent", FlagKind::kString, "colour", false, {}, {"mist", "sage"}),
           Flag("dns", FlagKind::kStrings, "servers"), Flag("tag", FlagKind::kStrings, "tags", false, {}, {"a", "b"}),
           Flag("must", FlagKind::kOnOff, "a required switch", true)}));
  t.back().dry_run = true;
  t.push_back(Row("override", "move", "move an override", {Flag("to", FlagKind::kInt, "new place", true)}));
  t.push_back(Row("rule", "list", "the rules"));
  t.push_back(Row("version", "", "print the version"));
  t.push_back(Row("helper", "status", "the helper"));
  t.push_back(Row("zeta", "odd", "a noun no group names"));
  t.push_back(Row("profile", "import-clash-and-more-words", "a long name"));
  t.push_back(Row("schema", "", "describe the commands",
                  {Flag("command", FlagKind::kString, "one command"), Flag("noun", FlagKind::kString, "one noun"),
                   Flag("brief", FlagKind::kBool, "names only")}));
  return t;
}

// An environment holding the given cells, as the dispatcher fills it.
inline Env EnvWith(const std::vector<FlagSpec>& flags, const std::vector<std::string>& args, int stdin_fd = 0) {
  FlagSet set;
  for (const auto& f : flags) set.Define(f.name, f.kind, f.default_value);
  auto rest = set.Parse(args);
  EXPECT_TRUE(rest.has_value()) << (rest ? "" : rest.error());
  Env env("", stdin_fd, 1, true);
  set.Fill(env);
  return env;
}

// A temporary file standing in for a descriptor whose text the test reads.
class Capture {
 public:
  Capture() {
    char path[] = "/tmp/ostrel-cli-capture-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// A terminal: the pseudo-terminal's far side is the descriptor handed out
// (in raw mode, so text passes unchanged); the near side is read.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return slave_; }
  std::string Text() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace ostrel::cli::testing

#endif  // OSTREL_INTERNAL_CLI_DISPATCH_TESTING_H_
