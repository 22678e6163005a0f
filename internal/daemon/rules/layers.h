#ifndef OSTREL_INTERNAL_DAEMON_RULES_LAYERS_H_
#define OSTREL_INTERNAL_DAEMON_RULES_LAYERS_H_

// Rule layers: bundles of rule lines, with the groups and DNS entries they
// need, laid over the profile at every build and never saved into it.
// Temporary rules are stored in state.json "layers"; module layers are made
// afresh at every lay.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/profile/dns.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::daemon::rules {

// A timer group is named by this prefix (the stopwatch sign and a space)
// and the layer's id.
inline constexpr std::string_view kTimerPrefix = "\xE2\x8F\xB1 ";
std::string TimerGroup(std::string_view layer_id);

// One entry of state.json "layers".
struct Layer {
  std::string id;       // temporary: 8 hex digits; module: "module:" + name
  std::string source;   // "temp" or "module"
  std::string subject;  // "rule:", "site:", "category:", "list:", "app:" or "module:" + value
  std::vector<std::string> matches;  // rule lines without a policy, laid pointing at the route
  std::string via;                   // the route of the matches
  std::vector<profile::Group> groups;  // groups the lines need (the profile's own win)
  std::vector<std::string> lines;      // complete rule lines, laid as they are
  std::map<std::string, profile::HostValue> dns_hosts;
  std::vector<profile::DNSPolicy> dns_policy;
  std::vector<std::string> hosts;  // sample hosts of the matches, for the fallback
  std::string code;                // the making change's summary
  api::Args args;
  std::string text;  // without the end time
  core::Instant created;
  core::Instant expires;  // zero: never ends by time
  bool expired = false;   // ended; dropped at the next prune

  // Not expired, and no end or an end after `now`.
  bool Live(core::Instant now) const { return !expired && (expires.IsZero() || expires > now); }

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Layer::id),
      tree::Always("source", &Layer::source),
      tree::Always("subject", &Layer::subject),
      tree::Always("matches", &Layer::matches),
      tree::Always("via", &Layer::via),
      tree::Omitempty("groups", &Layer::groups),
      tree::Omitempty("lines", &Layer::lines),
      tree::Omitempty("dns_hosts", &Layer::dns_hosts),
      tree::Omitempty("dns_policy", &Layer::dns_policy),
      tree::Omitempty("hosts", &Layer::hosts),
      tree::Always("code", &Layer::code),
      tree::Omitempty("args", &Layer::args),
      tree::Always("text", &Layer::text),
      tree::Always("created", &Layer::created),
      tree::Always("expires", &Layer::expires),
      tree::Omitempty("expired", &Layer::expired),
  };
  friend bool operator==(const Layer&, const Layer&) = default;
};

// The stored layers of state.json "layers" (null or absent: none). Entries
// that do not decode are skipped.
std::vector<Layer> DecodeLayers(const tree::Tree& t);
// Their state.json form; null when there are none (the key is left out).
tree::Tree EncodeLayers(const std::vector<Layer>& layers);

// The match with its route: "," + route before a trailing ",no-resolve".
std::string LaidLine(std::string_view match, std::string_view route);

// What LayOver answers.
struct Laid {
  profile::Profile profile;          // a deep copy with the layers laid
  std::vector<std::string> owners;   // the layer id of each inserted rule row
  int at = 0;                        // the index of the first inserted row
};

// Lays the layers, in order, over a copy of `p`: their groups (names the
// profile has are skipped), a timer group for each layer with an entry in
// `fallback`, their lines after the leading device rules, their DNS hosts
// (the profile's win) and DNS policy (after the profile's).
Laid LayOver(const profile::Profile& p, const std::vector<Layer>& layers,
             const std::map<std::string, std::string>& fallback = {});

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_LAYERS_H_
