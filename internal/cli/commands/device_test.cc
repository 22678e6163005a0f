// The device, gateway and tun commands against a stand-in service: the bodies
// they send and the device and setup layouts.

#include <gtest/gtest.h>

#include <string>

#include "internal/cli/commands/fake_service_test.h"
#include "internal/cli/commands/format.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// On and off share one path and differ in "enabled", which is sent even when false. Optional keys
// appear only when given: plain gateway on sends neither "interfaces" nor "dry_run". Repeating
// --interface collects the values into one array in the order typed, eth1 then wlan0.
TEST(DeviceCommands, Bodies) {
  FakeService svc;
  testing::ExpectCalls(
      svc, {
               {"gateway on", {}, "POST", "/v1/gateway", R"({"enabled":true})"},
               {"gateway on",
                {{"interface", "eth1"}, {"interface", "wlan0"}, {"dry-run", "true"}},
                "POST",
                "/v1/gateway",
                R"({"enabled":true,"interfaces":["eth1","wlan0"],"dry_run":true})"},
               {"gateway off", {}, "POST", "/v1/gateway", R"({"enabled":false})"},
               {"tun on", {{"dry-run", "true"}}, "POST", "/v1/tun", R"({"enabled":true,"dry_run":true})"},
               {"tun off", {}, "POST", "/v1/tun", R"({"enabled":false})"},
               {"device route",
                {{"ip", "192.168.1.50"}, {"via", "direct"}},
                "POST",
                "/v1/devices/route",
                R"({"ip":"192.168.1.50","via":"direct"})"},
               {"device list", {}, "GET", "/v1/devices", "", R"({"devices":[],"days":90})"},
               {"device setup", {}, "GET", "/v1/lan", "",
                R"({"allow_lan":false,"running":false,"listen":"127.0.0.1:7890","port":7890,"addresses":[]})"},
           });
}

TEST(DeviceCommands, DeviceLayout) {
  // The second device has a 38-character address and no name, which tests the widest column and an
  // empty one together.
  const std::string json =
      R"({"days":90,"devices":[)"
      R"({"ip":"192.168.1.9","up":2048,"down":1048576,"active":2,"recent":[],"route":"direct","name":"phone"},)"
      R"({"ip":"2001:db8:1234:5678:9abc:def0:1234:5678","up":0,"down":0,"active":0,"recent":[],"route":"follow"}]})";
  // The amounts are built with Bytes and PadRight, so the test fixes the column layout without
  // fixing how a size is worded. The 9 must match the width in HumanDevices.
  const std::string want =
      std::string("192.168.1.9                             phone                2 open  ↑") +
      PadRight(Bytes(2048), 9) + " ↓" + PadRight(Bytes(1048576), 9) + " direct\n" +
      "2001:db8:1234:5678:9abc:def0:1234:5678                       0 open  ↑" + PadRight(Bytes(0), 9) + " ↓" +
      PadRight(Bytes(0), 9) + " follow\n";
  EXPECT_EQ(Human("device list", json), want);
  EXPECT_EQ(Human("device list", R"({"days":90,"devices":[]})"), "");
}

TEST(DeviceCommands, SetupLayout) {
  // Both answers below contain these addresses, so their absence from the second output is due to
  // allow_lan being false and not to an empty list.
  const std::string addrs =
      R"("addresses":[{"ip":"192.168.1.9","interface":"eth0"},{"ip":"2001:db8::2","interface":"eth0"}])";
  // The port in the address lines comes from "port", not from "listen". The "gateway" object has
  // no effect on this output.
  EXPECT_EQ(Human("device setup", R"({"allow_lan":true,"running":true,"listen":"[::]:7890","port":7890,)" + addrs +
                                      R"(,"gateway":{"supported":true}})"),
            "allow_lan=true running=true listen=[::]:7890\n192.168.1.9:7890  eth0\n[2001:db8::2]:7890  eth0\n");
  // Without LAN access the addresses are of no use to anyone.
  EXPECT_EQ(Human("device setup", R"({"allow_lan":false,"running":false,"listen":"127.0.0.1:7890","port":7890,)" +
                                      addrs + "}"),
            "allow_lan=false running=false listen=127.0.0.1:7890\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
