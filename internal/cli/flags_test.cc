/*
 * Checks the flag parsing step by step: single integers and booleans, whole argument lists through
 * a FlagSet, the rewriting of on-off flags, and enum checks on a filled Env. Most tests walk a
 * table whose rows pair an input with either a result or the exact error text, so a change of
 * wording in a message fails here. Parser and EnvWith build the sets and environments afresh for
 * each use, which keeps rows independent of each other.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/cli/dispatch.h"
#include "internal/cli/dispatch_testing.h"

namespace ostrel::cli {
namespace {

using testing::EnvWith;
using testing::Flag;
using testing::Row;

TEST(ParseFlagIntTest, Forms) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    // Empty when the input must parse; otherwise want is not looked at.
    std::string_view error;
  };
  // The rows cover each base prefix, both ends of the 64-bit range and one step past the upper
  // end. "0x_ff" passes because an underscore may follow a prefix, while "1__0", "_1" and "1_"
  // break the digit-on-both-sides rule.
  const Case cases[] = {
      {"42", 42, ""},
      {"010", 8, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0", 0, ""},
      {"-8", -8, ""},
      {"+7", 7, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlagInt(c.in);
    if (c.error.empty()) {
      // An ASSERT leaves the test at once, which protects the dereference below. Its streamed text
      // is evaluated on failure alone, so error() isn't called on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " read as " << *got;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

TEST(ParseFlagBoolTest, Words) {
  for (auto w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseFlagBool(w), true) << w;
  // Comparing the whole result with false also proves that parsing succeeded, since an error
  // equals neither true nor false.
  for (auto w : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseFlagBool(w), false) << w;
  for (auto w : {"", "yes", "on", "tRUE", "2"}) EXPECT_FALSE(ParseFlagBool(w).has_value()) << w;
}

// One parser with a flag of each kind.
FlagSet Parser() {
  // The string and the integer get defaults so that tests can tell an untouched flag from one that
  // was set.
  FlagSet set;
  set.Define("name", FlagKind::kString, "dflt");
  set.Define("n", FlagKind::kInt, "7");
  set.Define("b", FlagKind::kBool);
  set.Define("s", FlagKind::kStrings);
  set.Define("o", FlagKind::kOnOff);
  return set;
}

TEST(FlagSetTest, SyntaxAndMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string error;                   // empty: parses
    std::vector<std::string> rest = {};  // the positional remainder
  };
  // Messages show the name with one dash and without its value, however it was typed. "---x" fails
  // because the name left after two dashes starts with another dash, and "--=x" because it starts
  // with '='. The later rows show where parsing stops: at a bare word, after "--", or at a lone
  // "-".
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"--n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"--b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"--b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"--o="}, "invalid boolean value \"\" for -o: want true or false"},
      {{"--o=\"x\""}, "invalid boolean value \"\\\"x\\\"\" for -o: want true or false"},
      {{"--name", "x", "word", "--b"}, "", {"word", "--b"}},
      {{"--", "--name", "x"}, "", {"--name", "x"}},
      {{"-", "--b"}, "", {"-", "--b"}},
      {{"--b", "false"}, "", {"false"}},
      {{"--name", "--b"}, "", {}},  // the next argument is the value, dashes or not
  };
  for (const auto& c : cases) {
    // A fresh set per row, because Parse leaves values and given names behind.
    FlagSet set = Parser();
    auto got = set.Parse(c.args);
    // The leading colons are needed: inside this namespace a plain "testing" finds the project's
    // own helpers before GoogleTest.
    const std::string where = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error();
      EXPECT_EQ(*got, c.rest) << where;
    } else {
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error(), c.error) << where;
    }
  }
}

TEST(FlagSetTest, ValuesDefaultsAndGivenNames) {
  FlagSet set = Parser();
  // Mixes one and two dashes, '=' and separate values, and repeats two flags: the string keeps its
  // last value, while the list gathers both entries.
  auto rest = set.Parse({"-name=a", "--name", "b", "--s", "x,y", "-s", "z", "--n", "0x10", "-b"});
  ASSERT_TRUE(rest.has_value()) << rest.error();
  Env env("", 0, 1, true);
  set.Fill(env);
  EXPECT_EQ(env.Str("name"), "b");  // the last value wins
  // Parse does not split at commas, so "x,y" stays one entry.
  EXPECT_EQ(env.Strs("s"), (std::vector<std::string>{"x,y", "z"}));
  EXPECT_EQ(env.Int("n"), 16);
  EXPECT_TRUE(env.Bool("b"));
  // The empty text marks an on-off flag nobody gave, which a plain false could not tell from one
  // switched off.
  EXPECT_EQ(env.Str("o"), "");
  EXPECT_FALSE(env.Has("o"));
  EXPECT_TRUE(env.Has("s"));

  FlagSet fresh = Parser();
  // No arguments is a valid parse and leaves the defaults in place.
  ASSERT_TRUE(fresh.Parse({}).has_value());
  Env defaults("", 0, 1, true);
  fresh.Fill(defaults);
  EXPECT_EQ(defaults.Str("name"), "dflt");
  EXPECT_EQ(defaults.Int("n"), 7);
  EXPECT_FALSE(defaults.Has("name"));  // a default is not "given"

  FlagSet odd;
  // Define has no way to report a bad default, so "many" ends up as 0.
  odd.Define("n", FlagKind::kInt, "many");
  odd.Define("b", FlagKind::kBool, "True");
  EXPECT_EQ(odd.cell("n").number, 0);
  EXPECT_FALSE(odd.cell("b").on);  // only the exact "true" turns a default on
}

// Typing the shared name changes the cell of the flag it points to, but the given names record
// what was typed.
TEST(FlagSetTest, SharedName) {
  FlagSet set;
  set.Define("help", FlagKind::kBool);
  set.Share("h", "help");
  ASSERT_TRUE(set.Parse({"-h"}).has_value());
  EXPECT_TRUE(set.cell("help").on);
  EXPECT_TRUE(set.given().contains("h"));
}

TEST(OnOffArgsTest, Forms) {
  // The string flag is there to show that flags of other kinds are left alone.
  const Command row = Row("settings", "set", "s", {Flag("x", FlagKind::kOnOff), Flag("name", FlagKind::kString)});
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the on-off value
    std::vector<std::string> rest = {};
    std::string error = {};
  };
  // "--x maybe" turns x on and leaves the word over, since "maybe" is no boolean. "-x F" is joined
  // to "--x=F", and Parse stores the text "false" rather than the letter. Arguments with '=' are
  // not rewritten, so "--no-x=true" reaches Parse as the unknown name "no-x". After "--" nothing
  // is rewritten, and "--no-x" comes out as a positional.
  const Case cases[] = {
      {{"--no-x"}, "false"},
      {{"-no-x"}, "false"},
      {{"--x=false"}, "false"},
      {{"--x", "false"}, "false"},
      {{"-x", "F"}, "false"},
      {{"--x"}, "true"},
      {{"--x", "true"}, "true"},
      {{"--x", "maybe"}, "true", {"maybe"}},
      {{}, ""},
      {{"--name", "no-x"}, ""},
      {{"--x="}, "", {}, "invalid boolean value \"\" for -x: want true or false"},
      {{"--no-x=true"}, "", {}, "flag provided but not defined: -no-x"},
      {{"--", "--no-x"}, "", {"--no-x"}},
  };
  for (const auto& c : cases) {
    FlagSet set;
    // The set must define the same names and kinds as the row, because OnOffArgs reads the row and
    // Parse reads the set.
    set.Define("x", FlagKind::kOnOff);
    set.Define("name", FlagKind::kString);
    auto rest = set.Parse(OnOffArgs(row, c.args));
    const std::string where = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(rest.has_value()) << where;
      EXPECT_EQ(rest.error(), c.error) << where;
      continue;
    }
    ASSERT_TRUE(rest.has_value()) << where << ": " << rest.error();
    // Checks the text instead of the switch, since the row without arguments expects the empty,
    // not-given state.
    EXPECT_EQ(set.cell("x").text, c.want) << where;
    EXPECT_EQ(*rest, c.rest) << where;
  }
  // A row without on-off flags leaves the arguments alone.
  const Command plain = Row("status", "", "s");
  EXPECT_EQ(OnOffArgs(plain, {"--no-x", "--x", "false"}), (std::vector<std::string>{"--no-x", "--x", "false"}));
}

TEST(CheckEnumsTest, Values) {
  // One flag of each kind that can be checked, plus one without enum values, which takes anything.
  // The default "bogus" is outside its own list on purpose.
  const std::vector<FlagSpec> flags = {
      Flag("mode", FlagKind::kString, "u", false, "bogus", {"rule", "global", "direct"}),
      Flag("agent", FlagKind::kStrings, "u", false, {}, {"claude", "codex"}),
      Flag("free", FlagKind::kString),
  };
  const Command row = Row("x", "y", "s", flags);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: passes
    std::string suggestion = {};
  };
  // Values are trimmed before the comparison and in the message, so " off " is reported as "off".
  // Case counts: "Global" is refused. In "codex, cursor" the first piece passes and the second is
  // named. With several bad values the first one is reported, so "x,y" names x, and "mode" comes
  // before "agent" as in the row.
  const Case cases[] = {
      {{}, ""},  // a default outside the list is not checked
      {{"--mode", "global"}, ""},
      {{"--mode", " direct "}, ""},
      {{"--mode", ""}, ""},
      {{"--free", "anything"}, ""},
      {{"--mode", "Global"}, "--mode \"Global\": want rule, global, direct", "--mode takes rule|global|direct"},
      {{"--mode", " off "}, "--mode \"off\": want rule, global, direct", "--mode takes rule|global|direct"},
      {{"--agent", "claude,codex"}, ""},
      {{"--agent", "claude,,codex"}, ""},
      {{"--agent", "claude", "--agent", "codex, cursor"},
       "--agent \"cursor\": want claude, codex",
       "--agent takes claude|codex"},
      {{"--agent", "x,y"}, "--agent \"x\": want claude, codex", "--agent takes claude|codex"},
      {{"--mode", "bad", "--agent", "bad2"},
       "--mode \"bad\": want rule, global, direct",
       "--mode takes rule|global|direct"},
  };
  for (const auto& c : cases) {
    // EnvWith parses and fills but does not split enum lists, so CheckEnums has to take
    // "claude,codex" apart itself.
    Env env = EnvWith(flags, c.args);
    auto r = CheckEnums(row, env);
    const std::string where = ::testing::PrintToString(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << where << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << where;
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(r.error().message, c.message) << where;
    EXPECT_EQ(r.error().suggestion, c.suggestion) << where;
  }
}

// Reading a flag that was not defined, or with the getter of another kind, ends the process
// instead of returning a default. EXPECT_DEATH runs each statement in a child process, so one Env
// serves all three checks, and the pattern is matched against what the child writes to standard
// error.
TEST(EnvDeathTest, MisuseAborts) {
  Env env = EnvWith({Flag("name", FlagKind::kString), Flag("n", FlagKind::kInt)}, {});
  EXPECT_DEATH(env.Str("other"), "programming error");
  EXPECT_DEATH(env.Bool("name"), "programming error");
  EXPECT_DEATH(env.Str("n"), "programming error");
}

}  // namespace
}  // namespace ostrel::cli
