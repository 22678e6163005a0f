// Conversion through the hooks filled with the engine's binary rule-set
// writer and reader.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/inproc/engine.h"
#include "internal/core/inproc/rulesets.h"
#include "internal/proxycore/ruleset/binary.h"
#include "internal/proxycore/ruleset/rule.h"
#include "internal/ruleset/ruleset.h"

namespace ostrel::core::inproc {
namespace {

using ruleset::Convert;

namespace core = proxycore::ruleset;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The engine library fills the hooks before main, in every program that
// uses the engine (ctest runs each test in a process of its own, so nothing
// has called InstallRuleSetHooks yet). Kept in a plain global, a hook was
// emptied again by the converter's own static initialisation in some link
// orders.
TEST(EngineStartTest, RuleSetHooksAreFilledBeforeMain) {
  auto list = Convert("DOMAIN-SUFFIX,b.example\n");
  auto bad = Convert("SRS\x02not a rule set");
  Core uses_the_engine;
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(list->format, "binary");
  EXPECT_FALSE(bad.has_value()) << "an unreadable binary set passed unchecked";
}

class EngineHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallRuleSetHooks();
  }
  void TearDown() override {
    ruleset::CompileBinary() = nullptr;
    ruleset::CheckBinary() = nullptr;
  }
};

TEST_F(EngineHooksTest, TextListBecomesReadableBinary) {
  auto list = Convert(
      "DOMAIN,a.example\nDOMAIN-SUFFIX,b.example\nDOMAIN-KEYWORD,ads\nIP-CIDR,10.1.2.3/8\nIP-CIDR,2001:db8::1/32\n"
      "PROCESS-NAME,curl\nDST-PORT,443\nDST-PORT,8000-8080\nGEOIP,CN\n");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(list->format, "binary");
  EXPECT_EQ(list->kind, "surge");
  EXPECT_EQ(list->rules, 8);
  EXPECT_EQ(list->skipped, 1);

  auto read = core::ReadBinary(Bytes(list->data));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->rules.size(), 4u);
  const core::DefaultRule* names = read->rules[0].AsDefault();
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->domain, std::vector<std::string>{"a.example"});
  EXPECT_EQ(names->domain_suffix, std::vector<std::string>{"b.example"});
  EXPECT_EQ(names->domain_keyword, std::vector<std::string>{"ads"});
  EXPECT_EQ(names->ip_cidr, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(read->rules[1].AsDefault()->process_name, std::vector<std::string>{"curl"});
  EXPECT_EQ(read->rules[2].AsDefault()->port, std::vector<std::uint16_t>{443});
  EXPECT_EQ(read->rules[3].AsDefault()->port_range, std::vector<std::string>{"8000:8080"});

  // The written set converts again as the core's own binary form.
  auto again = Convert(list->data);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->kind, "core binary");
  EXPECT_EQ(again->data, list->data);
}

TEST_F(EngineHooksTest, UnreadableBinaryIsRefused) {
  auto bad = Convert("SRS\x02not zlib at all");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("not a readable ostrel-core rule set: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace ostrel::core::inproc
