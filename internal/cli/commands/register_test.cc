// Every handler is registered once, before any test builds the table; times
// print in UTC so the layouts are the same on every machine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

class Registered : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    RegisterAll();
  }
};

[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new Registered);

// Each command the handlers of this package serve names a row of the table
// and is bound to it (a misspelt name would leave the row "unsupported").
TEST(RegisterAll, BindsTheRowsItNames) {
  testing::FakeService svc;
  const char* const names[] = {"status",        "core start",      "core stop",     "mode set",    "node list",
                               "node share",    "node export",     "node import",   "node remove", "node delays",
                               "node test",     "node nickname",   "node via",      "node regions",
                               "node locate",   "group set",       "group probe",   "group remove",
                               "group select",  "rule check",      "rule set",      "rule add",    "rule move",
                               "rule remove",   "route explain",   "site route",    "rulelist add",
                               "rulelist update", "rulelist remove", "ruleset list", "ruleset update",
                               "dns show",      "dns host-set",    "dns host-remove", "dns policy-add",
                               "dns policy-remove", "temp extend", "temp remove"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto v = svc.Run(name, {});
    if (!v) {
      EXPECT_NE(v.error().code, "unsupported") << v.error().message;
    }
  }
}

}  // namespace
}  // namespace ostrel::cli::commands
