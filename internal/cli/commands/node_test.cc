/*
 * Runs the node commands against FakeService, which records the requests it gets and replies with
 * answers set beforehand, so a test can check both what was sent and what the command made of the
 * reply. An answer therefore has to be set before Run. The renderer tests skip the requests: they
 * hand JSON to Human and compare the printed text character by character. Files go under the fake
 * service's own home folder, and the tests that change HOME or the clock put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/commands/format.h"

namespace ostrel::cli::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::Human;
using testing::TestData;

// The read end of a pipe that holds `text`.
int StdinWith(const std::string& text) {
  // The text is written before anyone reads, so it has to fit in the pipe's buffer or the write
  // would block for good. Closing the write end gives the reader its end of file. The caller owns
  // the returned descriptor and closes it.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

// Returns the whole file as a string. A file that cannot be opened gives an empty string, not an
// error.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pins the exact method, path and body for each set of flags. "all" drops the filter but "All" is
// a subscription; "b,c" stays one name instead of being split; limit -1 is passed through. A
// timeout of 0 vanishes from the test body, whereas max_age=0 and an empty nickname are sent. For
// regions the name does not appear in the request, since the filtering happens after the answer.
TEST(NodeCommands, FlagsBecomeRequests) {
  FakeService svc;
  const std::string list = R"({"nodes":[],"total":0})";
  // Each entry reads command, flags, method, path with query, body and, where given, the answer.
  // Query parameters come out in alphabetical order, not in the order the handler lists them.
  testing::ExpectCalls(svc, {
      {"node list", {}, "GET", "/v1/nodes", "", list},
      {"node list", {{"source", "all"}}, "GET", "/v1/nodes", "", list},
      {"node list", {{"source", "manual"}}, "GET", "/v1/nodes?source=profile", "", list},
      {"node list", {{"source", "profile"}}, "GET", "/v1/nodes?source=profile", "", list},
      {"node list", {{"source", "Airport"}}, "GET", "/v1/nodes?source=subscription%3AAirport", "", list},
      {"node list", {{"source", "All"}}, "GET", "/v1/nodes?source=subscription%3AAll", "", list},
      {"node list", {{"source", "subscription:"}}, "GET", "/v1/nodes?source=subscription%3A", "", list},
      {"node list", {{"source", "subscription:X"}}, "GET", "/v1/nodes?source=subscription%3AX", "", list},
      {"node list", {{"q", "JP"}, {"limit", "20"}, {"secrets", "true"}}, "GET",
       "/v1/nodes?limit=20&q=JP&secrets=true", "", list},
      {"node list", {{"limit", "-1"}}, "GET", "/v1/nodes?limit=-1", "", list},
      {"node share", {{"name", "HK 01"}}, "GET", "/v1/nodes/share?name=HK+01", "", "{}"},
      {"node share", {{"name", "a&b"}, {"secrets", "true"}}, "GET", "/v1/nodes/share?name=a%26b&secrets=true", "",
       "{}"},
      {"node export", {{"format", "clash"}}, "POST", "/v1/nodes/export", R"({"format":"clash"})", "{}"},
      {"node export", {{"format", "links"}, {"name", "a"}, {"name", "b,c"}, {"secrets", "true"}}, "POST",
       "/v1/nodes/export?secrets=true", R"({"format":"links","names":["a","b,c"]})", "{}"},
      {"node import", {{"text", "ss://x#A"}}, "POST", "/v1/nodes/import", R"({"text":"ss://x#A"})"},
      {"node import", {{"text", "ss://x#A"}, {"dry-run", "true"}}, "POST", "/v1/nodes/import",
       R"({"text":"ss://x#A","dry_run":true})"},
      {"node remove", {{"name", "a"}, {"name", "b"}}, "POST", "/v1/nodes/remove", R"({"names":["a","b"]})"},
      {"node remove", {{"name", "a"}, {"dry-run", "true"}}, "POST", "/v1/nodes/remove",
       R"({"names":["a"],"dry_run":true})"},
      {"node delays", {}, "GET", "/v1/delays?max_age=600", "", "{}"},
      {"node delays", {{"max-age", "0"}}, "GET", "/v1/delays?max_age=0", "", "{}"},
      {"node test", {}, "POST", "/v1/test", R"({"timeout_ms":5000})", "{}"},
      {"node test", {{"name", "a"}, {"group", "G"}, {"url", "http://t/"}, {"timeout-ms", "0"}}, "POST", "/v1/test",
       R"({"names":["a"],"group":"G","url":"http://t/"})", "{}"},
      {"node nickname", {{"name", "n"}, {"nickname", ""}}, "POST", "/v1/nodes/nickname",
       R"({"name":"n","nickname":""})"},
      {"node nickname", {{"name", "n"}, {"nickname", "家"}, {"dry-run", "true"}}, "POST", "/v1/nodes/nickname",
       R"({"name":"n","nickname":"家","dry_run":true})"},
      {"node via", {{"name", "n"}, {"via", "HK"}}, "POST", "/v1/nodes/via", R"({"name":"n","via":"HK"})"},
      {"node regions", {{"name", "a"}}, "GET", "/v1/regions", "", "{}"},
      {"node locate", {}, "POST", "/v1/regions/locate", "{}", "{}"},
      {"node locate", {{"name", "a"}, {"force", "true"}}, "POST", "/v1/regions/locate",
       R"({"names":["a"],"force":true})", "{}"},
  });
}

// Four ways to give the input must lead to the same kind of request. The last case gives both
// flags, and the inline text has to win over the file.
TEST(NodeImport, InputFromStdinFileOrText) {
  FakeService svc;
  svc.Answer("POST /v1/nodes/import", R"({"summary":"imported"})");
  const std::string file = svc.home() + "/links.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(file) << "trojan://f#F\n";
  struct Case {
    testing::Flags flags;
    std::string stdin_text;
    std::string sent;
  };
  const Case cases[] = {
      {{{"text", "-"}}, "vless://secret@h:443#US\n", "vless://secret@h:443#US\n"},
      {{{"file", "-"}}, "ss://a#B", "ss://a#B"},
      {{{"file", file}}, "", "trojan://f#F\n"},
      {{{"text", "ss://t#T"}, {"file", file}}, "", "ss://t#T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Forgets the recorded calls, so that the count of 1 below is for this case alone. The answer
    // set before the loop stays in force.
    svc.Clear();
    // Cases that do not use standard input get an empty pipe, so a command that read it by mistake
    // would send an empty text and fail the comparison.
    const int in = StdinWith(c.stdin_text);
    auto v = svc.Run("node import", c.flags, in);
    ::close(in);
    // The message after << is evaluated only when the check fails, so error() is never called on a
    // result that holds a value.
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(svc.Count(), 1u);
    // The body must hold "text" and nothing else: a dry_run that is false is left out. The
    // expected JSON is built from a tree so that newlines in the text are escaped properly.
    EXPECT_TRUE(testing::SameJSON(svc.Last().body, tree::WriteJSON(tree::Tree{{"text", c.sent}})));
  }
}

// Input errors that the command finds by itself. What matters besides the codes and hints is the
// count of 0 at the end: none of these runs may reach the service.
TEST(NodeCommands, LocalRefusals) {
  FakeService svc;
  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = home ? home : "";
  ::setenv("HOME", svc.home().c_str(), 1);
  // With HOME pointing at the fake home, this folder is the ~/.ssh that the export must refuse,
  // and the real one is not involved. It exists, so the refusal is about the folder itself and not
  // about a missing path.
  fs::create_directories(svc.home() + "/.ssh");
  testing::ExpectRefusals(svc, {
      {"node import", {}, "bad_request", "no input", "pass --file (use - for stdin)"},
      {"node export", {{"format", "clash"}, {"output", svc.home() + "/.ssh/nodes.yaml"}}, "bad_request",
       "will not write into ~/.ssh", "that folder holds keys and tokens; write the file somewhere else"},
  });
  ::setenv("HOME", saved.c_str(), 1);
  auto missing = svc.Run("node import", {{"file", svc.home() + "/missing.txt"}});
  ASSERT_FALSE(missing);
  // A file that does not exist is not_found, unlike the bad_request for giving no input at all.
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(svc.Count(), 0u);
}

// The cases run in order on one file, and the order matters: the dry run must leave "old" in
// place, then a plain export replaces it with mode 0644, then an export with secrets has to bring
// that existing file down to 0600. Passing a mode when opening a file affects new files alone, so
// the last case is the one that proves the mode is set on old ones too.
TEST(NodeExport, OutputFileModesAndDryRun) {
  FakeService svc;
  const std::string out = svc.home() + "/nodes.yaml";
  std::ofstream(out) << "old";
  struct Case {
    std::string answer;
    testing::Flags extra;
    bool written;
    // Not looked at for the dry run, which leaves the loop body before the mode is checked.
    unsigned mode;
  };
  const Case cases[] = {
      {R"({"format":"clash","content":"proxies: []\n","secrets":false,"nodes":["a"]})", {{"dry-run", "true"}}, false,
       0},
      {R"({"format":"clash","content":"proxies: []\n","secrets":false,"nodes":["a"]})", {}, true, 0644},
      {R"({"format":"clash","content":"proxies: [pw]\n","secrets":true,"nodes":["a"]})", {{"secrets", "true"}}, true,
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    svc.Answer("POST /v1/nodes/export", c.answer);
    testing::Flags flags = {{"format", "clash"}, {"output", out}};
    flags.insert(flags.end(), c.extra.begin(), c.extra.end());
    // Read before the run, so the dry-run case has something to compare with.
    const std::string before = Slurp(out);
    auto v = svc.Run("node export", flags);
    ASSERT_TRUE(v) << v.error().message;
    // The path is reported in both kinds of run; dry_run is what tells them apart, and after a
    // real write that key is absent rather than false.
    EXPECT_EQ(v->json()["output"], out);
    const auto content = tree::ReadJSON(c.answer)->at("content").get<std::string>();
    if (!c.written) {
      EXPECT_EQ(v->json()["dry_run"], true);
      EXPECT_EQ(Slurp(out), before);
      continue;
    }
    EXPECT_FALSE(v->json().contains("dry_run"));
    EXPECT_EQ(Slurp(out), content);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  // A failed request writes nothing.
  svc.AnswerError("POST /v1/nodes/export", 400, "bad_request", "unknown format");
  // A path not used before, so that its absence afterwards shows that nothing was created, not
  // even an empty file.
  const std::string fresh = svc.home() + "/fresh.yaml";
  auto v = svc.Run("node export", {{"format", "clash"}, {"output", fresh}});
  ASSERT_FALSE(v);
  EXPECT_FALSE(fs::exists(fresh));
}

// An unknown name beside a known one is dropped, unknown names alone give an empty object and not
// an error, and no names at all give the full map.
TEST(NodeRegions, NamesFilterTheMap) {
  FakeService svc;
  svc.Answer("GET /v1/regions", R"({"a":{"country":"JP"},"b":{"country":"US"}})");
  auto some = svc.Run("node regions", {{"name", "b"}, {"name", "nowhere"}});
  ASSERT_TRUE(some);
  EXPECT_EQ(tree::WriteJSON(some->json()), R"({"b":{"country":"US"}})");
  auto none = svc.Run("node regions", {{"name", "nowhere"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(tree::WriteJSON(none->json()), "{}");
  auto all = svc.Run("node regions", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->json().size(), 2u);
}

// The same 404 is run twice. With --if-exists it becomes a success whose summary quotes the
// service's message, and without the flag it stays an error. NodeRemoveRun has no branch for the
// flag, so this checks the command as a whole.
TEST(NodeRemove, IfExistsTurnsNotFoundIntoNothingToRemove) {
  FakeService svc;
  svc.AnswerError("POST /v1/nodes/remove", 404, "not_found", "no node \"x\"");
  auto v = svc.Run("node remove", {{"name", "x"}, {"if-exists", "true"}});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->json()["summary"], "nothing to remove: no node \"x\"");
  auto plain = svc.Run("node remove", {{"name", "x"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "not_found");
}

// A test or a location in which nothing succeeded fails the command with
// the table's code; one success among failures is an answer.
TEST(NodeCommands, NothingAnsweringIsAFailure) {
  // In the locate cases one answer serves twice: asked for a alone, the located b does not count
  // and the command fails; asked for all, b makes it a success. The first case expects empty
  // details, because the not-found message already names the nodes. For sub update the rule is
  // stricter: air failing beside an updated b is still unavailable.
  const struct {
    std::string command;
    testing::Flags flags;
    std::string route;
    std::string answer;
    std::string code;  // empty: an answer
    std::vector<std::string> details;
  } cases[] = {
      {"node test", {{"name", "nosuch"}}, "POST /v1/test",
       R"({"url":"u","results":[{"name":"nosuch","error":"not found"}]})", "not_found", {}},
      {"node test", {}, "POST /v1/test",
       R"({"url":"u","results":[{"name":"a","error":"connection refused"},{"name":"b","error":"timeout"}]})",
       "unavailable", {"a: connection refused", "b: timeout"}},
      {"node test", {}, "POST /v1/test", R"({"url":"u","results":[{"name":"a","error":"timeout"},{"name":"b","ms":9}]})",
       "", {}},
      {"node test", {}, "POST /v1/test", R"({"url":"u","results":[]})", "", {}},
      {"node locate", {{"name", "a"}}, "POST /v1/regions/locate",
       R"({"a":{"checked_at":"2026-01-01T00:00:00Z","error":"timeout"},"b":{"country":"JP","checked_at":"2026-01-01T00:00:00Z"}})",
       "unavailable", {"a: timeout"}},
      {"node locate", {}, "POST /v1/regions/locate",
       R"({"a":{"checked_at":"2026-01-01T00:00:00Z","error":"timeout"},"b":{"country":"JP","checked_at":"2026-01-01T00:00:00Z"}})",
       "", {}},
      {"sub update", {}, "POST /v1/subscriptions/update",
       R"([{"name":"air","nodes":0,"error":"connection refused by 127.0.0.1:9","error_code":"sub.network"},{"name":"b","nodes":2}])",
       "unavailable", {"air: connection refused by 127.0.0.1:9"}},
      {"sub update", {}, "POST /v1/subscriptions/update", R"([{"name":"b","nodes":2}])", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.answer);
    // A new service for each case, since several cases set different answers for the same route.
    FakeService svc;
    svc.Answer(c.route, c.answer);
    auto v = svc.Run(c.command, c.flags);
    if (c.code.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, c.code);
    // Compared as a whole list, so the order of the reasons has to follow the order of the answer.
    EXPECT_EQ(v.error().details, c.details);
  }
}

TEST(NodeRenderers, RecordedAnswers) {
  // Padding counts characters, not bytes: 家宽 is 2 characters in 6 bytes and gets 26 spaces to fill
  // 28. The explanation appears once although two nodes lack credentials, and 45 matches less the
  // 3 shown leave 42.
  EXPECT_EQ(Human("node list", TestData("nodes.json")),
            "NAME                         TYPE         SERVER  SOURCE\n"
            "HK 01                        shadowsocks  hk.example.net:8388  subscription:Airport\n"
            "家宽" + std::string(26, ' ') + " vless        2001:db8::1:443  profile  [missing credentials]\n" +
            "JP 02                        trojan       jp.example.net:443  profile  [missing credentials]\n"
            "missing credentials: restored without a password or key; it refuses connections until you import "
            "its share link again (ostrel node import --file -)\n"
            "… 42 more (45 match; raise --limit or narrow with --q)\n");
  EXPECT_EQ(Human("node list", R"({"nodes":[],"total":0})"), "");
  EXPECT_EQ(Human("node share", R"({"name":"a","uri":"ss://x#a","secrets":false,"warnings":["w1"]})"),
            "ss://x#a\nnote: secrets are placeholders; add --secrets for a link others can import\nnote: w1\n");
  EXPECT_EQ(Human("node share", R"({"name":"a","uri":"ss://x#a","secrets":true})"), "ss://x#a\n");
  // The name fills 28 places, then come a space and the number padded to 5, so 42 has three more
  // spaces in front of it.
  EXPECT_EQ(Human("node test", R"({"url":"u","results":[{"name":"fast","ms":42},{"name":"bad","error":"timeout"}]})"),
            "fast                            42 ms\nbad                           ✗ timeout\n");
}

// Covers content with, without and consisting of no final newline, then all the notes in their
// order, then the two file lines. The last two cases supply "output" directly, in the form
// NodeExportRun would have added it, so no file is written.
TEST(NodeRenderers, ExportLayouts) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {R"({"content":"ss://a#A","secrets":true,"nodes":["A"]})", "ss://a#A\n"},
      {R"({"content":"ss://a#A\n","secrets":true,"nodes":["A"]})", "ss://a#A\n"},
      {R"({"content":"","secrets":true})", "\n"},
      {R"({"content":"x\n","secrets":false,"skipped":[{"name":"W","reason":"no links for wireguard","code":"c"}],)"
       R"("from_subscription":[{"name":"HK","subscription":"Air \"1\""}],"warnings":["careful"]})",
       "x\nnote: secrets are placeholders (YOUR_PASSWORD, ...); add --secrets to include them\n"
       "skipped W: no links for wireguard\n"
       "note: HK is from subscription \"Air \\\"1\\\"\": better to share the subscription itself\n"
       "note: careful\n"},
      {R"({"content":"x","secrets":true,"nodes":["a","b"],"output":"/tmp/n.yaml"})", "wrote 2 nodes to /tmp/n.yaml\n"},
      {R"({"content":"x","secrets":false,"nodes":["a"],"output":"n.yaml","dry_run":true})",
       "would write 1 nodes to n.yaml\n"
       "note: secrets are placeholders (YOUR_PASSWORD, ...); add --secrets to include them\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Human("node export", c.answer), c.want) << c.answer;
}

// The change is printed first with its dry-run mark, then the filled and skipped lines in that
// order.
TEST(NodeRenderers, ImportPrintsChangeThenFilledAndSkipped) {
  EXPECT_EQ(Human("node import", R"({"dry_run":true,"applied":false,"revision":"r","summary":"2 nodes added",)"
                                 R"("changes":[{"action":"add","kind":"node","name":"A"}],"format":"links",)"
                                 R"("imported":["A"],"filled":["B"],"skipped":[{"item":"line 3","reason":"bad"}]})"),
            "[dry-run] 2 nodes added\n  + node A\nfilled in B: it has its credentials again\nskipped line 3: bad\n");
}

TEST(NodeRenderers, DelaysInByteOrderWithAges) {
  const auto saved = Now;
  // The clock is fixed at noon, so 11:58 is 2 minutes ago, 09:00 is 3 hours ago and noon three
  // days earlier is 3 days ago. The keys are given as b, B, 1x to show that the output order comes
  // from the sorting and not from the answer.
  Now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{12}; };
  EXPECT_EQ(Human("node delays", R"({"delays":{
      "b":{"ms":80,"at":"2026-03-05T11:58:00Z"},
      "B":{"error":"timeout","at":"2026-03-05T09:00:00Z"},
      "1x":{"ms":5,"at":"2026-03-02T12:00:00Z"}}})"),
            "1x                               3 days ago   5 ms\n"
            "B                                3 h ago      timeout\n"
            "b                                2 min ago    80 ms\n");
  EXPECT_EQ(Human("node delays", R"({"delays":{}})"),
            "nothing measured in that time: ostrel node test, or --max-age 0 for older results\n");
  // The clock is shared by the whole test program. The checks above use EXPECT, which carries on
  // after a failure, so this line is reached and later tests get the real clock back.
  Now = saved;
}

}  // namespace
}  // namespace ostrel::cli::commands
