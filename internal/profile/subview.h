#ifndef OSTREL_INTERNAL_PROFILE_SUBVIEW_H_
#define OSTREL_INTERNAL_PROFILE_SUBVIEW_H_

// Subscription views (which delivered nodes are kept and under which name)
// and the list of rule sets a profile needs downloaded.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace re2 {
class RE2;
}

namespace ostrel::profile {

// A node name -> its two-letter country code, or empty when unknown.
using CountryOf = std::function<std::string(std::string_view)>;

// One delivered node as the view shows it.
struct SubscriptionNode {
  std::string original;
  std::string name;
  bool kept = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("original", &SubscriptionNode::original),
      tree::Always("name", &SubscriptionNode::name),
      tree::Always("kept", &SubscriptionNode::kept),
  };
  friend bool operator==(const SubscriptionNode&, const SubscriptionNode&) = default;
};

// The compiled view of one subscription.
class SubView {
 public:
  struct Shown {
    std::string original;
    std::string name;
    bool kept = false;
  };

  SubView();
  ~SubView();
  SubView(SubView&&) noexcept;
  SubView& operator=(SubView&&) noexcept;

  // The delivered name, the shown name, and whether the node is kept.
  // `country` may be empty.
  Shown Apply(std::string_view name, const CountryOf& country) const;

  // The two halves of Apply: whether the filters keep the delivered name,
  // and the name shown for it.
  bool Keeps(std::string_view name) const;
  std::string Show(std::string_view name, const CountryOf& country) const;

 private:
  friend failure::Result<SubView> CompileView(const Subscription& s);

  std::unique_ptr<re2::RE2> filter_;
  std::unique_ptr<re2::RE2> exclude_;
  std::vector<std::unique_ptr<re2::RE2>> rename_;
  std::vector<std::string> replace_;
  bool flag_ = false;
};

// Compiles the view keys of a subscription. Failures: "filter: %w",
// "exclude: %w", "rename[%d]: empty pattern", "rename[%d]: %w".
failure::Result<SubView> CompileView(const Subscription& s);

// The view applied to every name, dropped ones included.
failure::Result<std::vector<SubscriptionNode>> SubscriptionView(
    const std::vector<std::string>& names, const CountryOf& country, const Subscription& s);

// Every non-overlapping match of `re` in `text` replaced by `replace`, in
// which "$1", "${1}", "$name" and "${name}" stand for groups and "$$" for
// "$".
std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view replace);

// Name prefix of the generated per-AS rule sets.
inline constexpr std::string_view kASNRuleSetPrefix = "__ostrel_ip_asn_";
// Where the per-AS address lists are published: the base, then "AS", the
// number and ".json".
inline constexpr std::string_view kDefaultASNListBase =
    "https://raw.githubusercontent.com/ostrel/rule-data/main/asn/";

// The declared rule sets, then one generated set per distinct AS number of
// the IP-ASN rules (nested conditions included) of the main rules and of
// every sub-rule table, in the order of first mention.
std::vector<RuleSet> DownloadRuleSets(const Profile& p,
                                      std::string_view asn_base = kDefaultASNListBase);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_SUBVIEW_H_
