// Small profiles compiled to the documents checked in beside them
// (testdata/<name>.yaml -> testdata/<name>.json). OSTREL_UPDATE_GOLDEN=1
// rewrites the documents; review every change by hand.

#include "internal/compile/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/compile/testutil.h"
#include "internal/proxycore/route/rules.h"

namespace ostrel::compile {
namespace {

using tree::Tree;

// Compiles each profile listed by Goldens() and checks the result in two ways: against the JSON
// document beside it, and by handing its route section to the engine's RuleList. Both tests run
// for every Golden and compile it afresh, so neither depends on the other having run. FileSets
// answers the router's rule-set lookups from the tags in the route alone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenTest, Document) {
  const Golden& g = GetParam();
  const std::string dir = OSTREL_TESTDATA_DIR;
  auto got = CompileGolden(g, dir);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const std::string path = dir + "/" + g.name + ".json";
  const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete new document. In update mode the comparison is therefore against the text just
    // written.
    std::ofstream(path, std::ios::binary) << tree::WriteJSON(*got, 2) << "\n";
  }
  auto want = tree::ReadJSON(ReadFile(path));
  ASSERT_TRUE(want.has_value()) << path << ": " << want.error().message;
  EXPECT_EQ(testutil::Plain(*got), testutil::Plain(*want))
      << "compiled " << g.profile << " differs from " << path << "; got:\n"
      << tree::WriteJSON(*got, 2);
}

// A matcher for the rule sets the runtime loads from files.
class FileSets : public proxycore::route::RuleSetProvider {
 public:
  // Keeps only the tags of sets whose type is "local"; a lookup of another tag gives null.
  explicit FileSets(const Tree& route) {
    if (!route.contains("rule_set")) return;
    for (const auto& s : route["rule_set"]) {
      if (s.value("type", "") == "local") tags_.insert(s.value("tag", ""));
    }
  }
  // Every known tag gets the same matcher, which is a member of this object, so the FileSets must
  // outlive whatever keeps the pointer.
  const proxycore::route::RuleSetMatcher* Find(std::string_view tag) const override {
    return tags_.contains(std::string(tag)) ? &none_ : nullptr;
  }

 private:
  struct None : proxycore::route::RuleSetMatcher {
    bool Match(const proxycore::adapter::Metadata&) const override { return false; }
  };
  std::set<std::string> tags_;
  None none_;
};

// The engine's router takes every route section the compiler writes.
TEST_P(GoldenTest, RouterBuildsRoute) {
  const Golden& g = GetParam();
  auto got = CompileGolden(g, OSTREL_TESTDATA_DIR);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const Tree& route = (*got)["config"]["route"];
  FileSets sets(route);
  auto router = proxycore::route::RuleList::Build(route, &sets);
  ASSERT_TRUE(router.has_value()) << router.error().message;
  EXPECT_EQ((*router)->size(), route["rules"].size());
  EXPECT_EQ((*router)->Final(), route["final"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Profiles, GoldenTest, ::testing::ValuesIn(Goldens()), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest takes only letters, digits and underscores in parameter names, so a profile named
  // a-b runs as a_b.
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
});

}  // namespace
}  // namespace ostrel::compile
