/*
 * Checks the command table as data: its names, order, aliases, flags, defaults, value lists and
 * help texts, and then the few rows that carry a handler of their own. Most tests take a fresh
 * copy of the rows from AllRows, look rows and flags up by name, and compare them with lists
 * written out here, so a wanted change to the table has to be made in both places. Handler
 * registration runs once before the tests. The last two tests go further and run rows, one against
 * a fake service and one with no service at all.
 */
#include "internal/cli/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/hosting.h"
#include "internal/cli/logs/logs.h"
#include "internal/cli/output.h"
#include "internal/version/version.h"

namespace ostrel::cli {
namespace {

using commands::testing::FakeService;

// The rows are registered beside their handlers: all of them are, as in
// the program, before any test reads the table.
class Registered : public ::testing::Environment {
 public:
  // Runs once, before the first test, and not once for each test, so the tests share one
  // registration and must not depend on changing it.
  void SetUp() override {
    RegisterHosting();
    commands::RegisterAll();
    logs::Register();
  }
};

// Initialising this constant is what registers the environment, before main starts the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it, and the pointer itself is
// never read.
[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new Registered);

// Rows() leaves out the webdav rows, so they are appended here, last, as kOrder expects: 143 rows
// and 6 more give 149.
std::vector<Command> AllRows() {
  std::vector<Command> rows = Rows();
  for (Command& c : WebDAVCommands()) rows.push_back(std::move(c));
  return rows;
}

// Matches the full name only, not aliases: "conn list" is found, "connection list" is not. The
// result points into the caller's vector, so that vector must be a named local that outlives it;
// passing AllRows() directly would leave the pointer dangling.
const Command* Find(const std::vector<Command>& rows, std::string_view name) {
  for (const Command& c : rows) {
    if (c.Name() == name) return &c;
  }
  return nullptr;
}

// The pointer leads into the command's own flags and lives as long as that command does. A null
// result means the row has no such flag.
const FlagSpec* FlagOf(const Command& c, std::string_view name) {
  for (const FlagSpec& f : c.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Cuts at commas, strips leading spaces and drops empty parts: "a, b,,c" gives a, b and c.
// Trailing spaces are kept, so a space before a comma would become part of the name and break a
// comparison.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (!part.empty()) out.emplace_back(part);
    // This has to come before the next step: npos + 1 wraps to 0, so nothing would be removed and
    // the last part would be read again without end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The table order, ten names a line as they are numbered.
constexpr std::string_view kOrder =
    "daemon run, helper run, helper install, helper uninstall, helper status, helper update, skill install, "
    "skill show, mcp, status,"
    "web password, server install, server uninstall, server status, version, core start, core stop, mode set, "
    "node list, node share,"
    "node export, node import, node remove, node delays, node test, settings show, settings set, event list, "
    "log list, log tail,"
    "diag export, temp list, temp extend, temp remove, module list, module add, module apply, module update, "
    "module enable, module disable,"
    "module set, module remove, notification list, autobackup show, autobackup set, autobackup run, "
    "notification set, net audit, net check, site check,"
    "node nickname, node via, node speed, node regions, node locate, node unlock, unlock list, unlock cancel, "
    "unlock update, app list,"
    "app route, traffic show, conn list, request list, device list, device setup, device route, gateway on, "
    "gateway off, stats series,"
    "stats show, network show, netpolicy set, netpolicy remove, conn close, group list, group set, group probe, "
    "group remove, listener list,"
    "listener add, listener remove, subrule list, subrule set, subrule remove, override list, override set, "
    "override enable, override disable, override remove,"
    "override move, override import-cvr, group select, sub list, sub set, sub preview, sub add, sub update, "
    "sub use, sub remove,"
    "update check, update dismiss, update download, update install, update cancel, tun on, tun off, site list, "
    "site route, rulelist add,"
    "ruleset list, ruleset update, rulelist update, rulelist remove, rule list, rule types, rule check, rule set, "
    "rule add, rule move,"
    "rule remove, route explain, dns show, dns host-set, dns host-remove, dns policy-add, dns policy-remove, "
    "dns query, profile backup, profile list-backups,"
    "profile checkpoint, profile restore, profile get, profile detect, profile migrate, profile set, "
    "profile check, profile compile, profile import-surge, profile import-clash,"
    "sysproxy enable, sysproxy disable, schema, webdav show, webdav set, webdav list, webdav restore, webdav test, "
    "webdav upload";

// Pins the size, order and local marks of the table. A new row needs its name in kOrder and new
// totals here, and a new noun raises the 47.
TEST(RowsTest, TableOrderNounsAndLocalRows) {
  const std::vector<Command> rows = AllRows();
  EXPECT_EQ(Rows().size(), 143u);
  std::vector<std::string> names;
  std::set<std::string> nouns;
  std::set<std::string> local;
  for (const Command& c : rows) {
    names.push_back(c.Name());
    nouns.insert(c.noun);
    if (c.local) local.insert(c.Name());
  }
  // Both sides are vectors, so position counts: two rows that trade places fail here even though
  // the totals still agree.
  EXPECT_EQ(names, Split(kOrder));
  EXPECT_EQ(names.size(), 149u);
  EXPECT_EQ(nouns.size(), 47u);
  // Fourteen names, compared as a set, so their order is free. Not every helper row belongs:
  // helper update is absent and must not be marked local.
  const std::vector<std::string> want_local = Split(
      "daemon run, helper run, helper install, helper uninstall, helper status, skill install, skill show, mcp, "
      "web password, server install, server uninstall, server status, version, schema");
  EXPECT_EQ(local, std::set<std::string>(want_local.begin(), want_local.end()));
  // For these rows the noun alone is the whole name. The verb must be empty, or Name() would not
  // equal the single word.
  for (std::string_view one_word : {"status", "mcp", "version", "schema"}) {
    const Command* c = Find(rows, one_word);
    ASSERT_NE(c, nullptr) << one_word;
    EXPECT_TRUE(c->verb.empty()) << one_word;
  }
}

// Names and aliases go into one map, so a clash is caught in either direction: an alias equal to a
// row's name fails whichever of the two comes first in the table.
TEST(RowsTest, NamesAndAliasesAreUnique) {
  std::map<std::string, std::string> seen;  // spelling -> row
  for (const Command& c : AllRows()) {
    EXPECT_TRUE(seen.emplace(c.Name(), c.Name()).second) << "duplicate " << c.Name();
    EXPECT_FALSE(c.summary.empty()) << c.Name();
    for (const std::string& a : c.aliases) {
      // emplace leaves an existing entry alone and returns false. The message is built only on
      // failure, when the key is already present, so seen[a] then reads the earlier owner and adds
      // nothing to the map.
      EXPECT_TRUE(seen.emplace(a, c.Name()).second) << "alias " << a << " of " << c.Name() << " also names "
                                                    << seen[a];
      // Exactly one space means an alias has two words, noun and verb; a one-word alias would
      // fail.
      EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 1) << a;
    }
  }
  const std::map<std::string, std::string> want = {
      {"connection list", "conn list"},       {"connection close", "conn close"},
      {"req list", "request list"},           {"usage show", "stats show"},
      {"subscription list", "sub list"},      {"subscription set", "sub set"},
      {"subscription preview", "sub preview"}, {"subscription add", "sub add"},
      {"subscription update", "sub update"},  {"subscription use", "sub use"},
      {"subscription remove", "sub remove"},  {"network-policy set", "netpolicy set"},
      {"network-policy remove", "netpolicy remove"}, {"profile backups", "profile list-backups"},
      {"profile show", "profile get"},
  };
  // A row's own name maps to itself and is skipped, which leaves the aliases: "stats show" drops
  // out, "usage show" stays and points to "stats show".
  std::map<std::string, std::string> aliases;
  for (const auto& [spelling, row] : seen) {
    if (spelling != row) aliases[spelling] = row;
  }
  EXPECT_EQ(aliases, want);
}

// The whole text must be one number. "-1" passes; "5s" stops early at the s, an empty string has
// no digits, and a value too large for long long sets an error, so these three fail.
bool ParsesAsInt(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Holds for rows as they are declared, before Table() adds anything. The checks that depend on the
// flag's kind are in the switch; those after it apply across kinds.
TEST(RowsTest, EveryFlagIsWellFormed) {
  for (const Command& c : AllRows()) {
    std::set<std::string> names;
    for (const FlagSpec& f : c.flags) {
      const std::string where = c.Name() + " --" + f.name;
      EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << where;
      EXPECT_FALSE(f.name.empty() || f.name.front() == '-') << where;
      // These names are reserved. A row asks for a dry run through its dry_run field and must not
      // declare a flag for it.
      EXPECT_TRUE(f.name != "dry-run" && f.name != "help" && f.name != "h") << where;
      EXPECT_NE(f.name, "if-exists") << where << ": the table build adds it";
      EXPECT_FALSE(f.usage.empty()) << where;
      switch (f.kind) {
        case FlagKind::kString:
        case FlagKind::kStrings:
          break;
        case FlagKind::kInt:
          EXPECT_TRUE(f.enum_values.empty()) << where;
          EXPECT_TRUE(f.default_value.empty() || ParsesAsInt(f.default_value)) << where;
          break;
        // A default is either empty or "true"; writing "false" fails, so a flag that is off by
        // default leaves the text empty. Required is ruled out too.
        case FlagKind::kBool:
          EXPECT_TRUE(f.enum_values.empty()) << where;
          EXPECT_FALSE(f.required) << where;
          EXPECT_TRUE(f.default_value.empty() || f.default_value == "true") << where;
          break;
        // Stricter than kBool: no default at all, not even "true".
        case FlagKind::kOnOff:
          EXPECT_TRUE(f.enum_values.empty()) << where;
          EXPECT_FALSE(f.required) << where;
          EXPECT_TRUE(f.default_value.empty()) << where;
          break;
        // A newly added kind lands here and fails until its rules are written as a case of their
        // own.
        default:
          ADD_FAILURE() << where << ": kind " << static_cast<int>(f.kind);
      }
      // A repeatable flag starts as an empty list, so any fallback has to be described in the
      // usage and applied by the handler, as with the gateway interface.
      if (f.kind == FlagKind::kStrings) {
        EXPECT_TRUE(f.default_value.empty()) << where;
      }
      // A default must be one of the accepted values: listener add --type defaults to mixed, which
      // is in mixed, socks, http. Without this a row could offer a default that its own list
      // rejects.
      if (!f.enum_values.empty() && !f.default_value.empty()) {
        EXPECT_NE(std::find(f.enum_values.begin(), f.enum_values.end(), f.default_value), f.enum_values.end())
            << where << " default " << f.default_value;
      }
      // A set drops repeats, so equal sizes prove that no value is listed twice.
      std::set<std::string> values(f.enum_values.begin(), f.enum_values.end());
      EXPECT_EQ(values.size(), f.enum_values.size()) << where;
    }
  }
}

// The defaults that reach handlers when a flag is not given.
TEST(RowsTest, Defaults) {
  const std::vector<Command> rows = AllRows();
  struct Case {
    std::string_view row, flag, value;
  };
  // Defaults are held as text whatever the flag's kind, so the comparison is by spelling: "50" and
  // "050" would differ.
  const Case cases[] = {
      {"request list", "limit", "50"}, {"event list", "limit", "50"},  {"stats series", "by", "app"},
      {"stats series", "range", "7d"}, {"stats series", "top", "10"},  {"stats show", "days", "7"},
      {"net audit", "redact", "true"}, {"log list", "limit", "200"},   {"log tail", "lines", "20"},
      {"node delays", "max-age", "600"}, {"node test", "timeout-ms", "5000"}, {"rule check", "index", "-1"},
      {"rule set", "index", "-1"},     {"rule add", "position", "0"},  {"rule move", "from", "-1"},
      {"rule move", "to", "-1"},       {"rule remove", "index", "-1"}, {"rulelist add", "via", "proxy"},
      {"module set", "position", "-1"}, {"listener add", "type", "mixed"}, {"dns query", "type", "A"},
      {"notification list", "since", "0"}, {"helper run", "owner-uid", "-1"}, {"helper install", "owner-uid", "-1"},
  };
  for (const Case& c : cases) {
    const Command* row = Find(rows, c.row);
    // ASSERT and not EXPECT, because the pointer is used next. It leaves the whole test, so the
    // cases after a missing row go unchecked until that row is back.
    ASSERT_NE(row, nullptr) << c.row;
    const FlagSpec* f = FlagOf(*row, c.flag);
    ASSERT_NE(f, nullptr) << c.row << " --" << c.flag;
    EXPECT_EQ(f->default_value, c.value) << c.row << " --" << c.flag;
  }
}

TEST(RowsTest, AcceptedValueLists) {
  const std::vector<Command> rows = AllRows();
  struct Case {
    std::string_view row, flag, values;
  };
  // The order inside each list counts as well, since Split returns a vector that is compared with
  // enum_values element by element.
  const Case cases[] = {
      {"mode set", "mode", "rule, global, direct"},
      {"netpolicy set", "mode", "rule, global, direct"},
      {"site route", "category", "ai, google, streaming, social, telegram, github, microsoft, apple, games, ads, cn"},
      {"settings set", "accent", "mist, sage, mint, clay, mono"},
      {"settings set", "quick-links-trusted", "mode, select, route, none"},
      {"settings set", "tun-stack", "system, userspace, mixed"},
      {"settings set", "log-level", "trace, debug, info, warn, error"},
      {"log list", "level", "trace, debug, info, warn, error"},
      {"log tail", "source", "core, ostrel"},
      {"autobackup set", "interval", "6h, 12h, 24h, 7d"},
      {"listener add", "type", "mixed, socks, http"},
      {"node export", "format", "clash, core, links"},
      {"group set", "type", "select, url-test, fallback, load-balance, smart"},
      {"skill install", "agent", "claude, codex, all"},
  };
  for (const Case& c : cases) {
    const Command* row = Find(rows, c.row);
    ASSERT_NE(row, nullptr) << c.row;
    const FlagSpec* f = FlagOf(*row, c.flag);
    ASSERT_NE(f, nullptr) << c.row << " --" << c.flag;
    EXPECT_EQ(f->enum_values, Split(c.values)) << c.row << " --" << c.flag;
  }
  // The three rows that import or migrate a profile must offer the same override keys in the same
  // order. The flag is repeatable, so several keys can be given in one call.
  const std::vector<std::string> local =
      Split("mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, listeners");
  for (std::string_view name : {"profile import-surge", "profile import-clash", "profile migrate"}) {
    const Command* row = Find(rows, name);
    ASSERT_NE(row, nullptr) << name;
    const FlagSpec* f = FlagOf(*row, "override");
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->kind, FlagKind::kStrings) << name;
    EXPECT_EQ(f->enum_values, local) << name;
  }
}

// Compares field by field, usage text included, so rewording the help of one copy alone makes the
// copies differ. A field added to FlagSpec takes part only once it is named here.
bool SameFlag(const FlagSpec& a, const FlagSpec& b) {
  return a.name == b.name && a.kind == b.kind && a.usage == b.usage && a.required == b.required &&
         a.default_value == b.default_value && a.enum_values == b.enum_values;
}

// Shared records stand at their places, each row with an equal copy.
TEST(RowsTest, SharedFlagRecords) {
  const std::vector<Command> rows = AllRows();
  struct Place {
    std::string_view row;
    std::size_t index;
  };
  const Command* sub_add = Find(rows, "sub add");
  ASSERT_NE(sub_add, nullptr);
  // Guards the index below: flags[2] exists only with at least three flags.
  ASSERT_GT(sub_add->flags.size(), 2u);
  const FlagSpec url_file = sub_add->flags[2];
  EXPECT_EQ(url_file.name, "url-file");
  // The same record stands at another place here: third in sub add, second in these two rows.
  // Moving a flag in front of it shifts the index and fails the test.
  for (const Place& p : {Place{"module add", 1}, Place{"rulelist add", 1}}) {
    const Command* row = Find(rows, p.row);
    ASSERT_NE(row, nullptr);
    ASSERT_GT(row->flags.size(), p.index);
    EXPECT_TRUE(SameFlag(row->flags[p.index], url_file)) << p.row;
  }

  const Command* list = Find(rows, "log list");
  const Command* tail = Find(rows, "log tail");
  ASSERT_TRUE(list && tail);
  // Four flags in each row: the first three are equal pairs, and the fourth is where they part,
  // with limit for the list and lines for the tail. The exact size also keeps flags[3] in range.
  ASSERT_EQ(list->flags.size(), 4u);
  ASSERT_EQ(tail->flags.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(SameFlag(list->flags[i], tail->flags[i])) << i;
  EXPECT_EQ(list->flags[3].name, "limit");
  EXPECT_EQ(tail->flags[3].name, "lines");

  const Command* set = Find(rows, "sub set");
  const Command* preview = Find(rows, "sub preview");
  ASSERT_TRUE(set && preview);
  ASSERT_EQ(set->flags.size(), 8u);
  // Equal sizes first, as the loop indexes both vectors by the length of the first. A flag added
  // to sub set must be added to sub preview at the same position.
  ASSERT_EQ(preview->flags.size(), set->flags.size());
  for (std::size_t i = 0; i < set->flags.size(); ++i) EXPECT_TRUE(SameFlag(set->flags[i], preview->flags[i])) << i;
}

// Reads Table() and not Rows(), because the flag exists only after the table is built. Being a
// remove row is not enough: listener remove and subrule remove, for instance, must not get it.
TEST(RowsTest, IfExistsIsAddedToExactlySixRowsByTheTable) {
  const std::vector<std::string> want =
      Split("rule remove, group remove, node remove, sub remove, module remove, rulelist remove");
  std::set<std::string> got;
  for (const Command& c : Table()) {
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      if (c.flags[i].name != "if-exists") continue;
      got.insert(c.Name());
      // The added flag goes behind the row's own flags: in a row with three flags in all, it must
      // sit at index 2.
      EXPECT_EQ(i + 1, c.flags.size()) << c.Name() << ": --if-exists comes last";
      EXPECT_EQ(c.flags[i].kind, FlagKind::kBool);
    }
  }
  EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end()));
}

// The rows whose text form is the change layout; the others print their
// own layout (bound by registration) or JSON.
TEST(RowsTest, ChangeRenderer) {
  // Compared as a set, so only membership matters. A row that gains or loses .human = HumanChange
  // has to be added here or taken out.
  const std::vector<std::string> want = Split(
      "core start, core stop, mode set, node remove, temp extend, temp remove, module apply, module enable, "
      "module disable, module set, module remove, node nickname, node via, app route, device route, gateway on, "
      "gateway off, netpolicy set, netpolicy remove, conn close, group set, group remove, listener add, "
      "listener remove, subrule set, subrule remove, group select, sub set, sub add, sub use, sub remove, tun on, "
      "tun off, site route, rulelist add, rulelist remove, rule set, rule add, rule move, rule remove, dns host-set, "
      "dns host-remove, dns policy-add, dns policy-remove, profile set, profile check, settings set, "
      "sysproxy enable, sysproxy disable");
  std::set<std::string> got;
  for (const Command& c : AllRows()) {
    if (!c.human) continue;
    got.insert(c.Name());
    using Fn = void (*)(std::string&, const Value&);
    // target gives a pointer to the stored function only if its type is exactly Fn, and null for a
    // lambda or another signature. If the signature of HumanChange changes, the alias above must
    // change with it, or every row fails here.
    const Fn* fn = c.human.target<Fn>();
    EXPECT_TRUE(fn != nullptr && *fn == &HumanChange) << c.Name();
  }
  EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end()));
}

TEST(RowsTest, SiteCategoriesInTableOrder) {
  const std::vector<Command> rows = AllRows();
  const Command* c = Find(rows, "site route");
  ASSERT_NE(c, nullptr);
  const FlagSpec* f = FlagOf(*c, "category");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->enum_values,
            Split("ai, google, streaming, social, telegram, github, microsoft, apple, games, ads, cn"));
  // The category may be left out, but via may not, so a call without a category still has to say
  // where the traffic goes.
  EXPECT_FALSE(f->required);
  EXPECT_TRUE(FlagOf(*c, "via")->required);
}

TEST(RowsTest, FlavourDefaults) {
  // An empty flavour stands for the default names. The preview flavour gets the next port and a
  // longer label, so the two don't share either.
  EXPECT_EQ(APIAddrFor(""), "127.0.0.1:9097");
  EXPECT_EQ(APIAddrFor("preview"), "127.0.0.1:9098");
  EXPECT_EQ(HelperLabelFor(""), "dev.ostrel.helper");
  EXPECT_EQ(HelperLabelFor("preview"), "dev.ostrel.helper.preview");

  const std::vector<Command> rows = AllRows();
  const Command* daemon = Find(rows, "daemon run");
  ASSERT_NE(daemon, nullptr);
  // The remaining checks depend on the flavour this test was built with; one build therefore
  // checks only one side of each choice below.
  const bool preview = version::kFlavour == "preview";
  EXPECT_EQ(FlagOf(*daemon, "addr")->default_value, preview ? "127.0.0.1:9098" : "127.0.0.1:9097");
  EXPECT_EQ(FlagOf(*daemon, "helper-label")->default_value,
            preview ? "dev.ostrel.helper.preview" : "dev.ostrel.helper");
  for (std::string_view name : {"helper run", "helper install", "helper uninstall", "helper status"}) {
    const Command* c = Find(rows, name);
    ASSERT_NE(c, nullptr) << name;
    ASSERT_FALSE(c->flags.empty()) << name;
    // The label must stay the first flag of these four rows, since it is read by index and not by
    // name.
    EXPECT_EQ(c->flags[0].name, "label") << name;
    EXPECT_EQ(c->flags[0].default_value, HelperLabelFor(version::kFlavour)) << name;
  }
}

// Secrets never ride on the command line in what help teaches, and no
// text names a host outside this machine and the reserved test names.
TEST(RowsTest, TextsKeepSecretsAndOutsideHostsOut) {
  // Takes the word after the flag, joined by a space or an equals sign. "--text -" captures "-"
  // and passes, while "--password=abc" captures abc and fails. "--password-file" never matches, as
  // a hyphen follows the name there.
  const std::regex secret_flag(R"(--(password|passphrase|text)[ =](\S+))");
  // The host runs up to a slash, space or quote, so a port stays part of it, and a test name
  // followed by a port fails the ending check below.
  const std::regex url(R"(https?://([^/\s'"]+))");
  for (const Command& c : AllRows()) {
    std::vector<std::string> lines = c.AllExamples();
    lines.push_back(c.summary);
    for (const FlagSpec& f : c.flags) lines.push_back(f.usage);
    for (const std::string& line : lines) {
      // A default-built iterator marks the end, so a line with several matches has each one
      // checked. The iterators refer to the line and the regex, which both outlive the loop.
      for (auto it = std::sregex_iterator(line.begin(), line.end(), secret_flag); it != std::sregex_iterator();
           ++it) {
        EXPECT_EQ((*it)[2].str(), "-") << c.Name() << ": " << line;
      }
      for (auto it = std::sregex_iterator(line.begin(), line.end(), url); it != std::sregex_iterator(); ++it) {
        const std::string host = (*it)[1].str();
        // "..." is allowed as a placeholder. The size check asks for something in front of the
        // ending: "a.test" has six characters and passes, ".test" alone has five and fails.
        const bool fine = host == "..." || (host.size() > 5 && host.ends_with(".test"));
        EXPECT_TRUE(fine) << c.Name() << ": " << line;
      }
      // Searches the plain text, with or without a scheme in front. It also hits prose, so a
      // summary or usage that ends a sentence with that word fails too.
      EXPECT_EQ(line.find("example."), std::string::npos) << c.Name() << ": " << line;
    }
    for (const std::string& ex : c.AllExamples()) {
      EXPECT_NE(ex.find("ostrel "), std::string::npos) << c.Name() << ": " << ex;
    }
  }
}

// The command-line mends: a listener password only from stdin or a file,
// node links through stdin, and the compiled document's secrets on request.
TEST(RowsTest, CredentialFlags) {
  const std::vector<Command> rows = AllRows();
  const Command* listener = Find(rows, "listener add");
  ASSERT_NE(listener, nullptr);
  std::vector<std::string> names;
  for (const FlagSpec& f : listener->flags) names.push_back(f.name);
  auto at = std::find(names.begin(), names.end(), "password");
  ASSERT_NE(at, names.end());
  // Checked before at + 1 is read, since password could be the last flag. The file variant must
  // follow it directly, which keeps the two together in the row.
  ASSERT_NE(at + 1, names.end());
  EXPECT_EQ(*(at + 1), "password-file");
  EXPECT_EQ(FlagOf(*listener, "password-file")->kind, FlagKind::kString);

  const Command* import = Find(rows, "node import");
  ASSERT_NE(import, nullptr);
  EXPECT_NE(import->example.find("--text -"), std::string::npos);

  const Command* compile = Find(rows, "profile compile");
  ASSERT_NE(compile, nullptr);
  // The exact count matters as much as the name: a second flag on this row fails here.
  ASSERT_EQ(compile->flags.size(), 1u);
  EXPECT_EQ(compile->flags[0].name, "secrets");
  EXPECT_EQ(compile->flags[0].kind, FlagKind::kBool);

  const Command* override_move = Find(rows, "override move");
  ASSERT_NE(override_move, nullptr);
  const FlagSpec* to = FlagOf(*override_move, "to");
  ASSERT_NE(to, nullptr);
  EXPECT_TRUE(to->required);
  EXPECT_EQ(to->kind, FlagKind::kInt);
}

// The read-only rows run a GET of their path and hand back the answer;
// every other row has no handler until one is registered.
TEST(RowsTest, GetRowsAskTheirPath) {
  struct Case {
    std::string_view row, path, answer;
  };
  const Case cases[] = {
      {"settings show", "/v1/settings", R"({"listen":"127.0.0.1:7890"})"},
      {"temp list", "/v1/temporary", R"({"rules":[]})"},
      {"autobackup show", "/v1/backups/schedule", R"({"enabled":true})"},
      {"app list", "/v1/apps", R"({"apps":[]})"},
      {"traffic show", "/v1/traffic", R"({"up":1})"},
      {"conn list", "/v1/connections", R"({"connections":[]})"},
      {"device list", "/v1/devices", R"({"devices":[]})"},
      {"device setup", "/v1/lan", R"({"port":7890})"},
      {"network show", "/v1/network", R"({"policies":[]})"},
      {"group list", "/v1/groups", R"([{"name":"Proxy","type":"select","members":["a"],"selected":"a"}])"},
      {"subrule list", "/v1/sub-rules", "[]"},
      {"sub list", "/v1/subscriptions", "[]"},
      {"site list", "/v1/sites", R"({"categories":[]})"},
      {"rule list", "/v1/rules", R"({"rules":[]})"},
      {"rule types", "/v1/rules/types", R"({"types":[]})"},
      {"profile list-backups", "/v1/profile/backups", R"({"backups":[]})"},
      {"profile detect", "/v1/profile/detect", R"({"profiles":[]})"},
      {"webdav show", "/v1/backups/webdav", R"({"url":""})"},
      {"webdav list", "/v1/backups/webdav/files", R"({"files":[]})"},
  };
  FakeService svc;
  // The answers are set once, ahead of the loop. Clear() in the loop therefore has to drop the
  // recorded requests and keep the answers, or each later run would find none.
  for (const Case& c : cases) svc.Answer("GET " + std::string(c.path), std::string(c.answer));
  std::set<std::string> get_rows;
  for (const Case& c : cases) {
    get_rows.insert(std::string(c.row));
    svc.Clear();
    auto v = svc.Run(c.row, {});
    ASSERT_TRUE(v) << c.row << ": " << v.error().message;
    // Exactly one request for each row: a handler that asked twice, or asked for something else
    // first, would fail even if its last answer were right.
    ASSERT_EQ(svc.Count(), 1u) << c.row;
    EXPECT_EQ(svc.Last().Line(), "GET " + std::string(c.path)) << c.row;
    EXPECT_EQ(svc.Last().body, "") << c.row;
    // An answer of "[]" must still come back as a value, so an empty list is not taken for no
    // answer.
    EXPECT_FALSE(v->empty()) << c.row;
  }
  // Looks inside two answers to see that the JSON arrives unchanged, both as an array at the top
  // level and as an object.
  auto groups = svc.Run("group list", {});
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->json().at(0).at("name").get<std::string>(), "Proxy");
  auto settings = svc.Run("settings show", {});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->json().at("listen").get<std::string>(), "127.0.0.1:7890");

  // Checks both directions: the 19 rows above must have a handler, and no other row may. Handlers
  // are registered by now, so this also shows that Rows() gives the rows as declared, without
  // them.
  for (const Command& c : AllRows()) {
    EXPECT_EQ(static_cast<bool>(c.run), get_rows.contains(c.Name())) << c.Name();
  }
}

TEST(RowsTest, GetRowWithoutAServiceIsUnavailable) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal. The new directory is empty, so the row finds no service there.
  char dir[] = "/tmp/ostrel-rows-empty-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const Command* row = FakeService::FindRow("traffic show");
  ASSERT_NE(row, nullptr);
  Env env = FakeService::MakeEnv(*row, dir, {});
  core::Context ctx;
  auto v = row->run(ctx, env);
  // The failure has to come back as an error value, not as an empty answer. Its code maps to exit
  // status 6, which scripts can test for.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, api::kUnavailable);
  EXPECT_EQ(ExitCode(v.error().code), 6);
  ::rmdir(dir);
}

}  // namespace
}  // namespace ostrel::cli
