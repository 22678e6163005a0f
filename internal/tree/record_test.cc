/*
 * Checks how C++ records turn into trees and back, with each record's kFields table driving
 * Encode, EncodeJSON, Decode and DecodeInto. Full() supplies a well-filled record for the encoding
 * and round-trip tests, and ExpectSame compares what comes back. MustYAML turns the YAML snippets
 * into trees for the decoding tests. The expected texts are exact, so reordering a kFields table
 * or changing a sample value changes what the tests must say. The TreeCodec specialization has to
 * stay ahead of the first code that encodes or decodes a Mode, since C++ requires a specialization
 * to be declared before its use.
 */
#include "internal/tree/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/strfmt/format.h"

// Records used by the tests; outside an anonymous namespace so that type
// names in messages read "sample.Server".
namespace ostrel::sample {

namespace tree = ostrel::tree;

enum class Mode { kAuto, kManual };

// Both fields are left out when empty, so a default Server encodes as {}. It has no Extra field,
// which is what lets strict mode refuse an unknown key in it.
struct Server {
  std::string host;
  std::uint16_t port = 0;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("host", &Server::host), tree::Omitempty("port", &Server::port)};
};

// Has a field for each shape the tests need: scalars, lists, maps, optionals, nested lists and
// plain trees. Always and Omitempty are mixed on purpose, so that one empty Profile shows both
// rules.
struct Profile {
  std::string name;
  bool enabled = false;
  std::int64_t count = 0;
  double ratio = 0;
  // Eight bits wide, so that a small number such as 200 already fails the range check.
  std::int8_t small = 0;
  Mode mode = Mode::kAuto;
  std::vector<std::string> tags;
  std::vector<Server> servers;
  std::map<std::string, int> weights;
  std::optional<Server> backup;
  std::optional<std::string> note;
  tree::Tree raw;
  // Collects the keys that no other field claims; it has no key of its own in kFields.
  tree::Tree extra;
  std::vector<std::vector<int>> grid;
  std::map<std::string, std::string> labels;
  // The order here is the order of the output. Extra stands between raw and grid, so unknown keys
  // are written there rather than at the end.
  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Profile::name),
      tree::Omitempty("enabled", &Profile::enabled),
      tree::Omitempty("count", &Profile::count),
      tree::Omitempty("ratio", &Profile::ratio),
      tree::Omitempty("small", &Profile::small),
      tree::Omitempty("mode", &Profile::mode),
      tree::Omitempty("tags", &Profile::tags),
      tree::Always("servers", &Profile::servers),
      tree::Omitempty("weights", &Profile::weights),
      tree::Always("backup", &Profile::backup),
      tree::Always("note", &Profile::note),
      tree::Omitempty("raw", &Profile::raw),
      tree::Extra(&Profile::extra),
      tree::Omitempty("grid", &Profile::grid),
      tree::Always("labels", &Profile::labels),
  };
};

// The two fields together reach both ends of the 64-bit range: lo down to the lowest signed value,
// hi up to values that no signed integer holds.
struct Limits {
  std::int64_t lo = 0;
  std::uint64_t hi = 0;
  static constexpr auto kFields =
      std::tuple{tree::Always("lo", &Limits::lo), tree::Always("hi", &Limits::hi)};
};

}  // namespace ostrel::sample

namespace ostrel::tree {

// A custom encoding: the mode as a word, "auto" left out when empty.
template <>
struct TreeCodec<sample::Mode> {
  static Tree Encode(const sample::Mode& m, Form) { return m == sample::Mode::kAuto ? "auto" : "manual"; }
  // A tree of another kind, such as a number or a list, equals neither word and ends in the
  // failure branch. There `out` keeps its former value, and `path` goes into the message so that
  // it names the key.
  static failure::Status Decode(const Tree& t, sample::Mode& out, const DecodeOptions&,
                                std::string_view path) {
    if (t == "auto") {
      out = sample::Mode::kAuto;
    } else if (t == "manual") {
      out = sample::Mode::kManual;
    } else {
      return failure::Fail(CannotRead(path, t, "a mode"));
    }
    return failure::Ok();
  }
  // Gives custom types their own notion of empty; with it, an Omitempty mode field disappears for
  // kAuto.
  static bool Empty(const sample::Mode& m) { return m == sample::Mode::kAuto; }
};

namespace {

using sample::Mode;
using sample::Profile;
using sample::Server;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a parse
// error the test is marked failed but goes on with a null tree.
Tree MustYAML(std::string_view text) {
  auto t = ReadYAML(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t.value_or(Tree());
}

// Sets every field but extra.
Profile Full() {
  Profile p;
  p.name = "main";
  p.enabled = true;
  p.count = -3;
  p.ratio = 0.5;
  p.small = -128;
  p.mode = Mode::kManual;
  // "007" and "yes" are texts that YAML 1.1 readers take for a number and a bool, so the writer
  // has to quote them.
  p.tags = {"a", "007", "yes"};
  // The middle server has only default values. It must still hold its place in the list, written
  // as {}, or the third server would move up.
  p.servers = {{"a.test", 443}, {"", 0}, {"b.test", 65535}};
  // Given out of order: std::map sorts them to a, m, z. The zero under "m" shows that values
  // inside a map are not dropped for being empty.
  p.weights = {{"z", 1}, {"a", 2}, {"m", 0}};
  p.backup = Server{"c.test", 80};
  // Present but empty, which differs from an absent note: it is written as "" and must come back
  // as a set optional.
  p.note = "";
  p.raw = Tree::object({{"keep", Tree::array({1, "x"})}});
  p.grid = {{1, 2}, {}};
  p.labels = {{"k", "v"}};
  return p;
}

void ExpectSame(const Profile& a, const Profile& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.small, b.small);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.tags, b.tags);
  // Has to stop here on a mismatch, since the loop below indexes both lists by the length of the
  // first. The ASSERT leaves only this function; the calling test runs on.
  ASSERT_EQ(a.servers.size(), b.servers.size());
  for (std::size_t i = 0; i < a.servers.size(); ++i) {
    EXPECT_EQ(a.servers[i].host, b.servers[i].host);
    EXPECT_EQ(a.servers[i].port, b.servers[i].port);
  }
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.backup.has_value(), b.backup.has_value());
  // Dereferences only when both are set; a one-sided backup has already been reported by the line
  // above.
  if (a.backup && b.backup) {
    EXPECT_EQ(a.backup->host, b.backup->host);
  }
  EXPECT_EQ(a.note, b.note);
  EXPECT_EQ(a.raw, b.raw);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.grid, b.grid);
  EXPECT_EQ(a.labels, b.labels);
}

TEST(RecordEncodeTest, DeclaredOrderSortedMapsAndOmitRules) {
  // The null extra adds nothing between raw and grid, and the empty inner list of grid stays as
  // [].
  EXPECT_EQ(WriteYAML(Encode(Full(), Form::kYAML)),
            "name: main\n"
            "enabled: true\n"
            "count: -3\n"
            "ratio: 0.5\n"
            "small: -128\n"
            "mode: manual\n"
            "tags:\n"
            "    - a\n"
            "    - \"007\"\n"
            "    - \"yes\"\n"
            "servers:\n"
            "    - host: a.test\n"
            "      port: 443\n"
            "    - {}\n"
            "    - host: b.test\n"
            "      port: 65535\n"
            "weights:\n"
            "    a: 2\n"
            "    m: 0\n"
            "    z: 1\n"
            "backup:\n"
            "    host: c.test\n"
            "    port: 80\n"
            "note: \"\"\n"
            "raw:\n"
            "    keep:\n"
            "        - 1\n"
            "        - x\n"
            "grid:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - []\n"
            "labels:\n"
            "    k: v\n");
}

// The form has to reach Encode, not just the writer: WriteJSON prints an empty array as [], so the
// null for servers must already be in the tree.
TEST(RecordEncodeTest, EmptyRecordDiffersByForm) {
  const Profile empty;
  // An always-written list is [] in YAML and null in JSON; maps are {} in
  // both; empty optionals are left out even when always written.
  EXPECT_EQ(WriteYAML(Encode(empty, Form::kYAML)), "name: \"\"\nservers: []\nlabels: {}\n");
  EXPECT_EQ(WriteJSON(Encode(empty, Form::kJSON)), R"({"name":"","servers":null,"labels":{}})");
}

// Compares two routes to the same bytes: EncodeJSON directly, and Encode followed by WriteJSON.
// The wanted text is computed, so this proves that the routes agree, while the exact form is left
// to other tests.
TEST(RecordEncodeTest, EncodeJSONWritesWhatTheTreeWrites) {
  Profile odd = Full();
  odd.name = "<a>\u2028\"q\"\n\x01" "bad\xff";
  // The first magnitude written with an exponent, as 1e+21; 1e-7 below does the same at the small
  // end.
  odd.ratio = 1e21;
  odd.tags = {"", "\\"};
  odd.servers.clear();
  odd.backup.reset();
  odd.note.reset();
  odd.grid = {{}, {std::numeric_limits<int>::min()}};
  // The "name" key collides with a declared field. Nothing is said here about which wins, only
  // that both routes treat it alike.
  odd.extra = Tree::object({{"zzz", 1}, {"name", "hidden"}, {"nested", Tree::object({{"b", Tree::array()}})}});
  Profile tiny;
  tiny.ratio = 1e-7;
  tiny.weights = {{"", -1}};

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Generic, so that records, lists, optionals and maps can all be passed at the top level.
  auto both = [](std::string name, const auto& v) {
    return Case{std::move(name), EncodeJSON(v), WriteJSON(Encode(v, Form::kJSON))};
  };
  const Case cases[] = {
      both("full", Full()),
      both("empty", Profile{}),
      both("escapes, floats, extra keys", odd),
      both("small float, empty key", tiny),
      both("list of records", std::vector<Server>{{"a", 1}, {}, {"b", 2}}),
      both("empty list at the top", std::vector<Server>{}),
      both("absent optional at the top", std::optional<Server>{}),
      both("map of lists", std::map<std::string, std::vector<int>>{{"b", {}}, {"a", {1, 2}}}),
      both("extremes", std::vector<sample::Limits>{{std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::uint64_t>::max()}}),
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordTest, RoundTripThroughYAMLAndJSON) {
  const Profile p = Full();
  {
    auto back = Decode<Profile>(MustYAML(WriteYAML(Encode(p, Form::kYAML))));
    // ASSERT, because *back must not be read when decoding failed.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ExpectSame(p, *back);
  }
  {
    auto parsed = ReadJSON(WriteJSON(Encode(p, Form::kJSON)));
    ASSERT_TRUE(parsed.has_value());
    auto back = Decode<Profile>(*parsed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ExpectSame(p, *back);
  }
  // Integer limits survive.
  const sample::Limits l{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()};
  // The value of hi, 18446744073709551615, does not fit a signed integer. ReadYAML tries signed
  // first and then unsigned, so it stays an exact integer instead of turning into text.
  auto back = Decode<sample::Limits>(MustYAML(WriteYAML(Encode(l, Form::kYAML))));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->lo, l.lo);
  EXPECT_EQ(back->hi, l.hi);
}

TEST(RecordTest, ExtraKeepsUnknownKeysThroughDecodeAndEncode) {
  // The unknown keys stand before, between and after the known ones, and neither they nor the keys
  // inside "custom" are sorted, so any reordering would show.
  const Tree in = MustYAML(
      "zzz: 1\n"
      "name: a\n"
      "custom:\n"
      "    b: 2\n"
      "    a: 1\n"
      "servers: []\n"
      "labels: {}\n"
      "aaa: [x]\n");
  auto p = Decode<Profile>(in);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(WriteJSON(p->extra), R"({"zzz":1,"custom":{"b":2,"a":1},"aaa":["x"]})");
  // Unknown keys come back at the Extra field's place, in their own order.
  EXPECT_EQ(WriteYAML(Encode(*p, Form::kYAML)),
            "name: a\n"
            "servers: []\n"
            "zzz: 1\n"
            "custom:\n"
            "    b: 2\n"
            "    a: 1\n"
            "aaa:\n"
            "    - x\n"
            "labels: {}\n");
  // Extra takes unknown keys even in strict mode.
  EXPECT_TRUE(Decode<Profile>(in, DecodeOptions{.strict = true}).has_value());
}

TEST(RecordDecodeTest, LenientScalars) {
  // The check is a function because each row looks at a different field, of a different type.
  struct Case {
    std::string_view yaml;
    std::function<void(const Profile&)> check;
  };
  // ReadYAML makes numbers only of canonical forms and keeps the rest as text; the target field
  // then decides. So 007 arrives as text and gives 7 for count but "007" for name, and 0x1BB is
  // parsed as 256 + 176 + 11 = 443.
  const Case cases[] = {
      {"count: '443'", [](const Profile& p) { EXPECT_EQ(p.count, 443); }},
      {"count: 0x1BB", [](const Profile& p) { EXPECT_EQ(p.count, 443); }},
      {"count: \"-1_000\"", [](const Profile& p) { EXPECT_EQ(p.count, -1000); }},
      {"count: 007", [](const Profile& p) { EXPECT_EQ(p.count, 7); }},
      {"count: 5.0", [](const Profile& p) { EXPECT_EQ(p.count, 5); }},
      {"enabled: yes", [](const Profile& p) { EXPECT_TRUE(p.enabled); }},
      {"enabled: 'ON'", [](const Profile& p) { EXPECT_TRUE(p.enabled); }},
      {"enabled: True", [](const Profile& p) { EXPECT_TRUE(p.enabled); }},
      {"name: 123", [](const Profile& p) { EXPECT_EQ(p.name, "123"); }},
      {"name: 1.5", [](const Profile& p) { EXPECT_EQ(p.name, "1.5"); }},
      {"name: 007", [](const Profile& p) { EXPECT_EQ(p.name, "007"); }},
      {"name: true", [](const Profile& p) { EXPECT_EQ(p.name, "true"); }},
      {"ratio: '2.5'", [](const Profile& p) { EXPECT_EQ(p.ratio, 2.5); }},
      {"ratio: 3", [](const Profile& p) { EXPECT_EQ(p.ratio, 3.0); }},
      {"ratio: 1e3", [](const Profile& p) { EXPECT_EQ(p.ratio, 1000.0); }},
      {"small: -128", [](const Profile& p) { EXPECT_EQ(p.small, -128); }},
      {"mode: manual", [](const Profile& p) { EXPECT_EQ(p.mode, Mode::kManual); }},
      {"backup: {port: '8080'}", [](const Profile& p) { EXPECT_EQ(p.backup->port, 8080); }},
  };
  for (const auto& c : cases) {
    auto p = Decode<Profile>(MustYAML(c.yaml));
    ASSERT_TRUE(p.has_value()) << c.yaml << ": " << p.error().message;
    c.check(*p);
  }
}

TEST(RecordDecodeTest, KeepsValuesTheTreeDoesNotName) {
  Profile p;
  p.count = 7;
  p.enabled = true;
  p.tags = {"t"};
  p.backup = Server{"keep.test", 1};
  // Three ways to leave a value alone: enabled and tags are not mentioned, count is null, and
  // backup names only its port, so the host already there survives.
  ASSERT_TRUE(DecodeInto(MustYAML("name: x\ncount: ~\nbackup: {port: 2}\n"), p).has_value());
  EXPECT_EQ(p.name, "x");
  EXPECT_EQ(p.count, 7);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(p.backup.has_value());
  EXPECT_EQ(p.backup->host, "keep.test");
  EXPECT_EQ(p.backup->port, 2);

  // null empties lists, maps and optionals.
  ASSERT_TRUE(DecodeInto(MustYAML("tags: ~\nbackup: null\n"), p).has_value());
  // Unlike the null count above, which kept its 7.
  EXPECT_TRUE(p.tags.empty());
  EXPECT_FALSE(p.backup.has_value());
}

TEST(RecordDecodeTest, FailuresNameTheKeyPath) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  // Indexes count from 0, so servers[2] is the third server. Scalars are shown with their value,
  // lists and maps only by kind. 99999999999999999999 is beyond even the unsigned range, so
  // ReadYAML hands it over as text; it must still be reported as out of range, not as an
  // unreadable string. The last row fails at the root, where the path is empty and no "key: "
  // prefix appears.
  const Case cases[] = {
      {"servers: [{}, {}, {port: x}]", R"(servers[2].port: cannot read string "x" as an integer)"},
      {"servers: [{port: 70000}]", "servers[0].port: 70000 is out of range (0 to 65535)"},
      {"servers: [{port: -1}]", "servers[0].port: -1 is out of range (0 to 65535)"},
      {"servers: [{port: '0x10000'}]", "servers[0].port: 0x10000 is out of range (0 to 65535)"},
      {"small: 200", "small: 200 is out of range (-128 to 127)"},
      {"count: 99999999999999999999",
       "count: 99999999999999999999 is out of range "
       "(-9223372036854775808 to 9223372036854775807)"},
      {"count: 1.5", "count: cannot read float64 1.5 as an integer"},
      {"count: true", "count: cannot read bool true as an integer"},
      {"count: [1]", "count: cannot read list as an integer"},
      {"enabled: maybe", R"(enabled: cannot read string "maybe" as a bool)"},
      {"enabled: 1", "enabled: cannot read int 1 as a bool"},
      {"name: {a: 1}", "name: cannot read map as a string"},
      {"ratio: fast", R"(ratio: cannot read string "fast" as a number)"},
      {"tags: a", R"(tags: cannot read string "a" as a list)"},
      {"tags: [a, [b]]", "tags[1]: cannot read list as a string"},
      {"backup: [1]", "backup: cannot read list as a map"},
      {"weights: {a: 1, b: x}", R"(weights.b: cannot read string "x" as an integer)"},
      {"grid: [[1], [2, x]]", R"(grid[1][1]: cannot read string "x" as an integer)"},
      {"mode: fast", R"(mode: cannot read string "fast" as a mode)"},
      {"[1]", "cannot read list as a map"},
  };
  for (const auto& c : cases) {
    auto p = Decode<Profile>(MustYAML(c.yaml));
    ASSERT_FALSE(p.has_value()) << c.yaml;
    EXPECT_EQ(p.error().message, c.want) << c.yaml;
  }

  Server s;
  // The last argument is the path to start from, for a caller decoding one part of a larger
  // document; the field name is joined to it with a dot.
  auto st = DecodeInto(MustYAML("port: x"), s, {}, "proxies[2]");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, R"(proxies[2].port: cannot read string "x" as an integer)");
}

TEST(RecordDecodeTest, StrictRefusesUnknownKeys) {
  const Tree t = MustYAML("host: a\nhots: b\n");
  EXPECT_TRUE(Decode<Server>(t).has_value());
  auto strict = Decode<Server>(t, DecodeOptions{.strict = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "field hots not found in type sample.Server");

  // Strictness carries down into nested records. Profile would take an unknown key into extra, but
  // the Server inside it has nowhere to put one.
  auto nested = Decode<Profile>(MustYAML("servers: [{}, {hots: b}]"), DecodeOptions{.strict = true});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "servers[1]: field hots not found in type sample.Server");
}

TEST(IsEmptyTest, Table) {
  EXPECT_TRUE(IsEmpty(std::string()));
  EXPECT_FALSE(IsEmpty(std::string("x")));
  EXPECT_TRUE(IsEmpty(0));
  EXPECT_TRUE(IsEmpty(0.0));
  EXPECT_FALSE(IsEmpty(std::uint8_t{1}));
  EXPECT_TRUE(IsEmpty(false));
  EXPECT_TRUE(IsEmpty(std::vector<int>{}));
  EXPECT_TRUE(IsEmpty(std::map<std::string, int>{}));
  EXPECT_TRUE(IsEmpty(std::optional<int>{}));
  // For an optional, being set is what counts, not the value inside.
  EXPECT_FALSE(IsEmpty(std::optional<int>{0}));
  EXPECT_TRUE(IsEmpty(Tree()));
  // Only a null tree is empty; an object without entries is still a value.
  EXPECT_FALSE(IsEmpty(Tree::object()));
  // A record is not empty even when all its fields are, which is why the default server in Full()
  // is written as {}.
  EXPECT_FALSE(IsEmpty(Server{}));
  EXPECT_TRUE(IsEmpty(Mode::kAuto));
  EXPECT_FALSE(IsEmpty(Mode::kManual));
}

}  // namespace
}  // namespace ostrel::tree
