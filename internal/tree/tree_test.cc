/*
 * Pins down how document trees are written to and read from YAML and JSON. Tables of small cases
 * fix the exact text or value for one scalar at a time, and larger documents are compared byte for
 * byte and then read back to show that nothing changed on the way. Where two routes should agree,
 * such as whole and streamed writing, or reading with and without libyaml, both run on the same
 * input and their results are compared. Further tests give the readers broken, deeply nested or
 * alias-heavy input and expect an error value back, with its position or wording checked where
 * callers see it.
 */
#include "internal/tree/tree.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/tree/yaml_map.h"

namespace ostrel::tree {
namespace {

using namespace std::string_view_literals;

// The check doesn't stop the test: on a parse failure it is recorded and the caller goes on with a
// null tree. Callers that index the result should first assert its kind, as ScalarTypes does.
Tree MustYAML(std::string_view text) {
  auto t = ReadYAML(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().message);
  return t.value_or(Tree());
}

// --- YAML writing ---

TEST(WriteYAMLTest, TextQuoting) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the value as written after "k: "
  };
  // Close pairs mark where quoting starts. "12:30" is quoted because YAML 1.1 reads it as a
  // base-60 number (750), while "12:70" stays plain since 70 is no base-60 digit. Likewise "a:b"
  // is plain but "a: b" and "a:" are quoted. The NUL case needs the sv suffix, as a view built
  // from a plain literal would end at the NUL and be empty.
  const Case cases[] = {
      // plain
      {"HK 01", "HK 01"},
      {"DOMAIN,a.com,DIRECT", "DOMAIN,a.com,DIRECT"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"https://x.test/a?b=c#frag", "https://x.test/a?b=c#frag"},
      {"abc-def", "abc-def"},
      {"1.2.3", "1.2.3"},
      {"12:70", "12:70"},
      {"v1", "v1"},
      {"1a", "1a"},
      {"yesterday", "yesterday"},
      {"+", "+"},
      {".", "."},
      {"日本語 ✓", "日本語 ✓"},
      {"a'b\"c", "a'b\"c"},
      // null and bool words of YAML 1.1 and 1.2 in any case
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"Yes", R"("Yes")"},
      {"YES", R"("YES")"},
      {"y", R"("y")"},
      {"N", R"("N")"},
      {"no", R"("no")"},
      {"on", R"("on")"},
      {"Off", R"("Off")"},
      {"true", R"("true")"},
      {"False", R"("False")"},
      {"null", R"("null")"},
      {"NULL", R"("NULL")"},
      {"~", R"("~")"},
      // numbers in any form
      {"7890", R"("7890")"},
      {"-3", R"("-3")"},
      {"+3", R"("+3")"},
      {"007", R"("007")"},
      {"0x1F", R"("0x1F")"},
      {"0o17", R"("0o17")"},
      {"0b101", R"("0b101")"},
      {"1_000", R"("1_000")"},
      {"1e3", R"("1e3")"},
      {"1.5", R"("1.5")"},
      {"1.", R"("1.")"},
      {".5", R"(".5")"},
      {"-1.5E+10", R"("-1.5E+10")"},
      {".inf", R"(".inf")"},
      {"-.Inf", R"("-.Inf")"},
      {".NaN", R"(".NaN")"},
      {"12:30", R"("12:30")"},
      {"190:20:30.15", R"("190:20:30.15")"},
      // spaces at the ends
      {" a", R"(" a")"},
      {"a ", R"("a ")"},
      {"a\t", R"("a\t")"},
      {"a\tb", R"("a\tb")"},
      // leading indicators
      {"-a", R"("-a")"},
      {"- a", R"("- a")"},
      {"?a", R"("?a")"},
      {":a", R"(":a")"},
      {",a", R"(",a")"},
      {"[a]", R"("[a]")"},
      {"]a", R"("]a")"},
      {"{a}", R"("{a}")"},
      {"}a", R"("}a")"},
      {"#a", R"("#a")"},
      {"&a", R"("&a")"},
      {"*a", R"("*a")"},
      {"!a", R"("!a")"},
      {"|a", R"("|a")"},
      {">a", R"(">a")"},
      {"'a'", R"("'a'")"},
      {"\"a\"", R"("\"a\"")"},
      {"%a", R"("%a")"},
      {"@a", R"("@a")"},
      {"`a", R"("`a")"},
      // inside
      {"a: b", R"("a: b")"},
      {"a #b", R"("a #b")"},
      {"a:", R"("a:")"},
      {"<<", R"("<<")"},
      {"=", R"("=")"},
      {"... x", R"("... x")"},
      // line breaks and characters that are not printable
      {"line1\nline2", R"("line1\nline2")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"back\\slash\n", R"("back\\slash\n")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\e[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\x85")"},
      {"\u0080", R"("\x80")"},
      {"a\u2028b", R"("a\Lb")"},
      {"\u2029", R"("\P")"},
      {"\ufeffx", R"("\ufeffx")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\x00"sv, R"("\0")"},
  };
  for (const auto& c : cases) {
    Tree t = Tree::object();
    // The copy is built from the view's length, so an embedded NUL reaches the writer.
    // PrintToString below shows control bytes as escapes in a failure message.
    t["k"] = std::string(c.text);
    EXPECT_EQ(WriteYAML(t), "k: " + std::string(c.want) + "\n")
        << "text " << testing::PrintToString(std::string(c.text));
  }
}

// Puts each text through the writer as a mapping value, as a list item and as a bare key, and
// expects the same string back. Invalid UTF-8 has no place in this table, because the writer
// replaces it with U+FFFD and the result would differ.
TEST(WriteYAMLTest, TextsReadBackUnchanged) {
  const std::string_view texts[] = {
      "",
      "yes",
      "Off",
      "~",
      "null",
      "7890",
      "007",
      "0x1F",
      "1e3",
      "1.5",
      ".inf",
      "12:30",
      " a",
      "a ",
      "-a",
      "- a",
      "a: b",
      "a #b",
      "a:",
      "<<",
      "line1\nline2",
      "\x01\x1b",
      "\u0085\u2028\u2029",
      "\ufeff",
      "tab\tinside",
      "\"quoted\"",
      "'single'",
      "back\\slash",
      "日本語",
      "\U0001F600",
      "HK 01",
      "https://x.test/a?b=c#frag",
      "[a, b]",
      "{a: b}",
      "&anchor",
      "*alias",
      "!tag",
      "%x",
      "a\x7f",
      "... x",
      "--- x",
      "...",
  };
  Tree doc = Tree::object();
  Tree list = Tree::array();
  for (std::string_view s : texts) {
    // The prefix makes these keys ordinary words at the front, so this document mainly tests the
    // values. The empty text still gives "key ", whose trailing space forces quotes around the
    // key.
    doc[std::string("key ") + std::string(s)] = std::string(s);
    list.push_back(std::string(s));
  }
  doc["list"] = list;
  const std::string text = WriteYAML(doc);
  auto back = ReadYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
  EXPECT_EQ(*back, doc) << text;
  // Parses the same output with yaml-cpp as well, so the quoting has to hold for a second parser
  // and not just for the one behind ReadYAML.
  EXPECT_EQ(FromYAMLNode(YAML::Load(text)), doc) << text;

  // Keys are written with the same care.
  for (std::string_view s : texts) {
    // One key to a tree, so a failure points at a single text. Here "null" and "~" must come back
    // as strings, and "<<" as an ordinary key instead of a merge.
    Tree one = Tree::object();
    one[std::string(s)] = 1;
    auto read = ReadYAML(WriteYAML(one));
    ASSERT_TRUE(read.has_value()) << WriteYAML(one);
    EXPECT_EQ(*read, one) << WriteYAML(one);
  }
}

// WriteYAML's text for an object, written an entry at a time and each list
// an item at a time.
std::string Streamed(const Tree& doc) {
  // The document must be an object. Just its top-level lists are streamed; lists further down go
  // to Entry or Item as part of a whole tree.
  std::string out;
  YAMLMapWriter w(out);
  for (const auto& [key, value] : doc.items()) {
    if (value.is_array()) {
      // The item count is given before the items, and as many Item calls must follow. For an empty
      // list there are none, and the text must still be "key: []".
      w.List(key, value.size());
      for (const auto& item : value) w.Item(item);
    } else {
      w.Entry(key, value);
    }
  }
  // Ends the document before the text is used. For an object without entries this is the sole call
  // after construction, and the result must be "{}\n".
  w.Finish();
  return out;
}

// One document that holds the nesting forms together. A list or object under a key starts 4
// columns to the right of that key, even inside a list item: "alpn" sits at column 6, its dashes
// at column 10. Something nested directly in a list item starts on the dash's own line, 2 columns
// further, as in "- - 1".
TEST(WriteYAMLTest, DocumentShape) {
  Tree doc = Tree::object();
  doc["name"] = "yes";
  doc["port"] = "7890";
  doc["mixed_port"] = 7890;
  doc["rules"] = Tree::array({"DOMAIN,a.com,DIRECT", "MATCH,Proxy"});
  Tree proxy = Tree::object();
  proxy["name"] = "HK 01";
  proxy["port"] = 443;
  proxy["alpn"] = Tree::array({"h2", "http/1.1"});
  Tree opts = Tree::object();
  opts["path"] = "/ws";
  opts["headers"] = Tree::object({{"Host", "a.test"}});
  proxy["ws_opts"] = opts;
  proxy["empty_list"] = Tree::array();
  proxy["empty_map"] = Tree::object();
  doc["proxies"] = Tree::array({proxy, Tree::object({{"name", "b"}})});
  // Tree::array and Tree::object state the kind outright. From a bare brace list nlohmann guesses,
  // and a list of two-element lists that each begin with a string would become an object.
  doc["matrix"] =
      Tree::array({Tree::array({1, 2}), Tree::array(), Tree::array({Tree::object({{"a", 1}, {"b", 2}})})});
  doc["empty"] = Tree::array();
  doc["nothing"] = Tree::object();
  doc["none"] = nullptr;
  doc["flags"] = Tree::array({true, false});
  // 1.0 must keep its ".0", or it would read back as an integer. NaN can't join this list: it is
  // unequal to itself, so the comparison after reading back would fail.
  doc["floats"] = Tree::array({1.0, 1.5, -0.25, 1e6, 1e-7, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()});
  // The two ends of the integer range a tree can hold: the largest needs unsigned 64-bit storage,
  // the smallest signed.
  doc["big"] = std::numeric_limits<std::uint64_t>::max();
  doc["neg"] = std::numeric_limits<std::int64_t>::min();

  const std::string want =
      "name: \"yes\"\n"
      "port: \"7890\"\n"
      "mixed_port: 7890\n"
      "rules:\n"
      "    - DOMAIN,a.com,DIRECT\n"
      "    - MATCH,Proxy\n"
      "proxies:\n"
      "    - name: HK 01\n"
      "      port: 443\n"
      "      alpn:\n"
      "          - h2\n"
      "          - http/1.1\n"
      "      ws_opts:\n"
      "          path: /ws\n"
      "          headers:\n"
      "              Host: a.test\n"
      "      empty_list: []\n"
      "      empty_map: {}\n"
      "    - name: b\n"
      "matrix:\n"
      "    - - 1\n"
      "      - 2\n"
      "    - []\n"
      "    - - a: 1\n"
      "        b: 2\n"
      "empty: []\n"
      "nothing: {}\n"
      "none: null\n"
      "flags:\n"
      "    - true\n"
      "    - false\n"
      "floats:\n"
      "    - 1.0\n"
      "    - 1.5\n"
      "    - -0.25\n"
      "    - 1e+06\n"
      "    - 1e-07\n"
      "    - .inf\n"
      "    - -.inf\n"
      "big: 18446744073709551615\n"
      "neg: -9223372036854775808\n";
  EXPECT_EQ(WriteYAML(doc), want);
  EXPECT_EQ(Streamed(doc), want);

  auto back = ReadYAML(want);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // ordered_json keeps an object as a sequence of pairs, so this equality also checks key order.
  // It treats 1 and 1.0 as equal, though; the exact text compared above is what tells them apart.
  EXPECT_EQ(*back, doc);
}

// A root list starts at column 0, unlike a list under a key. The text "..." alone on a line would
// be read as the end-of-document marker, so it has to be quoted.
TEST(WriteYAMLTest, DocumentRoots) {
  EXPECT_EQ(WriteYAML(Tree()), "null\n");
  EXPECT_EQ(WriteYAML(Tree::array()), "[]\n");
  EXPECT_EQ(WriteYAML(Tree::object()), "{}\n");
  EXPECT_EQ(WriteYAML(Tree("text")), "text\n");
  EXPECT_EQ(WriteYAML(Tree("...")), "\"...\"\n");
  EXPECT_EQ(WriteYAML(Tree(42)), "42\n");
  EXPECT_EQ(WriteYAML(Tree::array({"a", Tree::object({{"k", "v"}})})), "- a\n- k: v\n");
}

TEST(WriteYAMLTest, StreamedLongKeysAndNoEntries) {
  // YAML limits a key written as "key: value" to 1024 characters. At 1100 the key has to take the
  // explicit form, "? key" with ":" on the next line, and the streaming writer must switch at the
  // same point, for list values, plain values and nested keys alike.
  const std::string long_key(1100, 'k');
  Tree doc = Tree::object();
  doc[long_key] = Tree::array({"a", Tree::object({{long_key, 1}})});
  doc[long_key + "x"] = "v";
  doc["short"] = Tree::object({{long_key, Tree::array({1})}});
  const std::string text = WriteYAML(doc);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // message is cut to 40 characters because the text runs to thousands.
  EXPECT_EQ(text.rfind("? " + long_key + "\n:\n", 0), 0u) << text.substr(0, 40);
  EXPECT_EQ(Streamed(doc), text);
  EXPECT_EQ(Streamed(Tree::object()), "{}\n");
}

TEST(WriteYAMLTest, LongTextIsNotFolded) {
  const std::string long_text(500, 'x');
  Tree t = Tree::object();
  // The single space between the two 500-character runs is the one place where an emitter with a
  // line width could fold.
  t["k"] = long_text + " " + long_text;
  EXPECT_EQ(WriteYAML(t), "k: " + long_text + " " + long_text + "\n");
}

// --- YAML reading ---

TEST(ReadYAMLTest, ScalarTypes) {
  struct Case {
    std::string_view yaml;  // the value after "k: "
    Tree want;
  };
  // A number is converted when its text is already the canonical form: "1.5" becomes a float but
  // "1.50" stays text, and "1e+06" converts while "1e3" doesn't. Integers go up to
  // 18446744073709551615; one more no longer fits 64 bits and is kept as text. An explicit tag
  // outranks this, so "!!str 5" is the string "5".
  const Case cases[] = {
      {"1", 1},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", "18446744073709551616"},
      {"007", "007"},
      {"-0", "-0"},
      {"+5", "+5"},
      {"0x1F", "0x1F"},
      {"0o17", "0o17"},
      {"1_000", "1_000"},
      {"1e3", "1e3"},
      {"1.50", "1.50"},
      {".5", ".5"},
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"1.0", 1.0},
      {"1e+06", 1e6},
      {"3.14159", 3.14159},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"FALSE", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"off", "off"},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"'1'", "1"},
      {"\"true\"", "true"},
      {"''", ""},
      {"\"a\\tb\\u00e9\"", "a\tb\u00e9"},
      {"!!str 5", "5"},
      {"!!int 5", 5},
      {"!custom x", "x"},
      {"|\n  5\n", "5\n"},
      {">-\n  a\n  b\n", "a b"},
      {"HK 01", "HK 01"},
      {"12:30", "12:30"},
      {"[1, '2', x]", Tree::array({1, "2", "x"})},
      {"{}", Tree::object()},
      {"[]", Tree::array()},
  };
  for (const auto& c : cases) {
    Tree got = MustYAML("k: " + std::string(c.yaml));
    // Stops here if parsing gave null, since indexing a non-const null tree would quietly turn it
    // into an object.
    ASSERT_TRUE(got.is_object()) << c.yaml;
    EXPECT_EQ(got["k"], c.want) << c.yaml << " read as " << got["k"].dump();
    // Equality alone would let an integer pass for a float, because nlohmann compares numbers
    // across kinds. The kind also fixes the storage: 9223372036854775807 must be signed, and
    // 18446744073709551615 unsigned.
    EXPECT_EQ(got["k"].type(), c.want.type()) << c.yaml << " read as " << got["k"].dump();
  }
}

// Kept apart from the table because NaN never equals an expected value. get<double> throws on a
// string, so a word left as text fails here too.
TEST(ReadYAMLTest, SpecialFloats) {
  Tree t = MustYAML("a: .inf\nb: -.Inf\nc: .NaN\nd: +.INF\n");
  EXPECT_TRUE(std::isinf(t["a"].get<double>()) && t["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(t["b"].get<double>()) && t["b"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(t["c"].get<double>()));
  EXPECT_TRUE(std::isinf(t["d"].get<double>()));
}

// Covers what the reader resolves while building the tree: aliases become copies, "<<" pulls in
// keys from another mapping, and a repeated key replaces the earlier value.
TEST(ReadYAMLTest, StructureOrderAliasesAndMerges) {
  Tree t = MustYAML(
      "zeta: 1\n"
      "alpha: 2\n"
      "base: &b\n"
      "  a: 1\n"
      "  b: 2\n"
      "copy: *b\n"
      "merged:\n"
      "  <<: *b\n"
      "  b: 3\n"
      "  c: 4\n"
      "multi:\n"
      "  x: 0\n"
      "  <<: [*b, {c: 9, a: 7}]\n"
      "quoted:\n"
      "  \"<<\": *b\n"
      "anchored_scalar: &s hello\n"
      "again: *s\n"
      "dup: 1\n"
      "dup: 2\n");
  std::string keys;
  for (const auto& [k, v] : t.items()) keys += k + ",";
  EXPECT_EQ(keys, "zeta,alpha,base,copy,merged,multi,quoted,anchored_scalar,again,dup,");
  EXPECT_EQ(t["copy"], t["base"]);
  // The merge comes first and supplies a and b; the mapping's own b: 3 then replaces the value 2
  // but stays in b's place. Comparing JSON text makes that order visible.
  EXPECT_EQ(WriteJSON(t["merged"]), R"({"a":1,"b":3,"c":4})");
  // With a list of sources the earlier one wins: a is 1 from *b, not 7 from the second mapping,
  // which adds just c.
  EXPECT_EQ(WriteJSON(t["multi"]), R"({"x":0,"a":1,"b":2,"c":9})");
  // Quoting takes away the merge meaning, so "<<" remains a plain key with the aliased mapping as
  // its value.
  EXPECT_EQ(t["quoted"], Tree::object({{"<<", Tree::object({{"a", 1}, {"b", 2}})}}));
  EXPECT_EQ(t["again"], "hello");
  EXPECT_EQ(t["dup"], 2);
}

// 41 lines give 40 keys. The second k3 changes the value in place, so the key must still come
// fourth, between k2 and k4, when the order is walked at the end.
TEST(ReadYAMLTest, LargeMappingKeepsOrderAndRepeatedKeys) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k3: replaced\n";
  Tree t = MustYAML(text);
  ASSERT_EQ(t.size(), 40u);
  EXPECT_EQ(t["k3"], "replaced");
  int i = 0;
  for (const auto& [k, v] : t.items()) EXPECT_EQ(k, "k" + std::to_string(i++));
}

// A block list of 20 one-line texts "<prefix>00" ... "<prefix>19" under
// `indent` spaces, and its JSON form.
std::string LongList(std::string_view prefix, int indent = 2) {
  std::string out;
  // Starting from 10 keeps the numbers two digits wide: the items end in 10 to 29. With an indent
  // of 0 the dashes stand in the key's own column, which YAML allows.
  for (int i = 0; i < 20; ++i) out += std::string(indent, ' ') + "- " + std::string(prefix) + std::to_string(10 + i) + "\n";
  return out;
}
std::string LongListJSON(std::string_view prefix) {
  std::string out = "[";
  // Numbers the items as LongList does, so both must change together. The prefix is inserted
  // unescaped and must not hold characters JSON would escape.
  for (int i = 0; i < 20; ++i) out += (i ? ",\"" : "\"") + std::string(prefix) + std::to_string(10 + i) + "\"";
  return out + "]";
}

// Long lists of one-line texts are read without libyaml; what they read to
// must not change, nor where a failure after them is reported.
TEST(ReadYAMLTest, LongListsOfOneLineTexts) {
  const std::string list = LongList("DOMAIN,a.com,P");
  const std::string json = LongListJSON("DOMAIN,a.com,P");
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // JSON
  };
  // Each case places the long list where a shortcut around libyaml could go wrong. Blank lines and
  // comments, even at column 0, don't end the list, and an item that has a comment, continues on
  // the next line or is a mapping must still be read in full. Cases that add items cut the closing
  // "]" from the expected JSON and append to it.
  const Case cases[] = {
      {"two lists between keys", "a: 1\nrules:\n" + list + "b: 2\nmore:\n" + LongList("x,", 0) + "c: 3\n",
       R"({"a":1,"rules":)" + json + R"(,"b":2,"more":)" + LongListJSON("x,") + R"(,"c":3})"},
      {"at the end without a line break", "rules:\n" + list.substr(0, list.size() - 1),
       R"({"rules":)" + json + "}"},
      {"typed items, blanks and comments",
       "rules:\n" + list + "  - 12\n\n  # note\n# note\n  - true\n  - null\n  - 1.5\n  - 0x1F\n  - a#b x:y [c] {d}\n",
       R"({"rules":)" + json.substr(0, json.size() - 1) + R"(,12,true,null,1.5,"0x1F","a#b x:y [c] {d}"]})"},
      {"a later key of the same name wins", "rules:\n" + list + "rules: [z]\n", R"({"rules":["z"]})"},
      {"an item with a comment", "rules:\n" + list + "  - last # note\n", R"({"rules":)" + json.substr(0, json.size() - 1) + R"(,"last"]})"},
      {"an item going on on the next line", "rules:\n" + list + "  - a\n    b\n", R"({"rules":)" + json.substr(0, json.size() - 1) + R"(,"a b"]})"},
      {"an item that is a mapping", "rules:\n" + list + "  - a: b\n", R"({"rules":)" + json.substr(0, json.size() - 1) + R"(,{"a":"b"}]})"},
      {"inside a quoted text", "a: \"x\nrules:\n" + list + "y\"\n",
       R"({"a":"x rules: )" + [&] {
         // Inside double quotes the lines only look like a list. YAML folds each line break with
         // the indentation after it into one space, giving "x rules: - DOMAIN,a.com,P10 - ... P29
         // y".
         std::string s;
         for (int i = 0; i < 20; ++i) s += "- DOMAIN,a.com,P" + std::to_string(10 + i) + " ";
         return s;
       }() + R"(y"})"},
      {"in the second document", "a: 1\n---\nrules:\n" + list, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    auto t = ReadYAML(c.text);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message;
    EXPECT_EQ(WriteJSON(*t), c.want) << c.name;
  }
  auto docs = ReadYAMLDocuments("rules:\n" + list + "---\nrules:\n" + list);
  ASSERT_TRUE(docs.has_value()) << docs.error().message;
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(WriteJSON((*docs)[1]), R"({"rules":)" + json + "}");

  // A failure after a list reads as it does when libyaml reads the list (a
  // comment on an item leaves it to libyaml).
  for (std::string_view after : {"\nb: [1, 2\n", "b: *nope\n", "  c: 1\n", "- x\n"}) {
    std::string commented = list;
    commented.insert(commented.find('\n'), " # c");
    auto bad = ReadYAML("a: 1\nrules:\n" + list + std::string(after));
    auto same = ReadYAML("a: 1\nrules:\n" + commented + std::string(after));
    ASSERT_FALSE(bad.has_value()) << after;
    ASSERT_FALSE(same.has_value()) << after;
    EXPECT_EQ(bad.error().message, same.error().message) << after;
  }
  // Within an open "{" the same lines are not a block list, so taking them as one would wrongly
  // accept the text.
  auto inside = ReadYAML("a: {b: 1,\nrules:\n" + list + "}\n");
  EXPECT_FALSE(inside.has_value());
}

TEST(ReadYAMLTest, EmptyDocuments) {
  // A default-constructed view has a null data pointer as well as zero length, so it is tested
  // beside the empty literal.
  for (std::string_view text : {""sv, std::string_view(), "# only a comment\n"sv, "---\n"sv, "\n\n"sv}) {
    auto t = ReadYAML(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_TRUE(t->is_null()) << text;
  }
  // Only the first document counts.
  EXPECT_EQ(MustYAML("a: 1\n---\nb: 2\n"), Tree::object({{"a", 1}}));
}

TEST(ReadYAMLTest, Failures) {
  struct Case {
    std::string_view text;
    std::string_view want_prefix;
  };
  // Where just a prefix is given, the rest is the parser's own wording and may vary. The last two
  // are refused because a tree can't hold them: a value containing itself would expand without
  // end, and object keys are strings, so a list can't be one.
  const Case cases[] = {
      {"a: b: c\n", "yaml: line 1: "},
      {"a: 1\nb: [1, 2\n", "yaml: line "},
      {"a: 1\n  b: 2\nc\n", "yaml: line "},
      {"a: *nope\n", "yaml: line 1: "},
      {"a: &x [1, *x]\n", "yaml: line 1: anchor 'x' value contains itself"},
      {"? [1, 2]\n: v\n", "yaml: line 1: mapping key is not a scalar"},
  };
  for (const auto& c : cases) {
    auto t = ReadYAML(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_TRUE(t.error().message.starts_with(c.want_prefix)) << c.text << " -> " << t.error().message;
  }
}

TEST(ReadYAMLTest, ExcessiveAliasingFails) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, so each line refers ten times to the line before. Starting from
  // the 10 scalars in a, nine such levels bring j to 10^10 scalars if expanded.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
  }
  auto t = ReadYAML(text);
  ASSERT_FALSE(t.has_value());
  // The byte bound comes first for any node that takes memory.
  EXPECT_TRUE(t.error().message.find("excessive aliasing") != std::string::npos ||
              t.error().message.starts_with("yaml: aliases expand beyond "))
      << t.error().message;
}

// One long anchored text through five levels of ten aliases: few nodes, but
// 100,000 copies of the text if every alias were expanded.
TEST(ReadYAMLTest, AliasesBoundedByExpandedBytes) {
  std::string text = "a: &a " + std::string(4000, 'x') + "\n";
  char prev = 'a';
  // Levels b to f multiply the text by 10 each, so f alone would take 100,000 × 4000 = 400,000,000
  // bytes, from a source of about 4.2 kB.
  for (char c = 'b'; c <= 'f'; ++c, ++prev) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
  }
  // Makes sure the input itself is small, so that the failure below can come from the expansion
  // and not from the length of the text.
  ASSERT_LT(text.size(), 5000u);
  auto t = ReadYAML(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().message.starts_with("yaml: aliases expand beyond ")) << t.error().message;
  EXPECT_TRUE(t.error().message.ends_with(" bytes")) << t.error().message;

  // A few copies are served as before.
  const std::string two_levels = "a: &a " + std::string(4000, 'x') + "\nb: &b [*a, *a, *a]\nc: [*b, *b]\n";
  // Ten copies in all: one in a, three in b and six in c, about 40,000 bytes. The index [1][2]
  // picks the third *a within the second *b.
  auto ok = ReadYAML(two_levels);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ((*ok)["c"][1][2], std::string(4000, 'x'));
}

TEST(ReadYAMLTest, DeepNestingFailsCleanly) {
  // The brackets balance, so the syntax gives no reason to refuse the text. The failure must come
  // from the nesting depth, as an error value and not as an exhausted stack.
  const std::string text = std::string(100000, '[') + std::string(100000, ']');
  auto t = ReadYAML(text);
  EXPECT_FALSE(t.has_value());
}

TEST(FromYAMLNodeTest, SameTypingAsReadYAML) {
  const std::string text =
      "a: 1\nb: '1'\nc: 007\nd: 1.5\ne: true\nf: ~\ng: [x, 2]\nbase: &b {k: 1, j: 2}\n"
      "m:\n  <<: *b\n  j: 3\n";
  // yaml-cpp keeps scalars as text, so the conversion has to work out the types itself and still
  // tell '1' from 1 and leave 007 as text.
  const YAML::Node node = YAML::Load(text);
  EXPECT_EQ(FromYAMLNode(node), MustYAML(text));
  EXPECT_EQ(WriteJSON(FromYAMLNode(node)["m"]), R"({"k":1,"j":3})");
  EXPECT_TRUE(FromYAMLNode(YAML::Node()).is_null());
}

// --- JSON ---

TEST(WriteJSONTest, Strings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Invalid UTF-8 yields one U+FFFD for each bad byte: the three bytes ED A0 80, which would
  // encode a surrogate, give three. DEL (0x7F) is not a control character JSON requires to be
  // escaped, so it goes out as it is.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\nb\tc\rd\\e", R"("a\nb\tc\rd\\e")"},
      {"\b\f", R"("\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x00"sv, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"é日本\U0001F600", "\"é日本\U0001F600\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(Tree(std::string(c.in))), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(WriteJSONTest, NumbersAndLayout) {
  struct Case {
    Tree in;
    std::string_view want;
  };
  // Floats are written out in full from 1e-6 up to below 1e21 and with an exponent outside that,
  // without zero padding: "1e-7", where the YAML writer gives "1e-07". A whole float loses its
  // point, so 1.0 becomes "1" and would read back as an integer. JSON has no NaN, so null takes
  // its place.
  const Case cases[] = {
      {Tree(1.0), "1"},
      {Tree(1.5), "1.5"},
      {Tree(-0.25), "-0.25"},
      {Tree(1e20), "100000000000000000000"},
      {Tree(1e21), "1e+21"},
      {Tree(0.000001), "0.000001"},
      {Tree(1e-7), "1e-7"},
      {Tree(1.5e-10), "1.5e-10"},
      {Tree(std::nan("")), "null"},
      {Tree(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Tree(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Tree(true), "true"},
      {Tree(), "null"},
      {Tree::object({{"b", 1}, {"a", Tree::array({1, "x", nullptr})}}), R"({"b":1,"a":[1,"x",null]})"},
      {Tree::object(), "{}"},
      {Tree::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.in), c.want) << c.in.dump();

  Tree t = Tree::object({{"b", 1}, {"a", Tree::array({1, Tree::object()})}, {"e", Tree::array()}});
  // Empty containers stay closed on one line even when pretty-printing, both as a list item and
  // under a key.
  EXPECT_EQ(WriteJSON(t, 2),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
}

TEST(ReadJSONTest, ValuesAndOrder) {
  auto t = ReadJSON(R"({"z": 1, "a": [true, null, 1.5, "x", -3, 18446744073709551615], "z": 2})");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // The repeated "z" keeps its first position but takes the last value, the same rule ReadYAML
  // follows for repeated keys.
  EXPECT_EQ(WriteJSON(*t), R"({"z":2,"a":[true,null,1.5,"x",-3,18446744073709551615]})");
  EXPECT_TRUE((*t)["z"].is_number_integer());

  // Round trip of the escapes.
  const Tree s = Tree("<tag> & \u2028 \"q\" \x01");
  auto back = ReadJSON(WriteJSON(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(ReadJSONTest, Failures) {
  struct Case {
    std::string_view text;
    std::string_view want_offset;
  };
  // The offset counts the bytes read, including the one that can't be accepted: the "}" at index 6
  // gives 7, and the stray "x" at index 9 gives 10. When the text just ends, it is the text's
  // length, so "[1, 2" gives 5 and empty input 0.
  const Case cases[] = {
      {"", "at offset 0"},
      {R"({"a": })", "at offset 7"},
      {R"({"a": 1} x)", "at offset 10"},
      {"[1, 2", "at offset 5"},
  };
  for (const auto& c : cases) {
    auto t = ReadJSON(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_TRUE(t.error().message.starts_with("json: ")) << t.error().message;
    EXPECT_TRUE(t.error().message.ends_with(c.want_offset)) << t.error().message;
  }
  // The brackets are never closed, so the text is wrong at any depth. What matters is that 200,000
  // levels end in an ordinary error; the message is checked no further than its prefix.
  auto deep = ReadJSON(std::string(200000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message.starts_with("json: ")) << deep.error().message;
}

// --- Lookups ---

TEST(HasTest, AbsentNullValue) {
  // Zero and the empty string count as values; only an explicit null is kNull. Asking a list or a
  // null tree is no error but gives kAbsent, even if the list has an element equal to the key.
  const Tree t = Tree::object({{"a", nullptr}, {"b", 0}, {"c", ""}});
  EXPECT_EQ(Has(t, "a"), Presence::kNull);
  EXPECT_EQ(Has(t, "b"), Presence::kValue);
  EXPECT_EQ(Has(t, "c"), Presence::kValue);
  EXPECT_EQ(Has(t, "d"), Presence::kAbsent);
  EXPECT_EQ(Has(Tree::array({"a"}), "a"), Presence::kAbsent);
  EXPECT_EQ(Has(Tree(), "a"), Presence::kAbsent);
}

TEST(KindNameTest, Table) {
  EXPECT_EQ(KindName(Tree("x")), "string");
  EXPECT_EQ(KindName(Tree(-1)), "int");
  // nlohmann stores signed and unsigned integers as separate kinds, and both must be named "int".
  EXPECT_EQ(KindName(Tree(std::uint64_t{1})), "int");
  EXPECT_EQ(KindName(Tree(1.5)), "float64");
  EXPECT_EQ(KindName(Tree(false)), "bool");
  EXPECT_EQ(KindName(Tree::object()), "map");
  EXPECT_EQ(KindName(Tree::array()), "list");
  EXPECT_EQ(KindName(Tree()), "null");
}

}  // namespace
}  // namespace ostrel::tree
