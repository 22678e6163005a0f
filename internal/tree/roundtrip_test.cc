// Writers against readers: whatever tree is written reads back the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/fuzz/fuzz.h"
#include "internal/tree/tree.h"

namespace ostrel::tree {
namespace {

// Texts that trip writers: indicators, words of other types, spacing,
// escapes, non-ASCII and line-break code points.
const std::vector<std::string>& Pieces() {
  // Built once, on the first call. Text() picks by index modulo the size, so adding or moving a
  // piece changes the trees that the seeds stand for.
  static const std::vector<std::string> kPieces = {
      "a", "HK 01", "-", "? ", ": ", " #", "#", "&x", "*x", "!", "|", ">", "'", "\"", "%", "@", "`",
      "[", "]", "{", "}", ",", "yes", "No", "~", "null", "true", "0x1F", "007", "1e3", "1_000", ".inf",
      "12:30", "...", "---", "<<", "=", " ", "\t", "\n", "\r\n", "\\", "\x01", "\x7f", "é", "日本",
      "\u2028", "\u0085", "\ufeff", "😀", "0", "-1", "1.5",
  };
  return kPieces;
}

// Builds a random tree from a seed, so the seed printed by a failing test is enough to get the
// same tree again.
class TreeGen {
 public:
  explicit TreeGen(std::uint32_t seed) : rng_(seed) {}

  std::string Text() {
    std::string s;
    const int n = Below(5);
    for (int i = 0; i < n; ++i) s += Pieces()[Below(static_cast<int>(Pieces().size()))];
    return s;
  }

  // The run of k's is 1000 to 1099 long, so keys fall on both sides of the 1024 bytes at which
  // WriteYAML changes form.
  std::string Key() {
    // Now and then a key longer than an implicit key may be.
    if (Below(20) == 0) return std::string(1000 + Below(100), 'k') + Text();
    return Text();
  }

  Tree Scalar() {
    switch (Below(9)) {
      case 0: return Tree();
      case 1: return Tree(Below(2) == 0);
      case 2: return Tree(static_cast<std::int64_t>(rng_()) - (1LL << 31));
      // Shifts the 32-bit draw to -2147483648 up to 2147483647. The cast comes first so that the
      // subtraction is signed.
      case 3: return Tree(std::numeric_limits<std::int64_t>::min());
      // Readers return signed integers for whatever fits, so unsigned is used here only for a
      // value that does not.
      case 4: return Tree(std::numeric_limits<std::uint64_t>::max());
      case 5: {
        // 3.0 is the delicate one: YAML writes it as 3.0, but JSON writes 3, which reads back as
        // an integer. The count must match the Below(8) under it.
        static const double kFloats[] = {0.5, -2.25, 1e300, 1e-7, 3.0, 123456.789, -0.125, 1e21};
        return Tree(kFloats[Below(8)]);
      }
      default: return Tree(Text());
    }
  }

  Tree Any(int depth) {
    // From depth 4 on only scalars are picked, which ends the recursion. Above that, six picks in
    // ten are scalars, one is an empty container, two are objects and one is a list.
    const int pick = Below(depth >= 4 ? 6 : 10);
    if (pick < 6) return Scalar();
    if (pick == 6) return Below(2) == 0 ? Tree::array() : Tree::object();
    const int n = 1 + Below(4);
    if (pick < 9) {
      Tree obj = Tree::object();
      // Key() can repeat a key; the later value then replaces the earlier one, so keys stay
      // unique.
      for (int i = 0; i < n; ++i) obj[Key()] = Any(depth + 1);
      return obj;
    }
    Tree arr = Tree::array();
    for (int i = 0; i < n; ++i) arr.push_back(Any(depth + 1));
    return arr;
  }

 private:
  int Below(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::mt19937 rng_;
};

TEST(RoundTripTest, ReadWriteReadKeepsTheTree) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const Tree t = TreeGen(seed).Any(0);

    const std::string yaml = WriteYAML(t);
    auto y = ReadYAML(yaml);
    ASSERT_TRUE(y.has_value()) << "seed " << seed << ": " << y.error().message << "\n" << yaml;
    ASSERT_TRUE(fuzz::SameTree(t, *y, false)) << "seed " << seed << "\n" << yaml << "\nread " << WriteJSON(*y);
    // Writing what was read must give the same text again.
    EXPECT_EQ(WriteYAML(*y), yaml) << "seed " << seed;

    // -1 writes everything on one line, 2 indents by two spaces per level.
    for (int indent : {-1, 2}) {
      const std::string json = WriteJSON(t, indent);
      auto j = ReadJSON(json);
      ASSERT_TRUE(j.has_value()) << "seed " << seed << ": " << j.error().message << "\n" << json;
      ASSERT_TRUE(fuzz::SameTree(t, *j, true)) << "seed " << seed << "\n" << json;
    }
  }
}

TEST(RoundTripTest, LongKeysUseTheExplicitForm) {
  // The limit itself and one past it: 1024 still gives "key: 1", 1025 gives "? key" with the colon
  // on its own line.
  const std::string k1024(1024, 'k');
  const std::string k1025(1025, 'k');
  Tree t = Tree::object();
  t[k1024] = 1;
  t[k1025] = "v";
  // The ": " inside this key also forces quotes, so the quoted and explicit forms are used
  // together.
  t[std::string(3000, 'q') + ": #"] = Tree::array({1, Tree::object({{k1025, Tree::array({"x"})}})});
  t["list"] = Tree::array({Tree::object({{k1025, 2}, {"short", 3}})});

  const std::string yaml = WriteYAML(t);
  EXPECT_NE(yaml.find(k1024 + ": 1\n"), std::string::npos);
  EXPECT_NE(yaml.find("? " + k1025 + "\n: v\n"), std::string::npos);
  // Within a list item the colon must line up under the "?", at column 6: 4 for the list and 2 for
  // "- ".
  EXPECT_NE(yaml.find("    - ? " + k1025 + "\n      : 2\n      short: 3\n"), std::string::npos) << yaml;
  auto back = ReadYAML(yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(fuzz::SameTree(t, *back, false));
}

}  // namespace
}  // namespace ostrel::tree
