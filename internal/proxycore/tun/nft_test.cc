// What never reaches nftables. The redirect itself is exercised in the
// namespace tests of routes_test.cc.

#include "internal/proxycore/tun/nft.h"

#include <gtest/gtest.h>

#include <functional>

namespace ostrel::proxycore::tun {
namespace {

TEST(NftTest, DeletesOnlyTablesItMakes) {
  // A record read back after a crash names the table; a damaged one must
  // not delete somebody else's.
  for (const char* name : {"filter", "ostrel_", "ostrel_12a", "ostrel_1 ; flush ruleset", "OSTREL_1", "ostrel_-1",
                           "xostrel_1", "ostrel_123456789012345"}) {
    auto s = DeleteRedirectTable(name);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().Is(failure::kInvalid)) << name;
    EXPECT_NE(s.error().message.find("not one this engine makes"), std::string::npos) << s.error().message;
  }
}

TEST(NftTest, RefusesPlansItCannotWriteSafely) {
  struct Case {
    const char* name;
    std::function<void(RedirectPlan&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"no port", [](RedirectPlan& p) { p.port = 0; }, "redirect port is 0"},
      {"no table", [](RedirectPlan& p) { p.table_index = 0; }, "no table number"},
      {"device", [](RedirectPlan& p) { p.device = "tun0\" }"; }, "interface name \"tun0\\\" }\""},
      {"include", [](RedirectPlan& p) { p.include_interface = {"br-lan", "eth 1"}; }, "interface name \"eth 1\""},
      {"exclude", [](RedirectPlan& p) { p.exclude_interface = {"a/b"}; }, "interface name \"a/b\""},
      {"prefix", [](RedirectPlan& p) { p.exclude_address = {netaddr::Prefix()}; }, "invalid prefix"},
  };
  for (const auto& c : cases) {
    RedirectPlan p;
    p.table_index = 2022;
    p.device = "tun0";
    p.port = 7895;
    c.edit(p);
    auto b = RedirectBatch(p);
    ASSERT_FALSE(b) << c.name;
    EXPECT_NE(b.error().message.find(c.want), std::string::npos) << c.name << ": " << b.error().message;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::tun
