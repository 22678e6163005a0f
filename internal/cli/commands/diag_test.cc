// The diagnostics export against a stand-in service: the checks made before
// any request, the file written, and the summary lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::Human;

// Reads raw bytes, so it serves for the zip as well. A file that cannot be opened gives an empty
// string, which makes the searches below fail.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One log line and two events, so swapped counts would show. The log text holds "<", ">" and "&"
// to test the escaping.
constexpr char kReport[] =
    R"({"generated_at":"2025-12-31T23:59:59Z","version":"v9","logs":[{"id":1,"time":"2025-12-31T23:59:58Z",)"
    R"("level":"info","source":"ostrel","text":"a <b> & c"}],"events":[{"time":"2025-12-31T23:59:58Z",)"
    R"("kind":"select","text":"x"},{"time":"2025-12-31T23:59:58Z","kind":"select","text":"y"}]})";

// The profile limits are tried just outside the range, at 61 and below it at -1. "/tmp/r.JSON"
// shows that the check ignores case.
TEST(DiagExport, RefusalsBeforeAnyRequest) {
  struct Case {
    testing::Flags flags;
    std::string message;
  };
  const Case cases[] = {
      {{{"profile", "61"}}, "--profile 61: use 1 to 60 seconds"},
      {{{"profile", "-1"}}, "--profile -1: use 1 to 60 seconds"},
      {{{"profile", "5"}, {"output", "-"}}, "--profile adds files to the .zip report"},
      {{{"profile", "5"}, {"output", "/tmp/r.JSON"}}, "--profile adds files to the .zip report"},
  };
  for (const Case& c : cases) {
    FakeService svc;
    // With an answer ready, a request sent by mistake would succeed and be caught by the checks
    // below, not hidden behind a service error.
    svc.Answer("GET /v1/diagnostics", kReport);
    auto v = svc.Run("diag export", c.flags);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().code, "bad_request");
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(svc.Count(), 0u) << c.message;
  }
}

// The steps share one service. Clear resets the request count between them, while the report
// answer stays in place, which the later runs depend on.
TEST(DiagExport, WritesJSONOrZipAndRefusesOtherNamesAfterTheReport) {
  FakeService svc;
  svc.Answer("GET /v1/diagnostics", kReport);
  const fs::path dir = svc.home();
  // Any case of ".json" writes JSON with the markup characters escaped.
  auto v = svc.Run("diag export", {{"output", (dir / "r.JSON").string()}});
  ASSERT_TRUE(v) << v.error().message;
  const std::string json = ReadText((dir / "r.JSON").string());
  EXPECT_NE(json.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("}\n"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "r.JSON").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  svc.Clear();
  v = svc.Run("diag export", {{"output", (dir / "report.txt").string()}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "--output \"" + (dir / "report.txt").string() + "\": the report is a .zip or a .json file");
  EXPECT_EQ(svc.Count(), 1u);  // refused after the report was fetched
  EXPECT_FALSE(fs::exists(dir / "report.txt"));

  // A dry run with a profile records nothing and writes nothing.
  svc.Clear();
  v = svc.Run("diag export", {{"output", (dir / "r.zip").string()}, {"profile", "15"}, {"dry-run", "true"}});
  ASSERT_TRUE(v);
  // Only the report was requested; a second call would mean the profile had been recorded.
  EXPECT_EQ(svc.Count(), 1u);
  EXPECT_FALSE(fs::exists(dir / "r.zip"));
  std::string out;
  FakeService::FindRow("diag export")->human(out, *v);
  // The match stops before the size, which depends on how the zip is packed.
  EXPECT_TRUE(out.starts_with("would write " + (dir / "r.zip").string() + " (zip, ")) << out;
  EXPECT_NE(out.find("): 1 log lines, 2 events; no passwords, UUIDs, tokens or subscription URLs\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nwith 15s of CPU profile (cpu.pprof) and the goroutine stacks (goroutines.txt): code "
                     "locations only\n"),
            std::string::npos);

  // With a profile the stack dump and the profile join the zip.
  svc.Clear();
  svc.Answer("GET /v1/diagnostics/profile", R"({"seconds":2,"goroutines":"thread 1","cpu":"AAE="})");
  v = svc.Run("diag export", {{"output", (dir / "p.zip").string()}, {"profile", "2"}});
  ASSERT_TRUE(v) << v.error().message;
  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The report is fetched first and the profile second, with the seconds in the query.
  EXPECT_EQ(reqs[1].target, "/v1/diagnostics/profile?seconds=2");
  const std::string zip = ReadText((dir / "p.zip").string());
  // A zip stores entry names as plain text, so they can be found without unpacking it.
  EXPECT_NE(zip.find("goroutines.txt"), std::string::npos);
  EXPECT_NE(zip.find("cpu.pprof"), std::string::npos);
}

// Dash returns the report as the value, and the renderer must print it as JSON instead of a
// summary line.
TEST(DiagExport, DashPrintsTheReport) {
  FakeService svc;
  svc.Answer("GET /v1/diagnostics", kReport);
  auto v = svc.Run("diag export", {{"output", "-"}});
  ASSERT_TRUE(v);
  std::string out;
  FakeService::FindRow("diag export")->human(out, *v);
  // Checks the two-space indent and that the key order of the answer is kept: sorted keys would
  // put "events" first.
  EXPECT_TRUE(out.starts_with("{\n  \"generated_at\": \"2025-12-31T23:59:59Z\""));
  // The printed report is escaped just like the one written to a .json file.
  EXPECT_NE(out.find("\\u003cb\\u003e"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::cli::commands
