/*
 * Checks the `override` commands from both ends: the flags against the request a fake service
 * receives, and JSON answers against the exact text printed for them. The request cases share one
 * canned answer, as they look at what is sent. The renderer cases pass their JSON straight to
 * Human and need no service.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands/fake_service_test.h"

namespace ostrel::cli::commands {
namespace {

using testing::FakeService;
using testing::Human;

// An answer with an empty diff, enough for the commands that expect a change.
constexpr const char* kChange = R"({"summary":"override x saved","diff":{"nodes":{},"groups":{},"rules":{}}})";

TEST(OverrideCommands, FlagsBecomeRequests) {
  FakeService svc;
  // The bodies also pin what is left out: dry_run is absent when not asked for, while an empty
  // scope, `enabled` false and `to` 0 are still sent.
  testing::ExpectCalls(svc, {
      {"override set",
       {{"name", "x"}, {"rule-prepend", "DOMAIN,a.example,DIRECT"}, {"node-remove", "^HK"}, {"dry-run", "true"}},
       "POST", "/v1/overrides/set",
       R"({"override":{"name":"x","scope":"","nodes":{"remove":["^HK"]},"rules":{"prepend":["DOMAIN,a.example,DIRECT"]}},"dry_run":true})",
       kChange},
      {"override disable", {{"name", "x"}}, "POST", "/v1/overrides/enable", R"({"name":"x","enabled":false})", kChange},
      {"override move", {{"name", "x"}, {"to", "0"}}, "POST", "/v1/overrides/move", R"({"name":"x","to":0})", kChange},
  });
  // A scope alone is not enough: the name is missing from both the flags and a file.
  testing::ExpectRefusals(svc, {
      {"override set", {{"scope", "all"}}, "bad_request", "give the override a name", "--name, or name: in --file"},
  });
}

TEST(OverrideRenderers, ListAndDiff) {
  EXPECT_EQ(Human("override list", R"({"overrides":[],"patch_fields":[]})"), "no overrides\n");
  // One override for each state. The third is disabled and inactive, and must read "off" rather
  // than "waiting".
  EXPECT_EQ(Human("override list", R"({"overrides":[
      {"name":"a","scope":"all","active":true,"warnings":[{"override":"a","code":"c","text":"w","node":"n1"}]},
      {"name":"b","scope":"subscription:S","active":false},
      {"name":"c","scope":"all","enabled":false,"active":false}],"patch_fields":[]})"),
            "0. a  [all, on]\n     ! n1: w\n1. b  [subscription:S, waiting (no such subscription)]\n2. c  [all, off]\n");
  // G has a new order but the same members, so just its order line is expected. The certificate
  // warning comes before the node lines although "insecure" is last in the JSON.
  EXPECT_EQ(Human("override set", R"({"dry_run":true,"summary":"override x saved","diff":{
      "nodes":{"added":["n"],"changed":[{"name":"m","field":"port","from":"1","to":"2"}]},
      "groups":{"members":[{"group":"G","order_from":["a","b"],"order_to":["b","a"]}]},
      "rules":{"added":[{"line":"DOMAIN,a.example,DIRECT","at":0}],"moved":[{"line":"L","from":3,"to":1}]},
      "insecure":["n"]}})"),
            "[dry-run] override x saved\n"
            "  ! n: certificate checks turned off (anyone on the path can pose as the server)\n"
            "  + node n\n"
            "  ~ node m: port \"1\" -> \"2\"\n"
            "  ↕ group G order: [a b] -> [b a]\n"
            "  + rule 0: DOMAIN,a.example,DIRECT\n"
            "  ↕ rule 3 -> 1: L\n");
}

}  // namespace
}  // namespace ostrel::cli::commands
