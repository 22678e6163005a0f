#ifndef OSTREL_INTERNAL_PROFILE_LOCAL_H_
#define OSTREL_INTERNAL_PROFILE_LOCAL_H_

// Keeping this computer's settings when an imported profile replaces the
// routing: the merge, its report of the seven local settings, and the
// repair that keeps listeners, sub-rule tables and IN-NAME rules together.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::profile {

// One local setting on which this computer and the import disagree.
struct LocalSetting {
  std::string key;  // one of kImportLocalSettings
  std::string current;
  std::string imported;
  bool overridden = false;  // the import's value replaced this computer's
  std::vector<std::string> notes;  // "listeners" only: what the repair did

  static constexpr auto kFields = std::tuple{
      tree::Always("key", &LocalSetting::key),
      tree::Always("current", &LocalSetting::current),
      tree::Always("imported", &LocalSetting::imported),
      tree::Always("overridden", &LocalSetting::overridden),
      tree::Omitempty("notes", &LocalSetting::notes),
  };
  friend bool operator==(const LocalSetting&, const LocalSetting&) = default;
};

// Each name must be a local setting key. Failure: "unknown setting %q (use
// %s)" with the keys joined by ", ".
failure::Status CheckLocalKeys(const std::vector<std::string>& names);

struct LocalMerge {
  Profile profile;
  std::vector<LocalSetting> settings;
};

// The imported profile with this computer's settings carried over (mode,
// listen addresses, LAN access, router mode, TUN, IPv6, fake IP, test
// address, nicknames, network policies, lines-from, DNS, Android,
// overrides, unknown keys and listeners); `take` names the local settings
// whose imported value wins. Neither input is changed.
LocalMerge ImportLocal(const Profile& local, const Profile& imported, const std::vector<std::string>& take);

// Repairs the merged profile's listeners against this computer's profile:
// keeps the sub-rule tables they need, clears policies the import lacks and
// drops IN-NAME rules that name no listener. Answers what it did.
std::vector<std::string> FitListeners(Profile& merged, const Profile& local);

// A URL without its user information, query and fragment; any other text
// as it is.
std::string ShownURL(std::string_view text);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_LOCAL_H_
