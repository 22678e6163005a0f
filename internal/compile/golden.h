/*
 * Lists the profiles to compile with their options, and compiles one of them into a single
 * JSON-like tree. Goldens builds the list, and CompileGolden takes an entry and a directory, reads
 * the YAML there, then parses, resolves and compiles it in that order, handing a failure back to
 * the caller. Nothing here compares the result with an expected document; that is left to the
 * tests that include it.
 */
#ifndef OSTREL_INTERNAL_COMPILE_GOLDEN_H_
#define OSTREL_INTERNAL_COMPILE_GOLDEN_H_

// The golden profiles of the compile tests and the options each is
// compiled with. Test-only.

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/compile/compile.h"
#include "internal/failure/try.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {

struct Golden {
  // Separate from profile so that one YAML file can serve several option sets, as groups does for
  // groups and groups-helper-old.
  std::string name;     // the expected document: <name>.json
  std::string profile;  // <profile>.yaml
  CoreConfigOptions options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Golden.
inline void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

inline std::vector<Golden> Goldens() {
  // Sets the platform and leaves the other options at their defaults.
  auto desktop = [] {
    CoreConfigOptions o;
    o.platform = "linux";
    return o;
  };
  std::vector<Golden> g;

  CoreConfigOptions rule = desktop();
  rule.selections = {{"Proxy", "tokyo"}};
  rule.local_rule_sets = {{"ads", {"/data/rulesets/ads.srs", "binary"}}};
  rule.cache_file = "/data/cache.db";
  rule.controller_address = "127.0.0.1:9090";
  rule.controller_secret = "s3cret";
  rule.log_level = "info";
  g.push_back({"rule", "rule", rule});

  g.push_back({"global", "global", desktop()});
  g.push_back({"direct", "direct", desktop()});
  g.push_back({"listeners", "listeners", desktop()});

  CoreConfigOptions tun = desktop();
  tun.no_ipv6 = true;
  tun.dns_listen = "127.0.0.1:1053";
  tun.cache_file = "/data/cache.db";
  tun.local_rule_sets = {{"__ostrel_geo_geosite-cn", {"/data/rulesets/geosite-cn.srs", ""}}};
  g.push_back({"tun", "tun", tun});

  g.push_back({"router", "router", desktop()});

  CoreConfigOptions groups = desktop();
  groups.selections = {{"Proxy", "Smart"}, {"Auto", "gone"}};
  g.push_back({"groups", "groups", groups});
  // Copied after the selections are set, so the two entries differ in helper_too_old alone.
  CoreConfigOptions old = groups;
  old.helper_too_old = true;
  g.push_back({"groups-helper-old", "groups", old});

  g.push_back({"nodes", "nodes", desktop()});
  return g;
}

// The compile result as one document: the configuration and every
// bookkeeping field.
inline failure::Result<tree::Tree> CompileGolden(const Golden& g, const std::string& dir) {
  std::ifstream in(dir + "/" + g.profile + ".yaml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  OSTREL_TRY_ASSIGN(auto p, profile::Parse(text.str()));
  OSTREL_TRY_ASSIGN(auto r, profile::Resolve(p, {}));
  OSTREL_TRY_ASSIGN(auto c, CoreConfig(r, g.options));
  tree::Tree out = tree::Tree::object();
  out["config"] = c.config;
  out["warnings"] = c.warnings;
  out["rule_origin"] = c.rule_origin;
  out["rule_layer"] = c.rule_layer;
  tree::Tree geo = tree::Tree::array();
  // Only the tag and URL of a set enter the document.
  for (const auto& s : c.geo_sets) geo.push_back(tree::Tree{{"tag", s.tag}, {"url", s.url}});
  out["geo_sets"] = std::move(geo);
  out["pending"] = c.pending;
  return out;
}

}  // namespace ostrel::compile

#endif  // OSTREL_INTERNAL_COMPILE_GOLDEN_H_
