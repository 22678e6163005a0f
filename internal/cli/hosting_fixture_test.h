#ifndef OSTREL_INTERNAL_CLI_HOSTING_FIXTURE_TEST_H_
#define OSTREL_INTERNAL_CLI_HOSTING_FIXTURE_TEST_H_

// What the hosting tests share: the handlers registered before the table
// is first built, a command run against a data folder, and pipes as
// standard input.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/hosting.h"

namespace ostrel::cli::testing {

using commands::testing::FakeService;
using commands::testing::Flags;

// Registers the hosting handlers once, before anything builds the table.
inline void UseHosting() {
  static const bool done = [] {
    RegisterHosting();
    return true;
  }();
  (void)done;
}

// Runs the row `name` with `flags` on the data folder `home`.
inline api::Result<Value> RunIn(const std::string& home, std::string_view name, const Flags& flags,
                                int stdin_fd = -1, int stdout_fd = -1) {
  UseHosting();
  const Command* row = FakeService::FindRow(name);
  EXPECT_NE(row, nullptr) << name;
  if (row == nullptr) return std::unexpected(api::NewError(api::kInternal, "no row"));
  Env env = FakeService::MakeEnv(*row, home, flags, stdin_fd, stdout_fd);
  core::Context ctx;
  return row->run(ctx, env);
}

// The read end of a pipe that holds `text` and then ends.
class InputPipe {
 public:
  explicit InputPipe(std::string_view text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~InputPipe() { ::close(fd_); }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A text renderer's output.
inline std::string Render(const HumanFunc& human, const Value& v) {
  std::string out;
  human(out, v);
  return out;
}

}  // namespace ostrel::cli::testing

#endif  // OSTREL_INTERNAL_CLI_HOSTING_FIXTURE_TEST_H_
