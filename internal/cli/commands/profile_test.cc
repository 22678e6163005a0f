/*
 * Runs the `profile` commands against a fake service that records requests and gives canned
 * answers, and compares the request line and body with what the flags should produce. Other tests
 * feed JSON to the renderers and compare the text. Input files are written to a fake service's
 * folder first, and their paths are passed as --file. Between them the tests also cover input that
 * must be refused before a request is sent, standard input, and the two calls of a migration.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/cli/commands/sub_expect_test.h"
#include "internal/cli/output.h"

namespace ostrel::cli::commands::testing {
namespace {

// Serves as the answer wherever a test looks at the request and not at the result. It has no
// import counts, and the import commands must accept it all the same.
constexpr std::string_view kChange = R"({"dry_run":false,"applied":true,"revision":"r2","reloaded":true,"changed":true,"summary":"profile replaced"})";

// A file in the fake service's folder holding `text`.
std::string WriteFile(const FakeService& svc, const std::string& name, std::string_view text) {
  const std::string path = svc.home() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the path is returned.
  std::ofstream(path) << text;
  return path;
}

// Table of flags and the one request each set must cause. An empty `body` stands for the GET
// commands, which send none.
TEST(ProfileCommands, Requests) {
  struct Case {
    std::string command;
    Flags flags;
    std::string line;
    std::string body;
  };
  // Only lends its folder for the input files. The requests go to a separate service made for each
  // case, so that one case's calls can't be counted in another.
  FakeService files;
  const std::string yaml = "mode: rule\nproxies: []\n";
  const std::string file = WriteFile(files, "p.yaml", yaml);
  // JSON is YAML too: a JSON profile without the answer's two keys passes.
  const std::string json_profile = WriteFile(files, "p.json", R"({"mode":"rule"})");
  const Case cases[] = {
      {"profile get", {}, "GET /v1/profile", ""},
      {"profile get", {{"secrets", "true"}}, "GET /v1/profile?secrets=true", ""},
      {"profile set", {{"file", file}}, "PUT /v1/profile", R"({"yaml":"mode: rule\nproxies: []\n","revision":""})"},
      {"profile set",
       {{"file", file}, {"revision", "abc"}, {"dry-run", "true"}},
       "PUT /v1/profile",
       R"({"yaml":"mode: rule\nproxies: []\n","revision":"abc","dry_run":true})"},
      {"profile set", {{"file", json_profile}}, "PUT /v1/profile", R"({"yaml":"{\"mode\":\"rule\"}","revision":""})"},
      // Without --file the saved profile is checked.
      {"profile check", {}, "POST /v1/profile/check", R"({"yaml":"","revision":""})"},
      {"profile check", {{"file", file}}, "POST /v1/profile/check", R"({"yaml":"mode: rule\nproxies: []\n","revision":""})"},
      // Secrets only when asked for.
      {"profile compile", {}, "GET /v1/profile/compiled", ""},
      {"profile compile", {{"secrets", "true"}}, "GET /v1/profile/compiled?secrets=true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.line);
    FakeService svc;
    // `profile get` needs an answer shaped like a profile; the others take the change. `compile`
    // is among them, since it keeps whatever JSON it gets.
    svc.Answer(c.line, c.command == "profile get" ? R"({"yaml":"a: 1\n","revision":"r1"})" : std::string(kChange));
    auto v = svc.Run(c.command, c.flags);
    // A failed ASSERT leaves the whole test, so later cases don't run; the trace above tells which
    // one stopped it.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, c.line, c.body);
  }
}

// The JSON answer of `get` is valid YAML too, so without the refusal it would be sent as a
// profile. The file here has both keys that IsProfileAnswer looks for, "yaml" and "revision";
// p.json in the test above has neither and is accepted.
TEST(ProfileCommands, SetRefusesTheJSONAnswerOfGet) {
  FakeService svc;
  const std::string file =
      WriteFile(svc, "answer.json", R"({"yaml": "mode: rule\n", "revision": "r1", "secrets_hidden": true})");
  auto v = svc.Run("profile set", {{"file", file}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "bad_request");
  // The message has to name the flag at fault and the suggestion the command to use. Looking for
  // parts leaves the rest of the wording free to change.
  EXPECT_NE(v.error().message.find("--file"), std::string::npos) << v.error().message;
  EXPECT_NE(v.error().suggestion.find("profile get"), std::string::npos);
  // The refusal has to come before the request, not from the service.
  EXPECT_EQ(svc.Count(), 0u);
}

// "-" as the file makes ReadInput take the text from the descriptor handed to Run, here the
// pipe's. No revision is given, so it goes out empty.
TEST(ProfileCommands, SetReadsStandardInput) {
  FakeService svc;
  svc.Answer("PUT /v1/profile", std::string(kChange));
  StdinPipe in("mode: global\n");
  auto v = svc.Run("profile set", {{"file", "-"}}, in.fd());
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ExpectOneRequest(svc, "PUT /v1/profile", R"({"yaml":"mode: global\n","revision":""})");
}

TEST(ProfileCommands, CompileKeepsTheAnswerUnparsed) {
  FakeService svc;
  // Chosen to show up any reparsing: 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992. The key order and the trailing zero of 1.50 could be lost as well.
  const std::string answer = R"({"z":1,"big":9007199254740993,"a":{"f":1.50}})";
  svc.Answer("GET /v1/profile/compiled", answer);
  auto v = svc.Run("profile compile", {});
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // raw() must hold before the text is compared: the answer is meant to be kept as bytes, not
  // decoded and written again.
  ASSERT_TRUE(v->raw());
  EXPECT_EQ(v->text(), answer);
  // Formatting for print is the second place where the number could be rounded, so it is checked
  // after that step too.
  auto printed = FormatJSON(*v);
  ASSERT_TRUE(printed.has_value());
  EXPECT_NE(printed->find("9007199254740993"), std::string::npos) << *printed;
  // The row has no renderer for people, in keeping with Register being called without one for this
  // command.
  EXPECT_FALSE(FakeService::FindRow("profile compile")->human);
}

// The added lines start with #, so YAML reads them as comments and the printed text can be edited
// and passed to `profile set`.
TEST(ProfileCommands, GetLayoutCanBeGivenBackToSet) {
  EXPECT_EQ(Render("profile get", TestData("profile_get.json")),
            "# revision 7f3a\n"
            "# secrets are hidden (***); profile set keeps the saved ones. --secrets shows them\n"
            "mode: rule\nproxies:\n    - name: a\n      password: '***'\n");
  // Without "secrets_hidden" the second comment line is gone. The YAML is printed as it came, with
  // no newline added at its end.
  EXPECT_EQ(Render("profile get", R"({"yaml":"mode: rule","revision":"r9"})"), "# revision r9\nmode: rule");
}

// The text travels as "yaml" for Clash and as "conf" for Surge. Unset options are left out: the
// first case sends neither "dry_run" nor "override".
TEST(ProfileCommands, ImportsSendTheFileAndTheOverrides) {
  FakeService files;
  const std::string clash = WriteFile(files, "c.yaml", "proxies: []\n");
  const std::string surge = WriteFile(files, "s.conf", "[Proxy]\n");
  struct Case {
    std::string command;
    Flags flags;
    std::string line, body;
  };
  const Case cases[] = {
      {"profile import-clash", {{"file", clash}}, "POST /v1/profile/import-clash", R"({"yaml":"proxies: []\n"})"},
      // One comma-separated value and repeated flags give the same list.
      {"profile import-clash",
       {{"file", clash}, {"override", "mode, listeners"}, {"override", ",dns.hosts"}, {"dry-run", "true"}},
       "POST /v1/profile/import-clash",
       R"({"yaml":"proxies: []\n","dry_run":true,"override":["mode","listeners","dns.hosts"]})"},
      {"profile import-surge", {{"file", surge}, {"override", "test_url"}}, "POST /v1/profile/import-surge",
       R"({"conf":"[Proxy]\n","override":["test_url"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeService svc;
    svc.Answer(c.line, std::string(kChange));
    auto v = svc.Run(c.command, c.flags);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ExpectOneRequest(svc, c.line, c.body);
  }
}

// One setting is kept and one is taken over, to cover both branches of HumanImportSettings. The
// second has an empty current value, hence the bare "(was )".
TEST(ProfileCommands, ImportLayout) {
  const std::string answer =
      R"({"dry_run":true,"applied":false,"revision":"r1","reloaded":false,"changed":true,)"
      R"("summary":"profile replaced from Clash config","proxies":3,"groups":2,"rules":9,)"
      R"("dropped":[{"item":"proxy bad","reason":"clash proxy \"bad\": unsupported type"}],)"
      R"("replaces":{"proxies":1,"groups":1,"rules":2},)"
      R"("settings":[{"key":"mode","current":"rule","imported":"global","overridden":false},)"
      R"({"key":"test_url","current":"","imported":"https://cp.example.com/204","overridden":true}]})";
  const std::string text = Human("profile import-clash", answer);
  EXPECT_NE(text.find("3 proxies, 2 groups, 9 rules\n"
                      "dropped proxy bad: clash proxy \"bad\": unsupported type\n"
                      "setting mode: kept rule (config has global; --override mode to take it)\n"
                      "setting test_url: took the config's https://cp.example.com/204 (was )\n"),
            std::string::npos)
      << text;
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the mark.
  EXPECT_EQ(text.rfind("[dry-run] ", 0), 0u) << text;
  // Both imports are registered with the same renderer, so equal answers must give equal text.
  EXPECT_EQ(Human("profile import-surge", answer), text);
}

// An import needs a preview ID. If the user gives none, the command makes a dry run first and uses
// the ID from its answer; with --dry-run or --preview a single call is enough.
TEST(ProfileCommands, MigrateMakesItsOwnPreviewUnlessGivenOne) {
  // Answers both calls of a case. The first takes "p1" from it, which must then appear in the
  // second body.
  constexpr std::string_view kPreview =
      R"({"dry_run":true,"applied":false,"revision":"r1","reloaded":false,"changed":true,"summary":"s",)"
      R"("proxies":2,"groups":1,"rules":1,"replaces":{"proxies":0,"groups":0,"rules":0},)"
      R"("source":{"id":"source_a"},"preview_id":"p1","expires_at":"2026-01-01T00:10:00Z"})";
  struct Case {
    Flags flags;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      // Two calls: a bare preview, then the import of what it answered.
      {{{"from", "source_a"}, {"override", "mode, dns.hosts"}},
       {R"({"id":"source_a","dry_run":true})", R"({"id":"source_a","preview_id":"p1","override":["mode","dns.hosts"]})"}},
      {{{"from", "source_a"}, {"override", "mode"}, {"override", "dns.hosts"}},
       {R"({"id":"source_a","dry_run":true})", R"({"id":"source_a","preview_id":"p1","override":["mode","dns.hosts"]})"}},
      {{{"from", "source_a"}, {"dry-run", "true"}}, {R"({"id":"source_a","dry_run":true})"}},
      {{{"from", "source_a"}, {"preview", "p0"}}, {R"({"id":"source_a","preview_id":"p0"})"}},
  };
  for (const Case& c : cases) {
    FakeService svc;
    svc.Answer("POST /v1/profile/migrate", std::string(kPreview));
    auto v = svc.Run("profile migrate", c.flags);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    std::vector<std::string> bodies;
    // Each body is parsed and written again, so the comparison does not depend on spacing.
    // Comparing the vectors checks the number and order of the calls as well as their content.
    for (const Recorded& r : svc.Requests()) {
      EXPECT_EQ(r.Line(), "POST /v1/profile/migrate");
      bodies.push_back(tree::WriteJSON(*tree::ReadJSON(r.body)));
    }
    EXPECT_EQ(bodies, c.bodies);
  }

  // A failed preview ends the command before any import.
  FakeService svc;
  // The same route serves preview and import, so the count of 1 below is what shows that the
  // import was never tried.
  svc.AnswerError("POST /v1/profile/migrate", 404, "not_found", "configuration is unavailable");
  auto v = svc.Run("profile migrate", {{"from", "source_gone"}});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "configuration is unavailable");
  EXPECT_EQ(svc.Count(), 1u);
}

TEST(ProfileCommands, DetectAndMigrateLayouts) {
  const std::string found = Human("profile detect",
      R"({"profiles":[{"id":"source_a","software":"Clash Verge Rev","name":"Airport","format":"clash",)"
      R"("modified_at":"2026-01-01T00:00:00Z","proxies":12,"groups":3,"current":true,"available":true},)"
      R"({"id":"source_b","software":"Mihomo Party","name":"Big","format":"clash","modified_at":"2026-01-01T00:00:00Z",)"
      R"("proxies":0,"groups":0,"current":false,"available":false,"reason":"configuration exceeds 8 MiB","reason_code":"large"}]})");
  // The last column depends on "reason": the first profile has none and reads "ready", the second
  // shows its reason instead.
  EXPECT_EQ(found,
            "source_a  Clash Verge Rev  Airport  12 nodes  3 groups  ready\n"
            "source_b  Mihomo Party  Big  0 nodes  0 groups  configuration exceeds 8 MiB\n");
  // An empty list prints nothing at all, unlike `override list`, which says "no overrides".
  EXPECT_EQ(Human("profile detect", R"({"profiles":[]})"), "");

  const std::string answer =
      R"({"dry_run":true,"applied":false,"revision":"r1","reloaded":false,"changed":true,"summary":"s",)"
      R"("proxies":2,"groups":1,"rules":4,"dropped":[{"item":"entry 1","reason":"[address hidden] refused"}],)"
      R"("replaces":{"proxies":0,"groups":0,"rules":0},)"
      R"("settings":[{"key":"mode","current":"rule","imported":"global","overridden":false}],)"
      R"("source":{"id":"source_a"},"preview_id":"p1","expires_at":"2026-01-01T00:10:00Z"})";
  const std::string text = Human("profile migrate", answer);
  // Entries from "dropped" read "skipped" here, while the file imports print "dropped" for the
  // same field.
  EXPECT_NE(text.find("2 proxies, 1 groups, 4 rules\n"
                      "preview: p1\n"
                      "skipped entry 1: [address hidden] refused\n"
                      "setting mode: kept rule (config has global; --override mode to take it)\n"),
            std::string::npos)
      << text;
  std::string imported = answer;
  // Cuts the 18 characters of the preview_id member, its comma included, so the JSON stays valid.
  // If the member's text in `answer` changes, the length must follow; if it is not found at all,
  // replace throws.
  imported.replace(imported.find(R"("preview_id":"p1",)"), 18, "");
  EXPECT_EQ(Human("profile migrate", imported).find("preview: "), std::string::npos);
}

}  // namespace
}  // namespace ostrel::cli::commands::testing
