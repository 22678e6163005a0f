// The proxy core takes the documents the compiler writes: every golden
// document passes the check the program runs, over the core's types and the
// program's own, which decodes each part and builds the instance without
// opening anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/compile/golden.h"
#include "internal/core/inproc/engine.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::compile {
namespace {

using tree::Tree;

// Types the document uses that the registries lack.
template <class R>
void Missing(const Tree& list, const R& registry, std::string_view kind, std::vector<std::string>& out) {
  for (const auto& o : list) {
    const std::string type = o.value("type", "");
    if (registry.Find(type) == nullptr) out.push_back(std::string(kind) + " \"" + type + "\"");
  }
}

class EngineTest : public ::testing::TestWithParam<Golden> {};

TEST_P(EngineTest, CheckAcceptsDocument) {
  auto got = CompileGolden(GetParam(), OSTREL_TESTDATA_DIR);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const Tree& config = (*got)["config"];
  const auto registries = core::inproc::BoxRegistries();
  std::vector<std::string> missing;
  Missing(config["inbounds"], registries.inbound, "inbound", missing);
  Missing(config["outbounds"], registries.outbound, "outbound", missing);
  if (config.contains("endpoints")) Missing(config["endpoints"], registries.endpoint, "endpoint", missing);
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "types the program does not register";
  auto s = proxycore::instance::Check(registries, tree::WriteJSON(config, 2));
  EXPECT_TRUE(s.has_value()) << s.error().message;
}

// The same with the outbounds and endpoints of types the engine lacks
// standing in as "block" outbounds of the same tag, so that the inbounds,
// the DNS and the route sections are checked meanwhile.
TEST_P(EngineTest, CheckAcceptsSectionsAroundUnknownTypes) {
  auto got = CompileGolden(GetParam(), OSTREL_TESTDATA_DIR);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  Tree config = (*got)["config"];
  const auto registries = proxycore::instance::DefaultRegistries();
  Tree outbounds = Tree::array();
  for (const auto& o : config["outbounds"]) {
    if (registries.outbound.Find(o.value("type", "")) != nullptr) {
      outbounds.push_back(o);
    } else {
      outbounds.push_back(Tree{{"type", "block"}, {"tag", o.value("tag", "")}});
    }
  }
  if (config.contains("endpoints")) {
    Tree endpoints = Tree::array();
    for (const auto& e : config["endpoints"]) {
      if (registries.endpoint.Find(e.value("type", "")) != nullptr) {
        endpoints.push_back(e);
      } else {
        outbounds.push_back(Tree{{"type", "block"}, {"tag", e.value("tag", "")}});
      }
    }
    config["endpoints"] = std::move(endpoints);
  }
  config["outbounds"] = std::move(outbounds);
  auto s = proxycore::instance::Check(registries, tree::WriteJSON(config, 2));
  EXPECT_TRUE(s.has_value()) << s.error().message;
}

INSTANTIATE_TEST_SUITE_P(Profiles, EngineTest, ::testing::ValuesIn(Goldens()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
});

}  // namespace
}  // namespace ostrel::compile
