#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxycore/tun/inbound.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::tun {
namespace {

failure::Result<Options> Decode(std::string_view json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t) << json;
  return DecodeOptions(*t, "inbounds[0]");
}

TEST(TunOptionsTest, CompilerFormsDecode) {
  auto o = Decode(R"({"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
                      "auto_route": true, "auto_redirect": true, "include_interface": ["br-lan"],
                      "stack": "system"})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_TRUE(o->auto_route && o->auto_redirect);
  EXPECT_EQ(o->include_interface, std::vector<std::string>{"br-lan"});
  o = Decode(R"({"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true,
                 "strict_route": false, "stack": "mixed", "mtu": 1400,
                 "route_exclude_address": ["100.64.0.0/10", "fd7a:115c:a1e0::/48"]})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->mtu, 1400);
  EXPECT_EQ(o->route_exclude_address.size(), 2u);
}

TEST(TunOptionsTest, RefusesWithTheKeyPath) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"address": []})", "inbounds[0].address: missing"},
      {R"({"address": ["172.19.0.1"]})", "inbounds[0].address[0]: not an address prefix"},
      {R"({"address": ["172.19.0.1/30"], "route_exclude_address": ["x"]})",
       "inbounds[0].route_exclude_address[0]: not an address prefix"},
      {R"({"address": ["172.19.0.1/30"], "mtu": 100})", "inbounds[0].mtu: 100 out of range"},
      {R"({"address": ["fd00::1/126"], "mtu": 1000})", "inbounds[0].mtu: 1000 is below 1280"},
      {R"({"address": ["172.19.0.1/30"], "stack": "lwip"})", "inbounds[0].stack: unknown stack \"lwip\""},
      {R"({"address": ["172.19.0.1/30"], "udp_timeout": "soon"})", "inbounds[0].udp_timeout: "},
      {R"({"address": ["172.19.0.1/30"], "interface_name": "a-name-of-sixteen"})",
       "inbounds[0].interface_name: longer than 15 bytes"},
      {R"({"address": ["172.19.0.1/30"], "iproute2_rule_index": 40000})", "inbounds[0].iproute2_rule_index"},
      {R"({"address": ["172.19.0.1/30"], "tun_stack": "x"})", "tun_stack"},
  };
  for (const auto& c : cases) {
    auto o = Decode(c.json);
    ASSERT_FALSE(o) << c.json;
    EXPECT_THAT(o.error().message, testing::HasSubstr(c.want)) << c.json;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::tun
