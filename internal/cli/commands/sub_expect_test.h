#ifndef OSTREL_INTERNAL_CLI_COMMANDS_SUB_EXPECT_TEST_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_SUB_EXPECT_TEST_H_

// What the handler tests of sub, profile, settings and app share: the
// registrars bound before the table is built, local time fixed to UTC, and
// checks of the one request a handler made.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands::testing {

// Registers the handlers under test once, before the first Table().
inline const bool kRegistered = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  RegisterSub();
  RegisterProfile();
  RegisterSettings();
  RegisterApp();
  return true;
}();

// The one request the handler made: "METHOD target" and the JSON body
// (compared as JSON, key order aside; "" for no body).
inline void ExpectOneRequest(const FakeService& svc, std::string_view line, std::string_view body) {
  auto got = svc.Requests();
  ASSERT_EQ(got.size(), 1u) << "want exactly one request " << line;
  EXPECT_EQ(got[0].Line(), line);
  if (body.empty()) {
    EXPECT_EQ(got[0].body, "");
    return;
  }
  auto want = nlohmann::json::parse(body, nullptr, false);
  auto have = nlohmann::json::parse(got[0].body, nullptr, false);
  ASSERT_FALSE(want.is_discarded()) << body;
  EXPECT_EQ(have, want) << "body: " << got[0].body;
}

// The text the row's renderer writes for a recorded answer.
inline std::string Render(std::string_view command, const std::string& json) {
  const Command* row = FakeService::FindRow(command);
  EXPECT_NE(row, nullptr);
  if (row == nullptr || !row->human) return "<no renderer>";
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  std::string out;
  row->human(out, Value::Json(t ? *t : tree::Tree()));
  return out;
}

// A pipe whose read end holds `text` (closed after it), for stdin.
class StdinPipe {
 public:
  explicit StdinPipe(std::string_view text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  ~StdinPipe() { ::close(read_); }
  int fd() const { return read_; }

 private:
  int read_ = -1;
};

}  // namespace ostrel::cli::commands::testing

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_SUB_EXPECT_TEST_H_
