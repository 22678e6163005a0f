#ifndef OSTREL_INTERNAL_COMPILE_COMPILE_H_
#define OSTREL_INTERNAL_COMPILE_COMPILE_H_

// The profile compiler: a resolved profile and the run-time options become
// the proxy core's configuration document, with the compile warnings and
// the facts the service needs afterwards (where each route rule came from,
// the geo rule sets in use, the rule sets still waiting for a download).
//
// A pure function of its inputs: it reads no file and keeps nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/compile/nodes.h"
#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"
#include "internal/profile/resolve.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {

// Where the geo rule sets are downloaded from: "<base>geosite-<name>.srs".
inline constexpr std::string_view kGeoSiteBaseURL = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/";
inline constexpr std::string_view kGeoIPBaseURL = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/";

// Keys of CoreConfigOptions::local_rule_sets besides profile rule-set names.
inline constexpr std::string_view kLocalGeoPrefix = "__ostrel_geo_";
inline constexpr std::string_view kLocalASNPrefix = "__ostrel_ip_asn_";

// A domain that never matches: rules and rule sets that must exist but must
// match nothing use it.
inline constexpr std::string_view kNeverDomain = "ostrel.invalid";

// A rule-set file already downloaded.
struct LocalRuleSet {
  std::string path;
  std::string format;  // the core's name of the file's form: "binary", "source"

  friend bool operator==(const LocalRuleSet&, const LocalRuleSet&) = default;
};

// The nodes the engine's per-node check passed or refused for what their
// objects hold (a refusal coded failure::kInvalid), by node name. A compile
// given one checks only the nodes whose records differ from those held (the
// objects follow from the record alone, and records compare faster), then
// leaves it holding the answers of that compile alone; other refusals (a
// file the engine could not read) are checked every time. Safe to share
// between threads.
class NodeChecks {
 public:
  struct Checked {
    node::Node node;
    std::string refusal;  // empty: passed
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<const Checked>>;

  std::shared_ptr<const Map> Load() const {
    std::lock_guard lock(mu_);
    return map_;
  }
  void Store(std::shared_ptr<const Map> map) {
    std::lock_guard lock(mu_);
    map_.swap(map);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Map> map_;
};

struct CoreConfigOptions {
  // "linux" here; "ios" and "android" are the phone platforms; "darwin"
  // adds the tailnet-direct outbounds.
  std::string platform;
  std::optional<netinfo::Snapshot> snapshot;      // none: the network is not known
  std::map<std::string, std::string> selections;  // group -> remembered member
  std::string cache_file;                         // empty: no cache file
  // Profile rule-set names, kLocalGeoPrefix + tag, kLocalASNPrefix + number.
  std::map<std::string, LocalRuleSet> local_rule_sets;
  // Where geo sets are downloaded from; empty: kGeoSiteBaseURL, kGeoIPBaseURL.
  std::string geosite_base;
  std::string geoip_base;
  bool no_ipv6 = false;            // the host has no IPv6
  std::string dns_listen;          // host:port of a DNS inbound with TUN; may be empty
  std::string log_level;           // empty: "warn"
  std::string controller_address;  // empty: no controller
  std::string controller_secret;
  // The helper that runs the document cannot run the program's own group
  // types; they become url-test groups.
  bool helper_too_old = false;
  // Passes of earlier compiles; none: every node is checked.
  std::shared_ptr<NodeChecks> node_checks;
};

struct GeoSet {
  std::string tag;
  std::string url;

  friend bool operator==(const GeoSet&, const GeoSet&) = default;
};

struct Result {
  tree::Tree config = tree::Tree::object();
  std::vector<std::string> warnings;  // in the order they arose
  // Per route rule of config.route.rules: the index in Resolved's rules of
  // the profile rule it came from, or -1. Empty when there are no rules.
  std::vector<int> rule_origin;
  // Empty, or per route rule "sub_rules:<table>" for rules from a sub-rule
  // table and "" for the others.
  std::vector<std::string> rule_layer;
  std::vector<GeoSet> geo_sets;  // once each, in order of first use
  // Rule sets used without a local file (local_rule_sets keys), in order of
  // first use.
  std::vector<std::string> pending;

  static constexpr auto kFields = std::tuple{
      tree::Always("config", &Result::config),
      tree::Omitempty("warnings", &Result::warnings),
  };
};

// The configuration document. Fails only on what makes the document
// impossible: the network settings, a node, a listen address, a rule
// without a core form, a DNS server.
failure::Result<Result> CoreConfig(const profile::Resolved& resolved, CoreConfigOptions options);

// "ios" and "android".
bool Mobile(std::string_view platform);

struct ListenAddress {
  std::string host;  // possibly empty
  std::uint16_t port = 0;
};

// "host:port" with a bracketed IPv6 host or an empty host. Failures:
// "listen address %q: %w", "listen address %q: bad port".
failure::Result<ListenAddress> SplitListen(std::string_view address);

// One DNS server object of the core from a profile address ("system",
// "local", "host[:port]" or a URL). Failures: "dns server %q: %w", "dns
// server %q: scheme %q, want udp, tcp, tls, https, quic or h3".
failure::Result<tree::Tree> DNSServer(std::string_view tag, std::string_view address);

}  // namespace ostrel::compile

#endif  // OSTREL_INTERNAL_COMPILE_COMPILE_H_
