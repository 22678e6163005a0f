#ifndef OSTREL_INTERNAL_CLI_COMMANDS_FAKE_SERVICE_TEST_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_FAKE_SERVICE_TEST_H_

// A stand-in service for handler tests: a loopback HTTP server and a
// temporary data folder whose daemon.json points at it. It records every
// request and answers canned JSON per "METHOD path".
//
//   FakeService svc;
//   svc.Answer("GET /v1/nodes", R"({"nodes":[]})");
//   auto v = svc.Run("node list", {{"group", "HK"}});
//   EXPECT_EQ(svc.Last().target, "/v1/nodes?group=HK");
//
// `Run` builds the Env the dispatcher would (every flag of the row at its
// default, the given ones parsed by kind and marked given) and calls the
// row's handler from the command table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/cli/dispatch.h"
#include "internal/core/context.h"
#include "internal/httpserve/server.h"
#include "internal/tree/tree.h"

#include <nlohmann/json.hpp>

namespace ostrel::cli::commands::testing {

inline constexpr std::string_view kFakeToken = "fake-token";

// One request as the service saw it.
struct Recorded {
  std::string method;
  std::string path;    // without the query
  std::string query;   // without "?"
  std::string target;  // path and query as sent
  std::string body;
  std::string Line() const { return method + " " + target; }
};

// A flag as typed: name without dashes and its value in text form ("true"
// for a bool; one pair per value of a "strings" flag).
using Flags = std::vector<std::pair<std::string, std::string>>;

class FakeService {
 public:
  FakeService() {
    char dir[] = "/tmp/ostrel-cli-fake-XXXXXX";
    const char* made = ::mkdtemp(dir);
    EXPECT_NE(made, nullptr);
    home_ = made ? made : "";
    httpserve::Server::Options o;
    o.tcp = "127.0.0.1:0";
    o.workers = 2;
    auto s = httpserve::Server::Listen(
        o, [this](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context&) { Serve(r, w); });
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) server_ = std::move(*s);
    WriteEndpoint();
  }
  ~FakeService() {
    if (server_) server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& home() const { return home_; }
  std::string addr() const { return server_ ? server_->Addr() : ""; }

  // The answer to "METHOD path" (e.g. "GET /v1/status"); a key with a
  // query ("GET /v1/nodes?group=HK") wins over the bare path. Requests
  // nobody answered get 404 "not_found".
  void Answer(const std::string& method_path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[method_path] = {status, std::move(body)};
  }
  // An error answer in the service's envelope.
  void AnswerError(const std::string& method_path, int status, std::string_view code, std::string_view message) {
    tree::Tree t = {{"error", std::string(code)}, {"message", std::string(message)}, {"retryable", false}};
    Answer(method_path, tree::WriteJSON(t), status);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The last request; an empty record when none came.
  Recorded Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // Runs the handler of the table row `name` against this service.
  api::Result<Value> Run(std::string_view name, const Flags& flags, int stdin_fd = -1) const {
    const Command* row = FindRow(name);
    EXPECT_NE(row, nullptr) << "no row " << name;
    if (row == nullptr) return std::unexpected(api::NewError(api::kInternal, "no row"));
    Env env = MakeEnv(*row, home_, flags, stdin_fd);
    core::Context ctx;
    return row->run(ctx, env);
  }

  // The row of the command table with this name; nullptr when none.
  static const Command* FindRow(std::string_view name) {
    for (const Command& c : Table()) {
      if (c.Name() == name) return &c;
    }
    return nullptr;
  }

  // The Env the dispatcher builds for `row` with `flags` given.
  static Env MakeEnv(const Command& row, const std::string& home, const Flags& flags, int stdin_fd = -1,
                     int stdout_fd = -1) {
    Env env(home, stdin_fd, stdout_fd, false);
    std::map<std::string, Env::Cell, std::less<>> cells;
    for (const FlagSpec& f : row.flags) {
      Env::Cell c;
      c.kind = f.kind;
      switch (f.kind) {
        case FlagKind::kString:
          c.text = f.default_value;
          break;
        case FlagKind::kInt:
          c.number = ParseInt(f.default_value);
          break;
        case FlagKind::kBool:
          c.on = f.default_value == "true";
          break;
        case FlagKind::kStrings:
        case FlagKind::kOnOff:
          break;
      }
      cells[f.name] = c;
    }
    Env::Cell off;
    off.kind = FlagKind::kBool;
    if (row.dry_run) cells["dry-run"] = off;
    cells["help"] = off;
    cells["h"] = off;
    std::vector<std::string> given;
    for (const auto& [name, value] : flags) {
      auto it = cells.find(name);
      EXPECT_NE(it, cells.end()) << row.Name() << " has no flag --" << name;
      if (it == cells.end()) continue;
      Env::Cell& c = it->second;
      switch (c.kind) {
        case FlagKind::kString:
        case FlagKind::kOnOff:
          c.text = value;
          break;
        case FlagKind::kInt:
          c.number = ParseInt(value);
          break;
        case FlagKind::kBool:
          c.on = value == "true";
          break;
        case FlagKind::kStrings:
          c.list.push_back(value);
          break;
      }
      given.push_back(name);
    }
    for (auto& [name, cell] : cells) env.Define(name, cell);
    for (const std::string& name : given) env.MarkGiven(name);
    SplitEnumLists(row, env);
    return env;
  }

 private:
  struct Canned {
    int status = 200;
    std::string body;
  };

  static std::int64_t ParseInt(const std::string& s) {
    if (s.empty()) return 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    return end && *end == '\0' ? v : 0;
  }

  void WriteEndpoint() const {
    if (!server_) return;
    tree::Tree t = {{"addr", server_->Addr()},
                    {"token", std::string(kFakeToken)},
                    {"pid", static_cast<std::int64_t>(::getpid())}};
    const std::string path = home_ + "/daemon.json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = tree::WriteJSON(t);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0600);
  }

  void Serve(const httpserve::Request& r, httpserve::ResponseWriter& w) {
    Canned answer{404, {}};
    bool found = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({r.method, r.path, r.query, r.target, r.body});
      if (r.Header("Authorization") != "Bearer " + std::string(kFakeToken)) {
        answer = {401, R"({"error":"unauthorized","message":"missing or wrong token","retryable":false})"};
        found = true;
      }
      for (const std::string& key : {r.method + " " + r.target, r.method + " " + r.path}) {
        if (found) break;
        if (auto it = answers_.find(key); it != answers_.end()) {
          answer = it->second;
          found = true;
        }
      }
    }
    if (!found) {
      tree::Tree t = {{"error", std::string(api::kNotFound)},
                      {"message", "no canned answer for " + r.method + " " + r.target},
                      {"retryable", false}};
      answer.body = tree::WriteJSON(t);
    }
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(answer.status);
    w.Write(answer.body);
  }

  std::string home_;
  std::unique_ptr<httpserve::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, Canned> answers_;
  std::vector<Recorded> requests_;
};

// The text the table row's renderer makes of a recorded JSON answer.
inline std::string Human(std::string_view command, std::string_view json) {
  const Command* row = FakeService::FindRow(command);
  EXPECT_NE(row, nullptr) << "no row " << command;
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t) << (t ? "" : t.error().message);
  if (row == nullptr || !row->human || !t) return "<no renderer>";
  std::string out;
  row->human(out, Value::Json(std::move(*t)));
  return out;
}

// JSON texts equal as values, whatever the order of their keys.
inline ::testing::AssertionResult SameJSON(std::string_view got, std::string_view want) {
  if (got.empty() && want.empty()) return ::testing::AssertionSuccess();
  const auto g = nlohmann::json::parse(got, nullptr, false);
  const auto w = nlohmann::json::parse(want, nullptr, false);
  if (!g.is_discarded() && !w.is_discarded() && g == w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "body " << got << "\n want " << want;
}

// One command run against the fake service and the one request it must make.
struct CallCase {
  std::string command;
  Flags flags;
  std::string method;
  std::string target;  // path and query
  std::string body;    // JSON; empty: no body
  std::string answer = R"({"dry_run":false,"applied":true,"revision":"r2","changed":true,"summary":"done"})";
};

inline void ExpectCalls(FakeService& svc, const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    std::string trace = c.command;
    for (const auto& [k, v] : c.flags) trace += " --" + k + "=" + v;
    SCOPED_TRACE(trace);
    svc.Clear();
    const std::string path = c.target.substr(0, c.target.find('?'));
    svc.Answer(c.method + " " + path, c.answer);
    auto v = svc.Run(c.command, c.flags);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    const auto requests = svc.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_TRUE(SameJSON(requests[0].body, c.body));
  }
}

// A local refusal: the error, and no request made.
struct RefusalCase {
  std::string command;
  Flags flags;
  std::string code;
  std::string message;
  std::string suggestion;
};

inline void ExpectRefusals(FakeService& svc, const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    std::string trace = c.command;
    for (const auto& [k, v] : c.flags) trace += " --" + k + "=" + v;
    SCOPED_TRACE(trace);
    svc.Clear();
    auto v = svc.Run(c.command, c.flags);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, c.code);
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().suggestion, c.suggestion);
    EXPECT_EQ(svc.Count(), 0u);
  }
}

// A recorded answer from internal/cli/commands/testdata.
inline std::string TestData(const std::string& name) {
  const std::string path = std::string(OSTREL_TESTDATA_DIR) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace ostrel::cli::commands::testing

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_FAKE_SERVICE_TEST_H_
