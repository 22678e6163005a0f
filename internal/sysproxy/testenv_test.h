#ifndef OSTREL_INTERNAL_SYSPROXY_TESTENV_TEST_H_
#define OSTREL_INTERNAL_SYSPROXY_TESTENV_TEST_H_

// Test helpers for code that drives the desktop tools: environment
// variables set for one test, fake tools on a private PATH, and a test run
// again in a child under a session bus of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "internal/sysproxy/sysproxy.h"

namespace ostrel::sysproxy::testenv {

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, std::optional<std::string> v) {
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The installed program's path, or empty.
inline std::string Need(const std::string& name) {
  auto p = LookPath(name);
  return p ? *p : std::string();
}

// A fake tool: a shell script `name` in `bin`; answers its path.
inline std::string WriteTool(const std::filesystem::path& bin, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(bin);
  auto path = bin / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Whether this process runs inside the bus that RerunUnderBus made.
inline bool InOwnBus() { return std::getenv("OSTREL_SYSPROXY_IN_BUS") != nullptr; }

// Runs the test `filter` of this program again in a child under
// dbus-run-session and expects it to pass; skips when dbus-run-session is
// missing.
inline void RerunUnderBus(Env& env, const std::string& filter) {
  std::string runner = Need("dbus-run-session");
  if (runner.empty()) GTEST_SKIP() << "dbus-run-session is not installed (dbus)";
  env.Set("OSTREL_SYSPROXY_IN_BUS", "1");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto out = RunCommand(runner, {"--", self, "--gtest_filter=" + filter}, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

}  // namespace ostrel::sysproxy::testenv

#endif  // OSTREL_INTERNAL_SYSPROXY_TESTENV_TEST_H_
