#ifndef OSTREL_INTERNAL_DAEMON_RULES_MODLAYER_H_
#define OSTREL_INTERNAL_DAEMON_RULES_MODLAYER_H_

// A rule module as a rule layer, and the index that tells which module
// rules cover a site: the pieces of the module slice that read the rule
// order and the site categories of this slice.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/rules/approute.h"
#include "internal/daemon/rules/layers.h"
#include "internal/profile/module.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"

namespace ostrel::daemon::rules {

class Slice;

// One module laid over a profile: its layer, the lines as laid (policies
// re-pointed) and the module lines left out.
struct ModuleLaid {
  Layer layer;
  std::vector<std::string> left_out;
};

// The layer of module `m` named `name` over `p`: lines that do not parse or
// name a rule list `p` lacks are left out; a policy that is neither DIRECT,
// REJECT, a group of `p` nor a node of the live profile goes to the route
// word `via` ("proxy" when empty); when that route fails, every line that
// needs it is left out. `is_node` tests the live profile's nodes; one test
// shared by the layers of many modules resolves that profile once (made
// here when empty). Caller holds the lock.
ModuleLaid ModuleLayer(Slice& slice, const profile::Profile& p, const profile::Module& m, std::string_view name,
                       std::string_view via, NodeTest is_node = {});

// Rules indexed by position (smaller wins) for the question "which rule
// covers this site".
class CoverIndex {
 public:
  // The first position of a key stays.
  void Add(int position, const profile::Rule& r);
  // The smallest position whose rule covers (type, value), or -1: the same
  // type and value; for DOMAIN and DOMAIN-SUFFIX also a DOMAIN of the
  // value, a DOMAIN-SUFFIX of the value or of a parent, a DOMAIN-KEYWORD
  // contained in it.
  int Find(std::string_view type, std::string_view value) const;

 private:
  std::map<std::string, int, std::less<>> exact_;
  std::map<std::string, int, std::less<>> domain_;
  std::map<std::string, int, std::less<>> suffix_;
  struct Keyword {
    std::string kw;
    int i = 0;
  };
  std::vector<Keyword> keywords_;
};

// The labels of the user's own rules of `own` ("category:<id>", a domain,
// "list:<name>") that module rule lines `lines` would decide instead, in
// the profile's order, each once.
std::vector<std::string> ModuleOverrides(const profile::Profile& own, const std::vector<std::string>& lines);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_MODLAYER_H_
