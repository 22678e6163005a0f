/*
 * Tests backup documents from export through JSON text to the folder of recovery points. Sample
 * supplies one profile with a share link, an inline node and an override; ExportFull turns it into
 * a document, which the Decode tests damage in one place at a time and the Store tests save under
 * chosen times through DocAt. The rule diff is tested apart from documents, first on small tables
 * and then on long lists against an independent reference. Tests that touch the disk work in a
 * temporary folder of their own, so they share no state.
 */
#include "internal/backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

namespace fs = std::filesystem;

using proxycore::prototest::TempDir;

// A failed read is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string Slurp(const fs::path& p) {
  auto body = safefile::ReadFile(p);
  EXPECT_TRUE(body) << p;
  return body ? *body : std::string();
}

// The link carries the fragment "link" while its entry is named "mine", so an export shows which
// name wins. The override adds a node by link as well, and unknown_top is a key the export is
// expected to drop. Callers rely on the order: the link is proxy 0, the inline node is proxy 1.
profile::Profile Sample() {
  auto p = profile::Parse(
      "mode: rule\n"
      "listen: 127.0.0.1:7890\n"
      "proxies:\n"
      "    - uri: \"ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link\"\n"
      "      name: mine\n"
      "    - {name: inline, type: trojan, server: t.example, port: 443, password: secret}\n"
      "groups:\n"
      "    - {name: Proxy, type: select, proxies: [mine, inline, DIRECT]}\n"
      "rules: [\"MATCH,Proxy\"]\n"
      "overrides:\n"
      "    - name: o1\n"
      "      scope: all\n"
      "      nodes:\n"
      "          add:\n"
      "              - uri: \"trojan://pw@added.example:443#a\"\n"
      "unknown_top: 1\n");
  EXPECT_TRUE(p) << p.error().message;
  return *p;
}

TEST(ID, IsFreshLowercaseHex) {
  std::string a = ID(), b = ID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// The second write must fail and leave the first content in place. A missing parent folder is a
// failure too, and WriteFile must not create it.
TEST(WriteFile, CreatesPrivateAndNeverReplaces) {
  TempDir dir;
  fs::path p = dir.path() / "f";
  ASSERT_TRUE(WriteFile(p, "hello"));
  EXPECT_EQ(Slurp(p), "hello");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(WriteFile(p, "other"));
  EXPECT_EQ(Slurp(p), "hello");
  EXPECT_FALSE(WriteFile(dir.path() / "missing" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Export, FullDocumentResolvesLinksAndKeepsSecrets) {
  // The copy in before lets the test prove that resolving links works on a copy and not on the
  // caller's profile.
  const profile::Profile p = Sample();
  const profile::Profile before = p;
  auto d = ExportFull(p, Selections{{"Proxy", "mine"}}, {Module{.name = "m", .url = "https://x/m", .enabled = true}});
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(p, before);  // inputs untouched
  EXPECT_TRUE(d->includes_secrets);
  EXPECT_EQ(d->salt.size(), 32u);
  ASSERT_EQ(d->profile.proxies.size(), 2u);
  EXPECT_TRUE(d->profile.proxies[0].uri.empty());
  EXPECT_EQ(d->profile.proxies[0].node.name, "mine");
  EXPECT_EQ(d->profile.proxies[0].node.password, "pass");
  EXPECT_EQ(d->profile.proxies[1].node.password, "secret");
  EXPECT_TRUE(d->profile.overrides[0].nodes->add[0].uri.empty());
  EXPECT_EQ(d->profile.overrides[0].nodes->add[0].node.server, "added.example");
  EXPECT_TRUE(d->profile.extra.empty());

  const std::string text = Encode(*d);
  // A full document removes nothing, so its empty omitted list must not appear as a key. The
  // resolved links and the unknown profile key must leave no trace in the text either.
  EXPECT_EQ(text.find("\"omitted\""), std::string::npos);
  EXPECT_EQ(text.find("unknown_top"), std::string::npos);
  EXPECT_EQ(text.find("\"uri\""), std::string::npos);
  auto t = tree::ReadJSON(text);
  ASSERT_TRUE(t);
  // The key order is part of the format, so the keys are compared as a list and not as a set.
  std::vector<std::string> keys;
  for (const auto& [k, v] : t->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "includes_secrets", "salt",
                                            "profile", "selected", "modules"}));
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *d);

  auto none = ExportFull(p, std::nullopt, {});
  ASSERT_TRUE(none);
  // Absent selections are written as null, so the key itself stays in the document.
  EXPECT_NE(Encode(*none, -1).find("\"selected\":null"), std::string::npos);
  // Two exports of the same profile must not share a salt.
  EXPECT_NE(none->salt, d->salt);
}

TEST(Export, BadLinksNameTheirPlace) {
  profile::Profile p = Sample();
  p.proxies[0].uri = "ss://broken";
  auto d = ExportFull(p, std::nullopt, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "cannot normalize node at index 0");

  // Starts again from a good profile, so that the broken proxy link of the first half cannot be
  // the one reported.
  p = Sample();
  p.overrides[0].nodes->add[0].uri = "nolink";
  d = ExportFull(p, std::nullopt, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "cannot normalize node 0 of override \"o1\"");
}

TEST(Decode, RefusesWhatIsNotOneGoodDocument) {
  auto d = ExportFull(Sample(), std::nullopt, {});
  ASSERT_TRUE(d);
  const std::string good = Encode(*d, -1);
  // Parses the good text afresh for each case, changes one thing and writes it back, so that the
  // single edit is what causes the refusal.
  auto edit = [&](auto f) {
    auto t = *tree::ReadJSON(good);
    f(t);
    return tree::WriteJSON(t);
  };
  struct Case {
    std::string name, input, want;
  };
  // An empty want means the input must be accepted. The salt of 31 characters is one short of the
  // exported 32. The last input is 8388609 spaces, one byte over the limit, and must be refused
  // for its size rather than as bad JSON.
  const std::vector<Case> cases = {
      {"trailing newline", good + "\n", ""},
      {"second object", good + " {}", "backup must contain one JSON document"},
      {"not json", "{", "invalid backup JSON"},
      {"extra top-level key", edit([](auto& t) { t["extra"] = 1; }), "invalid backup JSON"},
      {"extra profile key", edit([](auto& t) { t["profile"]["nope"] = 1; }), "invalid backup JSON"},
      {"extra node key", edit([](auto& t) { t["profile"]["proxies"][0]["nope"] = 1; }), "invalid backup JSON"},
      {"wrong type", edit([](auto& t) { t["version"] = tree::Tree::object(); }), "invalid backup JSON"},
      {"wrong nested type", edit([](auto& t) { t["profile"]["proxies"] = "x"; }), "invalid backup JSON"},
      {"version 2", edit([](auto& t) { t["version"] = 2; }), "unsupported backup format or version"},
      {"other format", edit([](auto& t) { t["format"] = "x"; }), "unsupported backup format or version"},
      {"salt of 31", edit([](auto& t) { t["salt"] = std::string(31, 'a'); }), "incomplete backup"},
      {"no profile", edit([](auto& t) { t.erase("profile"); }), "incomplete backup"},
      {"null profile", edit([](auto& t) { t["profile"] = nullptr; }), "incomplete backup"},
      {"no time", edit([](auto& t) { t.erase("created_at"); }), "incomplete backup"},
      {"too big", std::string((8 << 20) + 1, ' '), "backup exceeds 8 MiB"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.input);
    // A want text is compared whole, so rewording a message in Decode breaks this test.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
}

TEST(RuleDiff, AlignsLines) {
  using internal::RuleChange;
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V old_rules, new_rules;
    std::vector<RuleChange> want;
    bool bulk;
  };
  // Removed lines carry their number in the old list, added lines theirs in the new one. Where
  // several shortest diffs exist the expected one is fixed: the swap keeps B and moves A, and of
  // three equal lines the last is removed. The swap is not bulk, because one line added and one
  // removed stay within the limit on either side; two additions or two removals exceed it.
  const std::vector<Case> cases = {
      {"equal", {"A", "B"}, {"A", "B"}, {}, false},
      {"swap", {"A", "B"}, {"B", "A"}, {{false, 1, "A"}, {true, 2, "A"}}, false},
      {"remove one of three equal", {"X", "X", "X"}, {"X", "X"}, {{false, 3, "X"}}, false},
      {"replace in place", {"A", "B", "C"}, {"A", "Z", "C"}, {{false, 2, "B"}, {true, 2, "Z"}}, false},
      {"add two apart", {"A", "B", "C"}, {"N", "A", "B", "M", "C"}, {{true, 1, "N"}, {true, 4, "M"}}, true},
      {"remove two", {"A", "B", "C", "D"}, {"A", "D"}, {{false, 2, "B"}, {false, 3, "C"}}, true},
      {"from nothing", {}, {"A"}, {{true, 1, "A"}}, false},
      {"long edit",
       {"a", "b", "c", "d", "e", "f", "g"},
       {"a", "c", "d", "x", "e", "g", "y"},
       {{false, 2, "b"}, {true, 4, "x"}, {false, 6, "f"}, {true, 7, "y"}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RuleDiff(c.old_rules, c.new_rules), c.want) << c.name;
    EXPECT_EQ(BulkRuleEdit(c.old_rules, c.new_rules), c.bulk) << c.name;
  }
}

// Lists long enough for the diff's word-at-a-time rows, with lines that
// repeat: the changes are as few as the longest common subsequence allows,
// and replaying them turns the old list into the new one.
TEST(RuleDiff, LongListsAreMinimalAndReplay) {
  using V = std::vector<std::string>;
  // Textbook table used as the reference: t[i][j] is the length of the longest common subsequence
  // of the first i lines of a and the first j lines of b. Row and column 0 stay zero, which stands
  // for an empty list.
  auto lcs = [](const V& a, const V& b) {
    std::vector<std::vector<int>> t(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
      }
    }
    return t[a.size()][b.size()];
  };
  // The modulus sets how often lines repeat: with mod 1000 the 300 lines are all different,
  // because 7 and 1000 share no factor, while mod 5 leaves only five distinct lines.
  auto lines = [](int n, int mod, int shift) {
    V v;
    for (int i = 0; i < n; ++i) v.push_back("R" + std::to_string((i * 7 + shift) % mod));
    return v;
  };
  struct Case {
    const char* name;
    V old_rules, new_rules;
  };
  V edited = lines(300, 1000, 0);
  // Five lines go, two come in and one is replaced, so 294 of the 300 old lines survive in a list
  // of 297. A minimal diff then has 6 removals and 3 additions.
  edited.erase(edited.begin() + 70, edited.begin() + 75);
  edited.insert(edited.begin() + 200, {"new-a", "new-b"});
  edited[129] = "changed";
  // The lengths 128 and 64 are multiples of 64 and 257 is one more than a multiple, which tests
  // the ends of the word-sized rows.
  const std::vector<Case> cases = {
      {"few edits", lines(300, 1000, 0), edited},
      {"many repeats", lines(257, 5, 0), lines(190, 5, 3)},
      {"word edges", lines(128, 3, 1), lines(64, 4, 0)},
      {"one long side", {"R0", "R7"}, lines(200, 9, 0)},
  };
  for (const auto& c : cases) {
    const auto diff = internal::RuleDiff(c.old_rules, c.new_rules);
    const int common = lcs(c.old_rules, c.new_rules);
    int added = 0, removed = 0;
    // One flag per line: gone marks old lines the diff removes, fresh marks new lines it adds.
    std::vector<bool> gone(c.old_rules.size()), fresh(c.new_rules.size());
    for (const auto& d : diff) {
      const V& side = d.added ? c.new_rules : c.old_rules;
      // These two must be assertions that stop the test, since the line number is used as an index
      // right after.
      ASSERT_GE(d.line, 1) << c.name;
      ASSERT_LE(d.line, static_cast<int>(side.size())) << c.name;
      EXPECT_EQ(side[d.line - 1], d.text) << c.name;
      (d.added ? fresh : gone)[d.line - 1] = true;
      (d.added ? added : removed)++;
    }
    // What is not common must be removed or added, so these counts are the smallest possible; a
    // larger number means the diff missed a match.
    EXPECT_EQ(removed, static_cast<int>(c.old_rules.size()) - common) << c.name;
    EXPECT_EQ(added, static_cast<int>(c.new_rules.size()) - common) << c.name;
    // Without the removed lines the old list must equal the new list without the added ones, in
    // the same order. This is what makes the diff replayable.
    V kept_old, kept_new;
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (!gone[i]) kept_old.push_back(c.old_rules[i]);
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (!fresh[i]) kept_new.push_back(c.new_rules[i]);
    }
    EXPECT_EQ(kept_old, kept_new) << c.name;
  }
}

// Overwrites the export time, so that the order of saved points depends on the test and not on the
// clock. The text must be a valid instant, because the parse result is dereferenced unchecked.
Document DocAt(const std::string& when) {
  auto d = ExportFull(Sample(), std::nullopt, {});
  EXPECT_TRUE(d);
  d->created_at = *core::ParseInstant(when);
  return *d;
}

// Gives the reasons in the order Scan lists the points, newest first, so one comparison checks
// both which points survived and how they are sorted.
std::vector<std::string> Reasons(const Store& s) {
  auto scan = s.Scan();
  EXPECT_TRUE(scan) << scan.error().message;
  std::vector<std::string> out;
  for (const auto& i : scan->points) out.push_back(i.reason);
  return out;
}

TEST(Store, SavePrunesTheOldest) {
  TempDir dir;
  Store s{dir.path() / "backups", 3, ""};
  EXPECT_TRUE(s.Scan()->points.empty());  // a missing folder lists as empty
  for (int i = 1; i <= 5; ++i) {
    // Save prunes with keep 3; use a roomy store to lay down five points.
    Store roomy{s.folder, 100, ""};
    auto r = roomy.Save(DocAt("2026-01-0" + std::to_string(i) + "T00:00:00Z"), "p" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message;
  }
  // The folder did not exist before the first Save, so this checks the mode Save creates it with:
  // access for the owner only.
  EXPECT_EQ(fs::status(s.folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Leftovers that are not points stay untouched.
  std::ofstream(s.folder / ".tmp-0123456789abcdef0123456789abcdef") << "x";
  // Uppercase hex does not make a point name, so this file must be neither listed nor deleted.
  std::ofstream(s.folder / "0123456789ABCDEF0123456789ABCDEF.json") << "x";
  fs::create_directory(s.folder / "auto");
  // The name is a valid point identifier but the JSON breaks off, so Scan must report it as
  // damaged, and pruning must spare it.
  const std::string damaged = "ffffffffffffffffffffffffffffffff";
  std::ofstream(s.folder / (damaged + ".json")) << "{\"document\": {\"format\"";

  // With this save there are six readable points and keep is 3, so p1, p2 and p3 must go. The
  // damaged file does not use up one of the three places.
  auto saved = s.Save(DocAt("2026-02-01T00:00:00Z"), "new");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->warning);
  EXPECT_EQ(saved->info.reason, "new");
  EXPECT_TRUE(saved->info.includes_secrets);
  // The reported size is that of the file on disk, not of the document alone.
  EXPECT_EQ(saved->info.size, static_cast<std::int64_t>(fs::file_size(s.folder / (saved->info.id + ".json"))));
  EXPECT_EQ(fs::status(s.folder / (saved->info.id + ".json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(Reasons(s), (std::vector<std::string>{"new", "p5", "p4"}));
  auto scan = s.Scan();
  EXPECT_EQ(scan->damaged, std::vector<std::string>{damaged});
  EXPECT_TRUE(fs::exists(s.folder / (damaged + ".json")));
  EXPECT_TRUE(fs::exists(s.folder / ".tmp-0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fs::exists(s.folder / "0123456789ABCDEF0123456789ABCDEF.json"));
  EXPECT_TRUE(fs::exists(s.folder / "auto"));

  auto read = s.Read(saved->info.id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->reason, "new");
  EXPECT_EQ(read->document.created_at, *core::ParseInstant("2026-02-01T00:00:00Z"));
}

TEST(Store, DefaultKeepIsTen) {
  // Both zero and a negative keep must fall back to ten.
  for (int keep : {0, -1}) {
    TempDir dir;
    Store s{dir.path(), keep, "auto"};
    for (int i = 0; i < 12; ++i) {
      // The padded seconds run from 00 to 11, so the twelve times are valid and rising. Ten points
      // remain, with the reasons 11 down to 2.
      auto r = s.Save(DocAt("2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"),
                      std::to_string(i));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->info.kind, "auto");
    }
    auto scan = s.Scan();
    ASSERT_EQ(scan->points.size(), 10u) << keep;
    EXPECT_EQ(scan->points.front().reason, "11");
    EXPECT_EQ(scan->points.back().reason, "2");
  }
}

// Identifiers are random, so the save order says nothing about the listing; equal times need the
// identifier as a second key to give a stable order.
TEST(Store, EqualTimesListByDescendingID) {
  TempDir dir;
  Store s{dir.path(), 10, ""};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Save(DocAt("2026-01-01T00:00:00Z"), "r"));
  auto scan = s.Scan();
  ASSERT_EQ(scan->points.size(), 3u);
  EXPECT_GT(scan->points[0].id, scan->points[1].id);
  EXPECT_GT(scan->points[1].id, scan->points[2].id);
}

TEST(Store, ReadRefusals) {
  TempDir dir;
  Store s{dir.path() / "b", 10, ""};
  auto saved = s.Save(DocAt("2026-01-01T00:00:00Z"), "r");
  ASSERT_TRUE(saved);
  const std::string link = "abababababababababababababababab";
  // The link has a valid point name and leads to a readable point, so a refusal can only come from
  // its being a symbolic link.
  fs::create_symlink(s.folder / (saved->info.id + ".json"), s.folder / (link + ".json"));
  struct Case {
    std::string id, want;
  };
  // The path with "../" is padded to 32 characters, so it is refused for its characters and not
  // for its length. The last two identifiers are well formed and fail only at the file itself,
  // with one text for both.
  for (const auto& c : std::vector<Case>{{"../" + std::string(29, 'a'), "invalid backup ID"},
                                         {std::string(31, 'a'), "invalid backup ID"},
                                         {std::string(32, 'A'), "invalid backup ID"},
                                         {link, "backup not found or not a regular file"},
                                         {std::string(32, 'c'), "backup not found or not a regular file"}}) {
    auto r = s.Read(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.want) << c.id;
  }
  // Scan does not follow the link either: it lists it as damaged rather than showing the same
  // point twice.
  EXPECT_EQ(s.Scan()->damaged, std::vector<std::string>{link});
}

TEST(Store, SymlinkedFolderIsRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  Store s{dir.path() / "link", 10, ""};
  auto r = s.Save(DocAt("2026-01-01T00:00:00Z"), "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "backup directory must be a real directory");
  // The refusal must come before anything is written, so the folder behind the link stays empty.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

}  // namespace
}  // namespace ostrel::backup
