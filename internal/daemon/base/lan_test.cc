#include "internal/daemon/base/lan.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::daemon {
namespace {

TEST(LAN, SourceDeviceOfAConnection) {
  const AddrSet own = {*netaddr::Addr::Parse("192.168.1.2")};
  struct Case {
    std::string inbound, source;
    bool gateway;
    std::string want;
  };
  const Case cases[] = {
      {"mixed/mixed-in", "192.168.1.20", false, "192.168.1.20"},
      {"HTTP/lan", "10.0.0.7", false, "10.0.0.7"},
      {"socks", "::ffff:192.168.1.20", false, "192.168.1.20"},  // mapped: read as IPv4
      {"tun/tun-in", "192.168.1.20", false, ""},               // enhanced mode is this computer's own traffic
      {"tun/tun-in", "192.168.1.20", true, "192.168.1.20"},    // unless it routes for others
      {"redirect/r", "192.168.1.20", true, ""},
      {"mixed/mixed-in", "192.168.1.2", false, ""},  // this computer
      {"mixed/mixed-in", "127.0.0.1", false, ""},
      {"mixed/mixed-in", "fe80::1", false, ""},
      {"mixed/mixed-in", "fe80::1%eth0", false, ""},
      {"mixed/mixed-in", "224.0.0.1", false, ""},
      {"mixed/mixed-in", "255.255.255.255", false, ""},
      {"mixed/mixed-in", "0.0.0.0", false, ""},
      {"mixed/mixed-in", "", false, ""},
      {"mixed/mixed-in", "2001:db8::5", false, "2001:db8::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbound + " " + c.source);
    core::Connection conn;
    conn.inbound = c.inbound;
    conn.source_ip = c.source;
    EXPECT_EQ(SourceDeviceIP(own, c.gateway, conn), c.want);
  }
}

}  // namespace
}  // namespace ostrel::daemon
