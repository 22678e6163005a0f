/*
 * Checks the update commands against a `FakeService` with prepared answers: which requests the
 * flags turn into, how dismissing finds its version, and how a running download is followed to
 * success, cancel or failure. The renderer of `update check` is tested on its own with a table of
 * JSON records and the exact sentences they must give.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Has no `downloading` key, so `update download` and `update install` are done after a single
// request when this is the answer.
constexpr const char* kInfo = R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"reminders":true})";

// Covers the request side only. `--force` must appear in the query and not in a body, and commands
// without flags post an empty object.
TEST(UpdateCommands, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"update check", {}, "GET", "/v1/update", "", kInfo},
      {"update check", {{"force", "true"}}, "GET", "/v1/update?force=1", "", kInfo},
      {"update dismiss", {{"version", "v0.4.0"}, {"dry-run", "true"}}, "POST", "/v1/update/dismiss",
       R"({"version":"v0.4.0","dry_run":true})", kInfo},
      // An empty version given stops none, without asking for the latest.
      {"update dismiss", {{"version", ""}}, "POST", "/v1/update/dismiss", R"({"version":""})", kInfo},
      {"update download", {}, "POST", "/v1/update/download", "{}", kInfo},
      {"update install", {}, "POST", "/v1/update/install", "{}", kInfo},
      {"update cancel", {}, "POST", "/v1/update/cancel", "{}", kInfo},
  });
}

// The first half has no `--version`, so the command must read the state and then post: two
// requests, with the `latest` of the first in the body of the second.
TEST(UpdateCommands, DismissTakesTheLatestOrRefusesWithoutOne) {
  FakeService svc;
  svc.Answer("GET /v1/update", kInfo);
  svc.Answer("POST /v1/update/dismiss", kInfo);
  ASSERT_TRUE(svc.Run("update dismiss", {}));
  ASSERT_EQ(svc.Requests().size(), 2u);
  EXPECT_EQ(svc.Last().body, R"({"version":"v0.4.0"})");

  // Drops the requests recorded so far, so the count at the end covers the refused run alone.
  svc.Clear();
  // The `latest` key is missing, which reads as empty and must lead to the refusal instead of a
  // POST with an empty version.
  svc.Answer("GET /v1/update", R"({"current":"v0.3.29","newer":false,"reminders":true})");
  auto v = svc.Run("update dismiss", {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "bad_request");
  EXPECT_EQ(v.error().message, "no release known yet");
  EXPECT_EQ(v.error().suggestion, "run ostrel update check --force, or pass --version");
  EXPECT_EQ(svc.Count(), 1u) << "nothing dismissed";
}

// A download the service still runs when it answers is followed until it
// ends: a cancel shows as the service's own refusal would.
TEST(UpdateCommands, ARunningDownloadIsFollowedToItsEnd) {
  FakeService svc;
  // The answer to the POST, with the download under way. `Follow` sleeps before its first GET, so
  // every run that starts from this takes about half a second.
  const std::string running =
      R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"downloading":true,"progress":{"done":1,"total":9},)"
      R"("url":"https://r.test/page","reminders":true})";
  // An empty `code` marks the case that must succeed; the other fields are then not looked at.
  struct Case {
    std::string end;  // GET /v1/update once the download stopped
    std::string code, message, suggestion;
  };
  // The three ends differ in two keys: `downloaded` set, neither key set, and `download_error`
  // set. The second must read as a cancel, and the third must turn the `download: ` prefix into a
  // hint with the page address.
  const Case cases[] = {
      {R"({"current":"v0.3.29","newer":true,"downloaded":true,"reminders":true})", "", "", ""},
      {R"({"current":"v0.3.29","newer":true,"url":"https://r.test/page","reminders":true})", "conflict",
       "the download was cancelled", ""},
      {R"({"current":"v0.3.29","newer":true,"url":"https://r.test/page","download_error":"download: timeout",)"
       R"("download_error_code":"update.network","reminders":true})",
       "unavailable", "download: timeout", "try again later, or download it from https://r.test/page"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.end);
    svc.Clear();
    svc.Answer("POST /v1/update/download", running);
    svc.Answer("GET /v1/update", tc.end);
    auto v = svc.Run("update download", {});
    if (tc.code.empty()) {
      ASSERT_TRUE(v) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, tc.code);
    EXPECT_EQ(v.error().message, tc.message);
    EXPECT_EQ(v.error().suggestion, tc.suggestion);
  }
  // An install whose file came in afterwards is asked for again.
  svc.Clear();
  // Both POSTs get this same answer, still downloading. The command must end after POST, GET,
  // POST, since the second answer is returned without being followed again.
  svc.Answer("POST /v1/update/install", running);
  svc.Answer("GET /v1/update", cases[0].end);
  ASSERT_TRUE(svc.Run("update install", {}));
  // The last request being the POST, not the GET, shows that the install was asked for a second
  // time.
  EXPECT_EQ(svc.Last().Line(), "POST /v1/update/install");
}

TEST(UpdateRenderers, CheckSaysItInOneSentence) {
  struct Case {
    std::string json, text;
  };
  // Several records fit more than one branch and so pin their order: the one with `error` also
  // says `newer`, yet only the failed check is told. 50 of 200 gives 25%, and a total of 0 drops
  // the percentage.
  const Case cases[] = {
      {R"({"current":"v0.3.29","disabled":"a preview build","newer":false})",
       "Ostrel v0.3.29 does not update itself: a preview build\n"},
      {R"({"current":"v0.3.29","error":"timeout","latest":"v0.4.0","newer":true})", "could not check: timeout\n"},
      {R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"downloading":true,"progress":{"done":50,"total":200}})",
       "downloading Ostrel v0.4.0: 25%\n"},
      {R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"downloading":true,"progress":{"done":50,"total":0}})",
       "downloading Ostrel v0.4.0\n"},
      {R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"downloaded":true})",
       "Ostrel v0.4.0 is downloaded; `ostrel update install` installs it and restarts (this is v0.3.29)\n"},
      {R"({"current":"v0.3.29","latest":"v0.4.0","newer":true,"url":"https://r.test/page","download_error":"x"})",
       "Ostrel v0.4.0 is out (this is v0.3.29): https://r.test/page\nthe last download failed: x\n"},
      {R"({"current":"v0.3.29","newer":false})", "Ostrel v0.3.29 is up to date (latest )\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Human("update check", tc.json), tc.text) << tc.json;
}

}  // namespace
}  // namespace ostrel::cli::commands
