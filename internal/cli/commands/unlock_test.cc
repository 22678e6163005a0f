/*
 * Runs the unlock commands against a `FakeService` that gives prepared answers by method and path,
 * then checks the requests sent, the values returned and the text shown. One test follows a
 * running check from its first answer to the final state. The table of texts hands JSON to the
 * renderers through `Human`, so wording and order are checked apart from the requests.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// Each entry gives the command, its flags, the expected method, path and body, and the service's
// answer. Flags not given must be absent from the body: `--group Proxy` alone sends just `group`.
// The answers to `node unlock` lack `running`, so no polling follows.
TEST(Unlock, FlagsBecomeRequests) {
  FakeService svc;
  testing::ExpectCalls(svc, {
      {"node unlock",
       {{"node", "JP 01"}, {"node", "US"}, {"target", "netflix"}, {"force", "true"}, {"dry-run", "true"}},
       "POST", "/v1/unlock/check",
       R"({"nodes":["JP 01","US"],"targets":["netflix"],"force":true,"dry_run":true})",
       R"({"results":{},"checked":0,"dry_run":true})"},
      {"node unlock", {{"group", "Proxy"}}, "POST", "/v1/unlock/check", R"({"group":"Proxy"})",
       R"({"results":{},"checked":0})"},
      {"unlock update", {{"url", "https://a.example.org/l.yaml"}}, "POST", "/v1/unlock/update",
       R"({"url":"https://a.example.org/l.yaml"})",
       R"({"dry_run":false,"changed":true,"list":{"source":"x"},"targets":[]})"},
      {"unlock update", {}, "POST", "/v1/unlock/update", "{}",
       R"({"dry_run":false,"changed":true,"list":{"source":"x"},"targets":[]})"},
  });
}

// A real check answers at once with its job; the command follows the
// state until that job's answer is in, and shows it.
TEST(Unlock, FollowsTheRunningJob) {
  FakeService svc;
  // Both `running` and a job id are needed to start the polling; with either one missing the
  // command would return this answer as it is.
  svc.Answer("POST /v1/unlock/check", R"({"job":"7","results":{},"checked":2,"running":true})");
  // The state says `running: false` and has job 7 in `last_check`, which pins the order of the two
  // tests in the loop. The top-level `results` are empty, so the expected text can come only from
  // `last_check`. The match is found on the first turn, before any sleep.
  svc.Answer("GET /v1/unlock",
             R"({"targets":[],"list":{"source":"builtin"},"results":{},"running":false,
                 "last_check":{"job":"7","results":{"A":{"netflix":{"status":"available","region":"JP",
                 "checked_at":"2026-01-01T00:00:00Z"}}},"checked":2,"rate_limited":["claude"]}})");
  auto v = svc.Run("node unlock", {{"node", "A"}});
  ASSERT_TRUE(v) << v.error().message;
  // The last request being the GET proves that the state was asked for after the POST.
  EXPECT_EQ(svc.Last().Line(), "GET /v1/unlock");
  std::string out;
  FakeService::FindRow("node unlock")->human(out, *v);
  // An available service shows its region without a mark, and the slow-down note comes from
  // `last_check` too.
  EXPECT_EQ(out, "A: netflix JP\nasked to slow down: claude (try again later)\n");
}

TEST(Unlock, ListFiltersByNode) {
  FakeService svc;
  svc.Answer("GET /v1/unlock",
             R"({"targets":[{"id":"netflix","name":"Netflix","category":"streaming"}],"list":{"source":"builtin"},
                 "results":{"A":{"netflix":{"status":"blocked","checked_at":"2026-01-01T00:00:00Z"}},
                            "B":{"netflix":{"status":"available","checked_at":"2026-01-01T00:00:00Z"}}}})");
  // Z has no results, so it must vanish from the outcome without an error, while A is left out
  // because it was not asked for.
  auto v = svc.Run("unlock list", {{"node", "B"}, {"node", "Z"}});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->json()["results"], tree::Tree::parse(R"({"B":{"netflix":{"status":"available",
            "checked_at":"2026-01-01T00:00:00Z"}}})"));
  // With only an unknown line asked for, `results` becomes an empty object and the renderer prints
  // the list alone.
  auto none = svc.Run("unlock list", {{"node", "Z"}});
  std::string out;
  FakeService::FindRow("unlock list")->human(out, *none);
  EXPECT_EQ(out, "netflix          Netflix (streaming)\nlist: built in\n") << "no empty line without results";
}

// Each case is a command, the JSON its renderer gets and the exact text expected, line ends
// included.
TEST(Unlock, Texts) {
  struct Case {
    std::string command, json, text;
  };
  // The first case mixes order and marks: netflix and claude follow the target list, alpha and
  // zeta come after by name, and the region of the unknown alpha is not shown. Further down, an
  // error hides its region as well, and `pending` given as B, A is printed as A, B.
  const std::vector<Case> cases = {
      {"unlock list",
       R"({"targets":[{"id":"netflix","name":"Netflix","category":"streaming"},
           {"id":"claude","name":"Claude","category":"ai"}],"list":{"source":"builtin"},
           "results":{"JP 01":{"zeta":{"status":"available","checked_at":"2026-01-01T00:00:00Z"},
             "claude":{"status":"partial","region":"JP","checked_at":"2026-01-01T00:00:00Z"},
             "netflix":{"status":"blocked","region":"JP","checked_at":"2026-01-01T00:00:00Z"},
             "alpha":{"status":"unknown","region":"JP","checked_at":"2026-01-01T00:00:00Z"}}}})",
       "netflix          Netflix (streaming)\nclaude           Claude (ai)\nlist: built in\n\n"
       "JP 01: netflix ✗ JP · claude (own titles) JP · alpha ? · zeta\n"},
      {"node unlock",
       R"({"results":{"B":{"zeta":{"status":"error","error":"timeout","region":"US","checked_at":"2026-01-01T00:00:00Z"},
           "alpha":{"status":"available","region":"US","checked_at":"2026-01-01T00:00:00Z"}}},"checked":1,
           "skipped":{"B":["c","d"]},"canceled":true})",
       "B: alpha US · zeta ! timeout\nthe check was stopped before the end; what it had not checked is not kept\n"
       "2 results reused (checked recently; --force asks again)\n"},
      {"node unlock", R"({"results":{},"checked":0,"dry_run":true,"skipped":{"A":["x"]}})",
       "nothing to check: every result is recent\n1 results reused (checked recently; --force asks again)\n"},
      {"node unlock", R"({"results":{},"checked":0,"dry_run":true,"pending":{"B":["x","y"],"A":["z"]}})",
       "would check A: z\nwould check B: x, y\n"},
      {"node unlock", R"({"results":{},"checked":0})", "no lines checked\n"},
      {"unlock cancel", R"({"canceled":false})", "no service check was running\n"},
      {"unlock cancel", R"({"canceled":true})", "stopped the service check\n"},
      {"unlock update",
       R"({"dry_run":false,"changed":false,"list":{"source":"https://x.org/…"},"targets":[{"id":"a","name":"A","category":"ai"}]})",
       "unchanged: the list from https://x.org/… (1 services: a)\n"},
      {"unlock update", R"({"dry_run":true,"changed":true,"list":{"source":"s"},"targets":[]})",
       "would switch to the list from s (0 services: )\n"},
  };
  // The JSON is printed on a mismatch, to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(Human(c.command, c.json), c.text) << c.json;
}

}  // namespace
}  // namespace ostrel::cli::commands
