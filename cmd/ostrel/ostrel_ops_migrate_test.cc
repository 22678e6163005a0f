// Migration end to end: `daemon run` with $HOME on fixture folders of the
// other clients, `ostrel profile detect` and `profile migrate` (dry run,
// import of the reviewed preview, the two-call import), and the refusals:
// a source touched or edited after its preview, a used preview, a link out
// of the client's folder and a file over the limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/backup/backup.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;
using testing::Not;

// Everything lives under one made-up home below dir_, and the daemon is started with HOME set to
// it, so detection meets only the fixture's clients and not those of the computer running the
// test.
class MigrateOps : public DaemonTest {
 protected:
  fs::path User() const { return dir_.path() / "user"; }
  fs::path Verge() const { return User() / ".local/share/io.github.clash-verge-rev.clash-verge-rev"; }
  fs::path Party() const { return User() / ".config/clash-party"; }

  // The first proxy's name is the mark of a source: finding "Party-A" in profile.yaml tells which
  // file was imported. Broken has an unknown type, so two of the three proxies are usable and one
  // is dropped.
  static std::string Clash(const std::string& first) {
    return "mode: global\n"
           "proxies:\n"
           "  - {name: " + first + ", type: socks5, server: 127.0.0.1, port: 1080}\n"
           "  - {name: Second, type: socks5, server: 127.0.0.1, port: 1081}\n"
           "  - {name: Broken, type: nosuch, server: 127.0.0.1, port: 1}\n"
           "proxy-groups:\n"
           "  - {name: Pick, type: select, proxies: [" + first + ", Second]}\n"
           "rules:\n"
           "  - MATCH,Pick\n";
  }

  void Fixture() {
    // Three entries for one client, of which only Rmain can be imported. Rout leads out of the
    // folder and Rbig is over the limit, yet both must still be listed, with a reason.
    WriteAllIn(Verge() / "profiles.yaml",
               "current: Rmain\n"
               "items:\n"
               "  - {uid: Rmain, type: remote, name: Airport, file: Rmain.yaml}\n"
               "  - {uid: Rout, type: local, name: Link out, file: Rout.yaml}\n"
               "  - {uid: Rbig, type: local, name: Big, file: Rbig.yaml}\n");
    WriteAllIn(Verge() / "profiles/Rmain.yaml", Clash("Verge-A"));
    WriteAllIn(User() / "elsewhere/secret.yaml", Clash("Stolen"));
    // The target is a valid configuration that could be read, so the place it lies in is what
    // makes this candidate unreadable.
    fs::create_symlink(User() / "elsewhere/secret.yaml", Verge() / "profiles/Rout.yaml");
    std::string big = Clash("Big");
    // 9u << 20 is 9,437,184 bytes, above the limit of 8 MiB. The text ends with a newline, so the
    // added "#" characters form one YAML comment and the size alone is the cause of the refusal.
    big.append(9u << 20, '#');
    WriteAllIn(Verge() / "profiles/Rbig.yaml", big);
    // This client's index has no file field; the entry with id p1 belongs to profiles/p1.yaml.
    WriteAllIn(Party() / "profile.yaml", "current: p1\nitems:\n  - {id: p1, type: local, name: Party main}\n");
    WriteAllIn(Party() / "profiles/p1.yaml", Clash("Party-A"));
  }

  static void WriteAllIn(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    WriteAll(p, text);
  }

  // The fixture is written before the daemon starts. HOME is set through env for that process, so
  // the test's own environment stays as it was.
  void Start() {
    WriteProfile(ProfileHead() + "proxies: []\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                                 "rules:\n  - MATCH,Proxy\n");
    Fixture();
    StartDaemon({}, {"env", "HOME=" + User().string()});
  }

  // The candidates by name.
  std::map<std::string, tree::Tree> Detected() {
    // EXPECT is used because an ASSERT cannot return from a function with a result. The map is
    // keyed by name, so two candidates with the same name would become one; the fixture's four
    // names differ.
    auto r = Ostrel({"--json", "profile", "detect"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::map<std::string, tree::Tree> out;
    const tree::Tree answer = JSONOf(r.out);
    for (const tree::Tree& c : answer["profiles"]) out[c["name"].get<std::string>()] = c;
    return out;
  }

  // A dry run's preview id.
  std::string Preview(const std::string& id) {
    // If the answer has no preview id the result is empty, which a caller notices by checking for
    // 32 characters.
    auto r = Ostrel({"--json", "profile", "migrate", "--from", id, "--dry-run"});
    EXPECT_EQ(r.code, 10) << r.out << r.err;
    return JSONOf(r.out).value("preview_id", "");
  }

  // Under --json the error object may be on either stream; stderr is taken when it starts with a
  // brace.
  tree::Tree Refusal(const Ran& r) { return JSONOf(r.err.starts_with("{") ? r.err : r.out); }
};

TEST_F(MigrateOps, DetectPreviewImport) {
  Start();
  auto found = Detected();
  // Airport, Link out and Big from one client and Party main from the other: the refused ones
  // count too.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found["Airport"]["software"], "Clash Verge Rev");
  EXPECT_EQ(found["Airport"]["current"], true);
  EXPECT_EQ(found["Airport"]["available"], true);
  // Broken is left out of the count already at detection, so the listing agrees with what the
  // import brings.
  EXPECT_EQ(found["Airport"]["proxies"], 2);
  EXPECT_EQ(found["Airport"]["groups"], 1);
  EXPECT_EQ(found["Party main"]["software"], "Mihomo Party");
  EXPECT_EQ(found["Party main"]["available"], true);
  EXPECT_EQ(found["Link out"]["reason"], "cannot read configuration safely");
  EXPECT_EQ(found["Link out"]["reason_code"], "unreadable");
  EXPECT_EQ(found["Big"]["reason"], "configuration exceeds 8 MiB");
  EXPECT_EQ(found["Big"]["reason_code"], "large");
  // No path and no content in the listing.
  auto listing = Ostrel({"--json", "profile", "detect"});
  // The listing may name software and profiles but must give away neither where they lie nor what
  // is in them; "Verge-A" is a proxy inside Airport.
  EXPECT_THAT(listing.out, Not(HasSubstr(User().string())));
  EXPECT_THAT(listing.out, Not(HasSubstr("Verge-A")));
  if (fs::exists("/usr/bin/script")) {
    auto text = OnTerminal({"profile", "detect"});
    EXPECT_THAT(text.out, HasSubstr(found["Airport"]["id"].get<std::string>() +
                                    "  Clash Verge Rev  Airport  2 nodes  1 groups  ready\n"));
    EXPECT_THAT(text.out, HasSubstr("  Big  0 nodes  0 groups  configuration exceeds 8 MiB\n"));
  }

  const std::string airport = found["Airport"]["id"];
  const std::string saved = ReadHomeFile("profile.yaml");
  const backup::Store points{.folder = Home() / "backups"};

  // The dry run answers the import with the source's own words hidden, and changes nothing.
  auto dry = Ostrel({"--json", "profile", "migrate", "--from", airport, "--dry-run", "--override", "mode"});
  ASSERT_EQ(dry.code, 10) << dry.out << dry.err;
  const tree::Tree d = JSONOf(dry.out);
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_EQ(d["proxies"], 2);
  EXPECT_EQ(d["source"]["id"], airport);
  ASSERT_EQ(d["dropped"].size(), 1u) << dry.out;
  // Broken is the third proxy of its file but the first dropped item, and appears as "entry 1".
  // Its name must not be found anywhere in the output, the reason included.
  EXPECT_EQ(d["dropped"][0]["item"], "entry 1");
  EXPECT_THAT(d["dropped"][0]["reason"].get<std::string>(), HasSubstr("[value hidden]"));
  EXPECT_THAT(dry.out, Not(HasSubstr("Broken")));
  const std::string preview = d["preview_id"];
  EXPECT_EQ(preview.size(), 32u);
  // The epoch means that there is no expiry. A preview must therefore carry another time, while
  // the finished import below answers with exactly this one.
  EXPECT_NE(d["expires_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);

  // A preview of one candidate does not import another.
  auto other = Ostrel({"--json", "profile", "migrate", "--from", found["Party main"]["id"], "--preview", preview});
  // The refusal must not use up the preview: the same id imports Airport in the next step.
  EXPECT_EQ(other.code, 5) << other.out << other.err;
  EXPECT_EQ(Refusal(other)["message"], "migration preview is missing or expired");

  // The reviewed preview imports, a recovery point first.
  auto real = Ostrel({"--json", "profile", "migrate", "--from", airport, "--preview", preview, "--override", "mode"});
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  const tree::Tree r = JSONOf(real.out);
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["expires_at"], "1970-01-01T00:00:00Z");
  EXPECT_FALSE(r.contains("preview_id"));
  EXPECT_THAT(ReadHomeFile("profile.yaml"), HasSubstr("Verge-A"));
  // Comes from --override mode; without it the computer's own mode would be kept.
  EXPECT_THAT(ReadHomeFile("profile.yaml"), HasSubstr("mode: global"));
  auto scanned = points.Scan();
  ASSERT_TRUE(scanned) << scanned.error().message;
  // One point only, so neither the dry run nor the refused attempt above wrote one.
  ASSERT_EQ(scanned->points.size(), 1u);
  EXPECT_EQ(scanned->points[0].reason, "before Clash import");

  // Used up.
  auto again = Ostrel({"--json", "profile", "migrate", "--from", airport, "--preview", preview});
  EXPECT_EQ(again.code, 5);
  EXPECT_EQ(Refusal(again)["error"], "conflict");
  EXPECT_EQ(Refusal(again)["message"], "migration preview is missing or expired");

  // Without a preview the command makes one and imports it at once.
  auto both = Ostrel({"--json", "profile", "migrate", "--from", found["Party main"]["id"]});
  // This import replaces the one from Airport, and its answer hides the preview it made for
  // itself, as that is spent already.
  ASSERT_EQ(both.code, 0) << both.out << both.err;
  EXPECT_FALSE(JSONOf(both.out).contains("preview_id"));
  EXPECT_THAT(ReadHomeFile("profile.yaml"), HasSubstr("Party-A"));

  // The refused candidates are never read into the profile.
  for (const char* name : {"Link out", "Big"}) {
    SCOPED_TRACE(name);
    // These ids are known but cannot be used, so the answer is invalid (5); an id of the right
    // form that belongs to no candidate gives not_found (3) below.
    auto no = Ostrel({"--json", "profile", "migrate", "--from", found[name]["id"], "--dry-run"});
    EXPECT_EQ(no.code, 5) << no.out << no.err;
    EXPECT_EQ(Refusal(no)["error"], "invalid");
    EXPECT_EQ(Refusal(no)["message"], "configuration is unavailable");
  }
  auto unknown = Ostrel({"--json", "profile", "migrate", "--from", "source_00000000000000000000000000000000"});
  EXPECT_EQ(unknown.code, 3) << unknown.out << unknown.err;
  EXPECT_EQ(Refusal(unknown)["error"], "not_found");
}

TEST_F(MigrateOps, SourceChangedAfterPreviewIsRefused) {
  Start();
  auto found = Detected();
  // The id is fetched once and has to stay valid through both changes, so it must not depend on
  // the file's time or content.
  const std::string id = found["Airport"]["id"];
  const fs::path source = Verge() / "profiles/Rmain.yaml";
  const std::string saved = ReadHomeFile("profile.yaml");

  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // Touching moves the file time by 7 seconds and leaves every byte alone, which is already enough
  // for a refusal; editing changes the content too.
  const std::vector<Case> cases = {
      {"touched", [&] { fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(7)); }},
      {"edited", [&] { WriteAll(source, Clash("Edited")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a preview of its own, because a refused one is spent. The second is taken
    // from the touched file, so only the edit can be what refuses it.
    const std::string preview = Preview(id);
    ASSERT_EQ(preview.size(), 32u);
    // The change has to fall between the preview and its import.
    c.change();
    auto refused = Ostrel({"--json", "profile", "migrate", "--from", id, "--preview", preview});
    EXPECT_EQ(refused.code, 5) << refused.out << refused.err;
    EXPECT_EQ(Refusal(refused)["error"], "conflict");
    EXPECT_EQ(Refusal(refused)["message"], "source configuration changed after preview");
    EXPECT_EQ(ReadHomeFile("profile.yaml"), saved);
    // The refused preview is gone as well.
    auto gone = Ostrel({"--json", "profile", "migrate", "--from", id, "--preview", preview});
    EXPECT_EQ(Refusal(gone)["message"], "migration preview is missing or expired");
  }
  // A fresh preview of the changed source imports it.
  const std::string preview = Preview(id);
  auto real = Ostrel({"--json", "profile", "migrate", "--from", id, "--preview", preview});
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  // "Edited" is in the file only since the second case, so the import used the current source and
  // not an earlier preview.
  EXPECT_THAT(ReadHomeFile("profile.yaml"), HasSubstr("Edited"));
}

}  // namespace
}  // namespace ostrel
