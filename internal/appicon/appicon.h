#ifndef OSTREL_INTERNAL_APPICON_APPICON_H_
#define OSTREL_INTERNAL_APPICON_APPICON_H_

// The application-icon cache of the apps page: icons by executable path,
// kept in the data folder's "icons" folder. Linux has no icon source for
// an executable, so every lookup fails and nothing is read or written.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::appicon {

class Cache {
 public:
  explicit Cache(const std::filesystem::path& home) : dir_(home / "icons") {}
  // The PNG bytes of the executable's icon. Failure: "no app icon".
  failure::Result<std::string> Get(std::string_view exe);

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::set<std::string> bad_;  // under mu_: paths that failed
};

}  // namespace ostrel::appicon

#endif  // OSTREL_INTERNAL_APPICON_APPICON_H_
