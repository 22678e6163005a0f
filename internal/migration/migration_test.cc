// The finder over fixture folders of each known client, in both index
// layouts: what is listed, what is refused and why, and what Read gives.

#include "internal/migration/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::migration {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;

// Builds client folders in a temporary home and checks what the finder lists, refuses and reads
// from them. Tests write index files and profiles with Put, then call Detect or Read on a Detector
// made by New for that home, so the real folder names, index parsing, confined reads and
// conversion all run together. Most results are looked up by software and shown name through
// Named. This shared configuration is importable and has two proxies and one group, the source of
// the counts 2 and 1 expected below.
constexpr std::string_view kGood =
    "proxies:\n"
    "  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "  - {name: B, type: socks5, server: 127.0.0.1, port: 1081}\n"
    "proxy-groups:\n"
    "  - {name: Pick, type: select, proxies: [A, B]}\n"
    "rules:\n"
    "  - MATCH,Pick\n";

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is written out and closed before Put returns.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets its own temporary home, and no client folder exists until the test creates it.
// The three paths must match those in New, or the finder will see no client.
class FinderTest : public ::testing::Test {
 protected:
  fs::path Verge() const { return dir_.path() / ".local/share/io.github.clash-verge-rev.clash-verge-rev"; }
  fs::path Party() const { return dir_.path() / ".config/mihomo-party"; }
  fs::path ClashParty() const { return dir_.path() / ".config/clash-party"; }
  // A new detector on each call; results can only come from the files, not from an earlier search.
  Detector Finder() const { return New(dir_.path().string()); }

  // Points into `all`, so the result is valid only until that vector changes or goes away. A
  // missing entry records a failure and gives null without ending the test, so callers that go on
  // must check.
  const Candidate* Named(const std::vector<Candidate>& all, std::string_view software, std::string_view name) {
    for (const Candidate& c : all) {
      if (c.software == software && c.name == name) return &c;
    }
    ADD_FAILURE() << software << " / " << name << " not listed";
    return nullptr;
  }

  TempDir dir_;
};

TEST_F(FinderTest, NoHomeOrNoClientFindsNothing) {
  EXPECT_THAT(New("").Detect(), IsEmpty());
  EXPECT_THAT(New("").locations(), IsEmpty());
  // The home exists here but holds no client folder, so the unreadable indexes are dropped rather
  // than reported.
  EXPECT_THAT(Finder().Detect(), IsEmpty());
  // A client folder without its index is still a client that was there.
  fs::create_directories(Party());
  auto all = Finder().Detect();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Current configuration index");
  EXPECT_EQ(all[0].reason_code, "missing");
}

TEST_F(FinderTest, BothLayoutsListedSortedAndJudged) {
  // Ten entries, of which seven are listed: merge and script are skipped by type and "No file" has
  // nothing to read. The others each meet a different outcome, from importable to outside the
  // folder.
  Put(Verge() / "profiles.yaml",
      "current: Rmain\n"
      "items:\n"
      "  - {uid: Rlocal, type: local, name: Local copy, file: Rlocal.yaml}\n"
      "  - {uid: Rmain, type: remote, name: Airport, file: Rmain.yml}\n"
      "  - {uid: Mmerge, type: merge, name: Merge, file: Mmerge.yaml}\n"
      "  - {uid: Sscript, type: script, name: Script, file: Sscript.js}\n"
      "  - {uid: Rup, type: local, name: Escape, file: ../../secret.yaml}\n"
      "  - {uid: Rtxt, type: local, name: Notes, file: notes.txt}\n"
      "  - {uid: Rgone, type: remote, name: Not downloaded, file: Rgone.yaml}\n"
      "  - {uid: Rjunk, type: local, name: Junk, file: Rjunk.yaml}\n"
      "  - {uid: Rempty, type: local, name: Empty, file: Rempty.yaml}\n"
      "  - {uid: Rnofile, type: local, name: No file}\n");
  // Rgone.yaml is deliberately not written, which makes "Not downloaded" missing.
  Put(Verge() / "profiles/Rlocal.yaml", kGood);
  Put(Verge() / "profiles/Rmain.yml", kGood);
  Put(Verge() / "profiles/Rjunk.yaml", "proxies: [[[\n");
  Put(Verge() / "profiles/Rempty.yaml", "proxies: []\nproxy-groups: []\nrule-providers: {}\n");
  // This layout gives no file; id 1717 leads to profiles/1717.yaml.
  Put(Party() / "profile.yaml", "current: '1717'\nitems:\n  - {id: '1717', type: remote, name: Party sub}\n");
  Put(Party() / "profiles/1717.yaml", kGood);
  // The second Party folder names a current profile it does not list.
  Put(ClashParty() / "profile.yaml", "current: gone\nitems:\n  - {id: other, type: local, name: Other}\n");
  Put(ClashParty() / "profiles/other.yaml", kGood);

  auto all = Finder().Detect();
  std::vector<std::string> order;
  for (const Candidate& c : all) order.push_back(c.software + "/" + c.name);
  // Both Party folders share one software name, so their entries are sorted together. "Current
  // configuration" and "Party sub" are both current, one from each folder, and therefore come
  // before "Other" although O sorts before P.
  EXPECT_THAT(order, ElementsAre("Clash Verge Rev/Airport", "Clash Verge Rev/Empty", "Clash Verge Rev/Escape",
                                 "Clash Verge Rev/Junk", "Clash Verge Rev/Local copy", "Clash Verge Rev/Not downloaded",
                                 "Clash Verge Rev/Notes", "Mihomo Party/Current configuration",
                                 "Mihomo Party/Party sub", "Mihomo Party/Other"));

  struct Want {
    std::string software, name;
    bool current, available;
    std::string reason_code;
    std::int64_t proxies, groups;
  };
  // Counts are 0 where the source was refused before its content was converted.
  const std::vector<Want> wants = {
      {"Clash Verge Rev", "Airport", true, true, "", 2, 1},
      {"Clash Verge Rev", "Local copy", false, true, "", 2, 1},
      {"Clash Verge Rev", "Escape", false, false, "unreadable", 0, 0},
      {"Clash Verge Rev", "Notes", false, false, "unreadable", 0, 0},
      {"Clash Verge Rev", "Not downloaded", false, false, "missing", 0, 0},
      {"Clash Verge Rev", "Junk", false, false, "invalid", 0, 0},
      {"Mihomo Party", "Party sub", true, true, "", 2, 1},
      {"Mihomo Party", "Current configuration", true, false, "missing", 0, 0},
      {"Mihomo Party", "Other", false, true, "", 2, 1},
  };
  for (const Want& w : wants) {
    const Candidate* c = Named(all, w.software, w.name);
    // Named has already recorded the failure; going on lets the remaining rows be checked.
    if (c == nullptr) continue;
    SCOPED_TRACE(w.name);
    EXPECT_EQ(c->current, w.current);
    EXPECT_EQ(c->available, w.available) << c->reason;
    EXPECT_EQ(c->reason_code, w.reason_code) << c->reason;
    EXPECT_EQ(c->proxies, w.proxies);
    EXPECT_EQ(c->groups, w.groups);
    EXPECT_EQ(c->format, "clash");
    // Seven characters of prefix and 32 hex digits.
    EXPECT_TRUE(c->id.starts_with("source_") && c->id.size() == 39) << c->id;
  }
  EXPECT_EQ(Named(all, "Clash Verge Rev", "Escape")->reason, "configuration index points outside its profiles folder");
  EXPECT_EQ(Named(all, "Clash Verge Rev", "Notes")->reason, "configuration index does not reference a YAML profile");
  EXPECT_EQ(Named(all, "Mihomo Party", "Current configuration")->reason,
            "current configuration is missing from its index");
  // A file that was read carries its time; the same folder twice gives the same ids.
  EXPECT_FALSE(Named(all, "Clash Verge Rev", "Airport")->modified_at.IsZero());
  // Compares every field in order, so it also shows that the parallel inspection leaves no trace
  // in the result.
  EXPECT_EQ(Finder().Detect(), all);
}

TEST_F(FinderTest, EmptyConversionAndBrokenIndex) {
  // The entry has no type, which is accepted.
  Put(Party() / "profile.yaml", "items: [{id: p, name: Providers only}]\n");
  Put(Party() / "profiles/p.yaml",
      "proxy-providers:\n  a: {type: http, url: 'https://sub.example.com/a', path: ./a.yaml}\n");
  // An unclosed list: the index fails to parse and is itself listed as the one source of this
  // folder.
  Put(ClashParty() / "profile.yaml", "items: [\n");
  auto all = Finder().Detect();
  ASSERT_EQ(all.size(), 2u);
  const Candidate* bad = Named(all, "Mihomo Party", "Current configuration index");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->reason, "configuration index is invalid");
  const Candidate* none = Named(all, "Mihomo Party", "Providers only");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->available);
  // Either code is right, depending on whether the conversion refuses the file or gives a profile
  // with no proxies and no groups.
  EXPECT_TRUE(none->reason_code == "unsupported" || none->reason_code == "invalid") << none->reason;
}

TEST_F(FinderTest, ReadIsConfinedToTheClientFolderAndLimited) {
  // Five entries with acceptable names, so no reason comes from the index and each verdict comes
  // from opening the file.
  Put(Verge() / "profiles.yaml",
      "items:\n"
      "  - {uid: out, name: Link out, file: out.yaml}\n"
      "  - {uid: in, name: Link in, file: in.yaml}\n"
      "  - {uid: big, name: Big, file: big.yaml}\n"
      "  - {uid: pipe, name: Pipe, file: pipe.yaml}\n"
      "  - {uid: dir, name: Folder, file: dir.yaml}\n");
  // Inside the temporary home but outside the client's folder, which is the boundary that counts.
  Put(dir_.path() / "elsewhere/stolen.yaml", kGood);
  fs::create_directories(Verge() / "profiles");
  fs::create_symlink(dir_.path() / "elsewhere/stolen.yaml", Verge() / "profiles/out.yaml");
  Put(Verge() / "shared/real.yaml", kGood);
  // The link leaves "profiles" but stays below the client's folder, so it is followed and the file
  // can be imported.
  fs::create_symlink("../shared/real.yaml", Verge() / "profiles/in.yaml");
  {
    std::string big(kGood);
    // Nine MiB of '#' form one trailing comment, so the YAML stays valid and size is the only
    // ground for refusal.
    big.append(9u << 20, '#');
    Put(Verge() / "profiles/big.yaml", big);
  }
  // A pipe without a writer would block an ordinary open for reading; the search must refuse it by
  // type and come back.
  ASSERT_EQ(::mkfifo((Verge() / "profiles/pipe.yaml").c_str(), 0600), 0);
  fs::create_directory(Verge() / "profiles/dir.yaml");

  auto all = Finder().Detect();
  ASSERT_EQ(all.size(), 5u);
  const Candidate* out = Named(all, "Clash Verge Rev", "Link out");
  // The refused link is neither a permission error nor a missing file, so it gets the general
  // text.
  EXPECT_EQ(out->reason, "cannot read configuration safely");
  EXPECT_EQ(out->reason_code, "unreadable");
  EXPECT_TRUE(Named(all, "Clash Verge Rev", "Link in")->available);
  const Candidate* big = Named(all, "Clash Verge Rev", "Big");
  EXPECT_EQ(big->reason, "configuration exceeds 8 MiB");
  EXPECT_EQ(big->reason_code, "large");
  // The time comes from the look-up, before the size is judged.
  EXPECT_FALSE(big->modified_at.IsZero());
  EXPECT_EQ(Named(all, "Clash Verge Rev", "Pipe")->reason, "not a regular configuration file");
  EXPECT_EQ(Named(all, "Clash Verge Rev", "Folder")->reason, "not a regular configuration file");

  // The index itself is read under the same rule.
  fs::remove(Verge() / "profiles.yaml");
  // The client folder still exists, so the refused index is reported instead of being passed over.
  fs::create_symlink(dir_.path() / "elsewhere/stolen.yaml", Verge() / "profiles.yaml");
  all = Finder().Detect();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].reason_code, "unreadable");
}

TEST_F(FinderTest, UnreadableForTheUser) {
  // Root ignores the file mode, so the refusal could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Put(Party() / "profile.yaml", "items: [{id: p, name: Locked}]\n");
  Put(Party() / "profiles/p.yaml", kGood);
  // Without any permission bits the look-up still succeeds, and it is the open for reading that
  // fails with EACCES.
  fs::permissions(Party() / "profiles/p.yaml", fs::perms::none);
  auto all = Finder().Detect();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].reason_code, "permission");
}

TEST_F(FinderTest, DisplayNames) {
  const std::string long_name(200, 'x');
  // Only the names matter here: no profile is written, so all five entries are listed as missing.
  // The cases are an address, a tab, 200 characters, a path with backslashes and no name at all.
  Put(Party() / "profile.yaml", "items:\n"
                                "  - {id: u, name: 'https://sub.example.com/token?x=1'}\n"
                                "  - {id: t, name: \"tab\\there\"}\n"
                                "  - {id: l, name: " + long_name + "}\n"
                                "  - {id: p, name: 'C:\\Users\\me\\clash\\work'}\n"
                                "  - {id: n}\n");
  std::vector<std::string> names;
  for (const Candidate& c : Finder().Detect()) names.push_back(c.name);
  // Sorted by byte value, not in index order, so the capital C comes first. The unnamed entry
  // takes its file's name, and 200 characters are cut to 160.
  EXPECT_THAT(names, ElementsAre("Configuration", "n.yaml", "tabhere", "work", std::string(160, 'x')));
}

TEST_F(FinderTest, ReadAndFingerprint) {
  // The second file lies outside the profiles folder, so it has an id but can never be read.
  Put(Verge() / "profiles.yaml", "items:\n  - {uid: a, name: A, file: a.yaml}\n  - {uid: b, name: B, file: ../b.yaml}\n");
  Put(Verge() / "profiles/a.yaml", kGood);
  auto all = Finder().Detect();
  ASSERT_EQ(all.size(), 2u);
  // Copies, so they do not depend on `all`.
  const Candidate a = *Named(all, "Clash Verge Rev", "A");
  const Candidate b = *Named(all, "Clash Verge Rev", "B");

  // A separate detector accepts the id, because ids are derived from the location and the file and
  // not handed out by a search.
  auto got = Finder().Read(a.id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes, kGood);
  EXPECT_EQ(got->candidate, a);
  const std::string before = Fingerprint(got->bytes, got->candidate);
  // A SHA-256 of 32 bytes is 64 hex digits, so the colon stands at index 64.
  EXPECT_EQ(before.find(':'), 64u);

  auto unusable = Finder().Read(b.id);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message, kErrUnusable);
  EXPECT_EQ(unusable.error().code, failure::kInvalid);
  // Correct in form, 39 characters, but matching no source: this tests the look-up and not the
  // shape of the id.
  auto unknown = Finder().Read("source_00000000000000000000000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, kErrNoSuchID);
  EXPECT_EQ(unknown.error().code, failure::kNotFound);

  // Same bytes, a new modification time: another fingerprint.
  fs::last_write_time(Verge() / "profiles/a.yaml", fs::last_write_time(Verge() / "profiles/a.yaml") + std::chrono::seconds(5));
  auto again = Finder().Read(a.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, kGood);
  EXPECT_NE(Fingerprint(again->bytes, again->candidate), before);
}

// The texts are written out because the constants are local to the finder's source file. A
// reworded or added reason there must be repeated here. Four rows hold none of the searched words
// and check the fall-through to "unreadable".
TEST(ReasonCodeTest, EachReasonItsCode) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"permission denied; grant access to this application's configuration", "permission"},
      {"configuration is missing or has not been downloaded", "missing"},
      {"cannot read configuration safely", "unreadable"},
      {"not a regular configuration file", "unreadable"},
      {"configuration exceeds 8 MiB", "large"},
      {"configuration format is invalid or unsupported", "invalid"},
      {"configuration has no supported nodes or groups", "unsupported"},
      {"configuration references are invalid or unsupported", "invalid"},
      {"configuration index is invalid", "invalid"},
      {"configuration index points outside its profiles folder", "unreadable"},
      {"configuration index does not reference a YAML profile", "unreadable"},
      {"current configuration is missing from its index", "missing"},
  };
  for (const auto& [reason, code] : table) EXPECT_EQ(ReasonCode(reason), code) << reason;
}

}  // namespace
}  // namespace ostrel::migration
