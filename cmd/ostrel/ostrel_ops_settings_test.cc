// Settings and the DNS hosts table end to end: `ostrel settings` and
// `ostrel dns host-*` against a running `daemon run`, the refusals with
// their exit codes, and what state.json and profile.yaml keep across a
// restart of the service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;

class SettingsOps : public DaemonTest {};

TEST_F(SettingsOps, EditsRefusalsAndWhatARestartKeeps) {
  StartDaemon();
  PinPorts();

  struct Step {
    std::vector<std::string> args;
    int code;
    std::string text;  // a part of the output (stdout, then stderr)
  } steps[] = {
      {{"settings", "set", "--log-level", "debug"}, 0, "settings saved"},
      {{"settings", "set", "--listen", "127.0.0.1:99999"}, 2, "port must be 1-65535"},
      {{"dns", "host-set", "--name", "NAS.lan", "--value", "10.0.0.2"}, 0, "nas.lan"},
      {{"dns", "host-set", "--name", "nas.lan", "--value", "10.0.0.2", "--dry-run"}, 10, "settings unchanged"},
      {{"dns", "host-remove", "--name", "nope.lan"}, 3, "no hosts entry \\\"nope.lan\\\""},
  };
  for (const Step& s : steps) {
    auto r = Ostrel(s.args);
    SCOPED_TRACE(testing::PrintToString(s.args));
    EXPECT_EQ(r.code, s.code) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(s.text));
  }

  auto shown = Ostrel({"--json", "settings", "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  tree::Tree st = JSONOf(shown.out);
  EXPECT_EQ(st["log_level"], "debug");
  EXPECT_EQ(st["dns_hosts"]["nas.lan"], tree::Tree::array({"10.0.0.2"}));
  EXPECT_EQ(st["listen"], mixed_);

  // The log level lives in state.json, the hosts in profile.yaml: both come
  // back with the next service.
  RestartDaemon();
  shown = Ostrel({"--json", "settings", "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  st = JSONOf(shown.out);
  EXPECT_EQ(st["log_level"], "debug");
  EXPECT_EQ(st["dns_hosts"]["nas.lan"], tree::Tree::array({"10.0.0.2"}));
  EXPECT_EQ(ReadHomeJSON("state.json")["log_level"], "debug");
  EXPECT_THAT(ReadHomeFile("profile.yaml"), HasSubstr("nas.lan"));

  auto removed = Ostrel({"dns", "host-remove", "--name", " NAS.Lan"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  st = JSONOf(Ostrel({"--json", "settings", "show"}).out);
  EXPECT_FALSE(st.contains("dns_hosts") && st["dns_hosts"].contains("nas.lan")) << st;
  EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace ostrel
